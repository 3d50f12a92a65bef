// The remote client above its transport: wire ids and the callers' ids,
// routing of answers, notifications and runtime events, the in-flight
// limit, time-outs, lost connections and reconnection. A scripted in-memory
// stream stands in for the TLS WebSocket.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>

#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_client::remote_client {
namespace {

using kelvo_base::Json;
using namespace std::chrono_literals;

// The server's end: what the client wrote, and a way to send it messages.
struct Peer {
  // Optional so that a test can reset it: that destroys the sending end, and the client's
  // read_text then finds its channel closed.
  std::optional<kelvo_base::UnboundedSender<std::string>> to_client;
  std::optional<kelvo_base::MpscReceiver<std::string>> from_client;
};

// Joins two one-way channels into a message stream. Reading ends with nullopt either when the test
// drops its sender or when shut_down is called; writing fails once the test's receiver is gone.
class FakeStream final : public MessageStream, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(kelvo_base::Executor ex, kelvo_base::MpscReceiver<std::string> incoming,
             kelvo_base::UnboundedSender<std::string> outgoing)
      : ex_(ex), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}
  kelvo_base::Executor executor() const override { return ex_; }
  kelvo_base::Task<std::optional<std::string>> read_text() override {
    // The waiter is obtained before the flag is tested. In the other order, a shut_down falling
    // between the test and the wait could notify nobody and leave this read hanging.
    auto woken = down_notify_.notified();
    if (down_) co_return std::nullopt;
    auto next = incoming_.recv();
    auto raced = co_await kelvo_base::select(std::move(next), std::move(woken));
    // Index 1 is the shutdown wake-up. Index 0 is the channel's own result, passed on as it is, so
    // a closed channel also reads as the end of the stream.
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }
  kelvo_base::Task<void> write_text(std::string text) override {
    if (!outgoing_.send(std::move(text))) throw kelvo_base::Error("peer gone");
    co_return;
  }
  void shut_down() override {
    // The flag is set before the wake-up: current readers are woken by the notification, and a
    // read that starts later returns at once because of the flag.
    down_ = true;
    down_notify_.notify_waiters();
  }

 private:
  kelvo_base::Executor ex_;
  kelvo_base::MpscReceiver<std::string> incoming_;
  kelvo_base::UnboundedSender<std::string> outgoing_;
  std::atomic<bool> down_{false};
  kelvo_base::Notify down_notify_;
};

// Opens fake connections; each opening gives the test a new Peer. Fails
// while `refuse` is set.
struct FakeNode {
  // Guards the list of peers, which the opener extends while the test polls it. The two atomics
  // below are used without this lock.
  std::mutex mutex;
  std::vector<Peer> peers;
  std::atomic<bool> refuse{false};
  // Counts refused openings as well as successful ones, since it is raised before `refuse` is
  // looked at.
  std::atomic<int> attempts{0};

  StreamOpener opener() {
    return [this]() -> kelvo_base::Task<std::shared_ptr<MessageStream>> {
      ++attempts;
      if (refuse) throw kelvo_base::Error("connection refused");
      auto ex = co_await boost::asio::this_coro::executor;
      auto strand = *kelvo_base::detail::make_task_strand(ex);
      auto [in_tx, in_rx] = kelvo_base::unbounded_channel<std::string>();
      auto [out_tx, out_rx] = kelvo_base::unbounded_channel<std::string>();
      // Taken after the last co_await, so the lock is not held while the coroutine is suspended.
      std::lock_guard lock(mutex);
      // The peer is listed before the client receives the stream. A test may therefore see the new
      // connection counted while the client still answers as offline.
      peers.push_back({std::move(in_tx), std::move(out_rx)});
      co_return std::make_shared<FakeStream>(strand, std::move(in_rx), std::move(out_tx));
    };
  }
  // Throws std::out_of_range for a connection that has not been opened yet, so tests wait for the
  // count to reach it first.
  Peer& peer(std::size_t i) {
    std::lock_guard lock(mutex);
    return peers.at(i);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return peers.size();
  }
};

// Without an id the request carries none, which differs from carrying a JSON null.
JsonRpcRequest make_request(std::optional<Json> id, std::string method = "thread/read") {
  JsonRpcRequest request;
  request.id = std::move(id);
  request.method = std::move(method);
  return request;
}

class RemoteClientTest : public ::testing::Test {
 protected:
  // Tests use peer 0 as soon as this returns, so they depend on the first connection being open by
  // then.
  RemoteAppClient open(RemoteClientLimits limits = fast_limits()) {
    return loop.block_on(RemoteAppClient::connect_with(node.opener(), limits));
  }
  // Short delays let several refused attempts fit into a test's polling window. Other limits keep
  // their defaults.
  static RemoteClientLimits fast_limits() {
    RemoteClientLimits limits;
    limits.first_reconnect_delay = 5ms;
    limits.max_reconnect_delay = 20ms;
    return limits;
  }
  // The next message the client wrote on connection `i`.
  Json written(std::size_t i = 0) {
    // The five-second limit turns a message that never comes into a TimeoutError instead of a
    // hang, and value() throws if the channel has closed.
    auto text = loop.block_on(kelvo_base::timeout(5s, node.peer(i).from_client->recv()));
    return kelvo_base::parse_json(text.value());
  }
  void answer(std::size_t i, const std::string& text) { node.peer(i).to_client->send(text); }
  // Blocks until the client has opened `n` connections.
  void wait_connections(std::size_t n) {
    // Polls for at most 500 times 5 ms, about 2.5 seconds. The fatal assertion after the loop
    // needs a function returning void.
    for (int i = 0; i < 500 && node.count() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(node.count(), n);
  }

  kelvo_base::Runtime loop;
  FakeNode node;
};

TEST_F(RemoteClientTest, WireIdsCountFromOneAndAnswersCarryTheCallersIds) {
  auto client = open();
  auto first = kelvo_base::spawn(loop, client.request(make_request(Json("caller-a"))));
  auto second = kelvo_base::spawn(loop, client.request(make_request(std::nullopt)));
  Json a = written();
  Json b = written();
  // Which request left first is up to the scheduler; their ids are 1 and 2.
  std::set<std::uint64_t> ids{a.at("id").get_uint(), b.at("id").get_uint()};
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  // The message read second is answered first, so answers must be matched by wire id and not by
  // order of arrival.
  answer(0, R"({"jsonrpc":"2.0","id":)" + std::to_string(b.at("id").get_uint()) + R"(,"result":{"n":2}})");
  answer(0, R"({"jsonrpc":"2.0","id":)" + std::to_string(a.at("id").get_uint()) + R"(,"result":{"n":1}})");
  auto ra = first.join_blocking();
  auto rb = second.join_blocking();
  EXPECT_EQ(ra.id, Json("caller-a"));
  EXPECT_FALSE(rb.id.has_value());
  // Either request may have received either wire id, so only the sum is fixed: 1 + 2 = 3.
  EXPECT_EQ(ra.result->at("n").get_uint() + rb.result->at("n").get_uint(), 3u);
}

TEST_F(RemoteClientTest, NotificationsAndEventsReachTheirSubscribersAndJunkIsDropped) {
  auto client = open();
  // Both subscriptions are made before anything is sent, so no message can arrive ahead of its
  // subscriber.
  auto notes = client.subscribe_notifications();
  auto events = client.subscribe_events();
  // Dropped: unparsable, a string id, an unknown wire id, an event that is
  // not an envelope.
  answer(0, "not json");
  answer(0, R"({"jsonrpc":"2.0","id":"7","result":{}})");
  answer(0, R"({"jsonrpc":"2.0","id":99,"result":{}})");
  answer(0, R"({"jsonrpc":"2.0","method":"node/event","params":{"nope":1}})");
  // "id": null is a notification.
  answer(0, R"({"jsonrpc":"2.0","id":null,"method":"thread/started","params":{"x":1}})");
  answer(0, R"({"jsonrpc":"2.0","method":"node/event","params":{"event_id":"e1","seq":4,"timestamp":"2025-01-02T03:04:05Z","source":"AppServer","kind":"remote/serverStopped","thread_id":null,"turn_id":null,"event":{"RemoteServerStopped":{"listen_addr":"127.0.0.1:1","timestamp":"2025-01-02T03:04:05Z"}}}})");
  auto note = loop.block_on(kelvo_base::timeout(5s, notes->recv()));
  ASSERT_TRUE(note.has_value()) << note.to_string();
  // The junk was sent ahead of this message on the same stream, so receiving this one first shows
  // that none of it came through as a notification.
  EXPECT_EQ(note.value().method, "thread/started");
  auto event = loop.block_on(kelvo_base::timeout(5s, events->recv()));
  ASSERT_TRUE(event.has_value()) << event.to_string();
  EXPECT_EQ(event.value().event_id, "e1");
  // The malformed node/event was sent before e1. With e1 received first and nothing queued behind
  // it, that message produced no event.
  EXPECT_TRUE(events->try_recv().is_empty());
}

TEST_F(RemoteClientTest, InFlightLimitTimeoutAndAbandonedRequestsFreeTheirSlots) {
  RemoteClientLimits limits = fast_limits();
  limits.max_in_flight = 2;
  limits.request_timeout = 100ms;
  auto client = open(limits);
  auto waiting = kelvo_base::spawn(loop, client.request(make_request(Json(1))));
  // Waiting for the written message makes sure this request holds its slot before the next one
  // starts.
  written();
  auto abandoned = kelvo_base::spawn(loop, client.request(make_request(Json(2))));
  written();
  // Both slots are taken, so the third call ends with an error answer carrying its own id, 3,
  // rather than with an exception.
  auto full = loop.block_on(client.request(make_request(Json(3))));
  ASSERT_TRUE(full.error);
  EXPECT_EQ(full.error->message, "remote node connection has 2 requests in flight");
  EXPECT_EQ(full.id, Json(3));
  abandoned.abort();
  // Joining the aborted task first means it has ended before the slots are counted. The count is
  // then 1 as long as `waiting` is still within its 100 ms.
  EXPECT_THROW(abandoned.join_blocking(), kelvo_base::TaskAborted);
  EXPECT_EQ(client.in_flight(), 1u);
  // Nobody answers this request, so the time-out ends it. The caller still gets its own id back,
  // and the last slot is released.
  auto timed_out = waiting.join_blocking();
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->code, -32000);
  EXPECT_EQ(timed_out.error->message, "remote node request timed out");
  EXPECT_EQ(timed_out.id, Json(1));
  EXPECT_EQ(client.in_flight(), 0u);
}

TEST_F(RemoteClientTest, LostConnectionFailsWaitersThenReconnectsWithoutReplay) {
  auto client = open();
  auto waiting = kelvo_base::spawn(loop, client.request(make_request(Json("w"))));
  // Whoever watches the connection hears of the loss as it happens.
  auto watching = kelvo_base::spawn(loop, client.connection_lost());
  written();
  EXPECT_FALSE(watching.is_finished());
  // Set before the connection is dropped; otherwise a quick reconnect could succeed and the
  // offline checks below would not see an offline client.
  node.refuse = true;
  node.peer(0).to_client.reset();  // the server goes away
  watching.join_blocking();
  auto lost = waiting.join_blocking();
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->message, "remote node connection lost; the request was not replayed");
  EXPECT_EQ(lost.id, Json("w"));
  auto offline = loop.block_on(client.request(make_request(Json("o"))));
  ASSERT_TRUE(offline.error);
  EXPECT_EQ(offline.error->message, "remote node connection is offline; the request was not sent");
  loop.block_on(client.connection_lost());  // offline: at once
  // Refused attempts go on until the node is back.
  for (int i = 0; i < 500 && node.attempts < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(node.attempts.load(), 4);
  node.refuse = false;
  wait_connections(2);
  // Each round sends a fresh request. If nothing is written within 50 ms, the request is taken to
  // have been answered as offline, and it is joined before the next try. The first one that
  // reaches the new connection is answered and ends the test.
  for (int i = 0; i < 200; ++i) {
    auto again = kelvo_base::spawn(loop, client.request(make_request(Json("again"))));
    // The new connection may not be installed yet: offline answers come at once.
    std::optional<std::string> text;
    try {
      text = loop.block_on(kelvo_base::timeout(50ms, node.peer(1).from_client->recv()));
    } catch (const kelvo_base::TimeoutError&) {
    }
    if (!text) {
      again.join_blocking();
      continue;
    }
    Json sent = kelvo_base::parse_json(*text);
    // Request "w" already used wire id 1 on the first connection, so numbering carries on across
    // connections instead of starting over.
    EXPECT_GE(sent.at("id").get_uint(), 3u);  // ids are never reused
    answer(1, R"({"jsonrpc":"2.0","id":)" + std::to_string(sent.at("id").get_uint()) + R"(,"result":{}})");
    auto answered = again.join_blocking();
    EXPECT_FALSE(answered.error);
    EXPECT_EQ(answered.id, Json("again"));
    return;
  }
  FAIL() << "no request reached the new connection";
}

TEST_F(RemoteClientTest, DroppingTheLastCopyClosesTheChannels) {
  // The lambda's scope destroys both the client and its copy, leaving only the receiver alive. The
  // receive must then report a closed channel rather than run into the time-out.
  auto notes = [&] {
    auto client = open();
    auto copy = client;
    return copy.subscribe_notifications();
  }();
  auto got = loop.block_on(kelvo_base::timeout(5s, notes->recv()));
  EXPECT_TRUE(got.is_closed()) << got.to_string();
}

}  // namespace
}  // namespace kelvo_app_client::remote_client
