// The remote WebSocket listener: its address rules, the bearer check and
// back-off, and the listener on loopback (probes, pairing page, refusals,
// "initialize" with its "remote" metadata).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app_server_fixture.hpp"
#include "kelvo_app_server/remote/auth.hpp"
#include "kelvo_app_server/remote/guard.hpp"
#include "kelvo_app_server/remote/listener.hpp"
#include "kelvo_app_server/remote/outgoing_queue.hpp"

namespace kelvo_app_server::remote {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kelvo_app_client::remote::token::RemoteToken;
using kelvo_base::Json;
using namespace std::chrono_literals;

// Returns the what() text of the exception `fn` throws, or "" when it returns normally, so a
// comparison with an expected message also fails if nothing was thrown. Exceptions not derived
// from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RemoteListen, AddressRulesAndConnectUrls) {
  EXPECT_EQ(error_of([] { parse_ws_listen("http://0.0.0.0:80"); }), "remote listen must start with ws://");
  EXPECT_EQ(error_of([] { parse_ws_listen("ws:/x"); }), "remote listen must start with ws://");
  // A host name is refused even with a valid port. rfind with position 0 can only match at the
  // start, so a result of 0 means "begins with"; the detail after the colon is left open.
  EXPECT_EQ(error_of([] { parse_ws_listen("ws://localhost:80"); }).rfind(
                "invalid websocket listen address \"ws://localhost:80\": ", 0),
            0u);
  EXPECT_EQ(parse_ws_listen("ws://[::1]:7000").to_string(), "[::1]:7000");
  // Port 0 is accepted because the system then picks a free port at bind time, which the fixture
  // further down relies on.
  EXPECT_EQ(parse_ws_listen("ws://0.0.0.0:0").port, 0);

  // The bound address supplies the real port: the listen URL says 0, the connect URLs must say
  // 8765.
  SocketAddress bound{"0.0.0.0", 8765};
  EXPECT_EQ(network::connect_urls_from("ws://0.0.0.0:0", bound,
                                       {"8.8.8.8", "127.0.0.1", "192.168.1.20", "100.64.1.2", "10.0.0.5",
                                        "fe80::1", "::1", "192.168.1.20"}),
            (std::vector<std::string>{"ws://100.64.1.2:8765", "ws://10.0.0.5:8765", "ws://192.168.1.20:8765",
                                      "ws://127.0.0.1:8765"}));
  // Only the families the socket serves: IPv6 addresses for an IPv4 socket
  // reach nothing, and a dual-stack one serves both.
  const std::vector<std::string> both{"fd00::2", "127.0.0.1", "::1", "192.168.1.20", "::ffff:10.0.0.9"};
  EXPECT_EQ(network::connect_urls_from("ws://0.0.0.0:0", bound, both),
            (std::vector<std::string>{"ws://10.0.0.9:8765", "ws://192.168.1.20:8765", "ws://127.0.0.1:8765"}));
  // The last argument says whether the socket is dual-stack. Loopback addresses still follow the
  // others, with the IPv4 one ahead of ::1.
  EXPECT_EQ(network::connect_urls_from("ws://[::]:0", bound, both, true),
            (std::vector<std::string>{"ws://10.0.0.9:8765", "ws://192.168.1.20:8765", "ws://[fd00::2]:8765",
                                      "ws://127.0.0.1:8765", "ws://[::1]:8765"}));
  // Once the socket serves both families, the spelling of the wildcard no longer matters.
  EXPECT_EQ(network::connect_urls_from("ws://0.0.0.0:0", bound, both, true),
            network::connect_urls_from("ws://[::]:0", bound, both, true));
  // An IPv6-only socket loses the mapped address too, since that one stands for an IPv4
  // destination.
  EXPECT_EQ(network::connect_urls_from("ws://[::]:0", bound, both, false),
            (std::vector<std::string>{"ws://[fd00::2]:8765", "ws://[::1]:8765"}));
  EXPECT_EQ(network::connect_urls_from("ws://[::]:0", bound, {"8.8.8.8"}, true),
            std::vector<std::string>{"ws://127.0.0.1:8765"});
  EXPECT_EQ(network::connect_urls_from("ws://[::]:0", bound, {"8.8.8.8"}, false),
            std::vector<std::string>{"ws://[::1]:8765"});
  // Loopback traffic stays on the machine, so neither loopback address warns; the wildcard takes
  // connections from outside and does.
  EXPECT_FALSE(plaintext_warning({"127.0.0.1", 1}).has_value());
  EXPECT_FALSE(plaintext_warning({"::1", 1}).has_value());
  EXPECT_TRUE(plaintext_warning({"0.0.0.0", 1}).has_value());
  EXPECT_EQ(network::connect_urls_from("ws://127.0.0.1:0", {"127.0.0.1", 4000}, {"10.0.0.5"}),
            std::vector<std::string>{"ws://127.0.0.1:4000"});
  EXPECT_EQ(network::connect_urls_from("ws://[::1]:7000", {"::1", 7000}, {}), std::vector<std::string>{"ws://[::1]:7000"});

  EXPECT_TRUE(is_health_probe("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(is_health_probe("GET /readyz HTTP/1.0\r\n"));
  // The method is case-sensitive and the version must be HTTP/1.0 or HTTP/1.1, so a request line
  // cut off inside the version is not a probe yet.
  EXPECT_FALSE(is_health_probe("GET /healthz HTTP/2\r\n"));
  EXPECT_FALSE(is_health_probe("get /healthz HTTP/1.1\r\n"));
  EXPECT_FALSE(is_health_probe("GET /healthz HT"));
  // The pairing check looks only at how the line begins: a query string, a longer path such as
  // "/pairing" and a missing version all pass.
  EXPECT_TRUE(is_pair_request("GET /pair?x=1 HTTP/1.1"));
  EXPECT_TRUE(is_pair_request("GET /pairing"));
}

TEST(RemoteAuthCheck, HeaderAndSubprotocolSchemes) {
  const std::string right = "s3cret-token";
  // Without an expiry the token is valid at any time; the timed variant is checked at the end of
  // this test.
  auto check = auth::RemoteAuth::enabled_until(RemoteToken(right), std::nullopt);
  // The cases fix the order of the two schemes. A header that starts with exactly "Bearer "
  // decides alone, so a wrong token there is not rescued by a right subprotocol. A header with
  // another scheme, "bearer" in lower case included, is passed over and the "bearer." entry of the
  // subprotocol list is tried. Header names match in either case, and spaces around a list entry
  // are ignored.
  struct Case {
    const char* name;
    auth::Headers headers;
    bool accepted;
  } cases[] = {
      {"bearer header", {{"Authorization", "Bearer " + right}}, true},
      {"subprotocol list", {{"Sec-WebSocket-Protocol", "kelvo.remote.v1, bearer." + right}}, true},
      {"subprotocol with spaces", {{"sec-websocket-protocol", " bearer." + right + " "}}, true},
      {"lower-case scheme alone", {{"authorization", "bearer " + right}}, false},
      {"lower-case scheme, subprotocol right",
       {{"authorization", "bearer " + right}, {"sec-websocket-protocol", "bearer." + right}},
       true},
      {"wrong header wins over right subprotocol",
       {{"authorization", "Bearer wrong"}, {"sec-websocket-protocol", "bearer." + right}},
       false},
      {"basic scheme falls through", {{"authorization", "Basic x"}, {"sec-websocket-protocol", "bearer." + right}}, true},
      {"last character differs", {{"authorization", "Bearer s3cret-tokeN"}}, false},
      {"no credentials", {}, false},
      {"non-ASCII header", {{"authorization", "Bearer " + right + "\x80"}}, false},
      {"only the first header counts", {{"authorization", "Bearer wrong"}, {"authorization", "Bearer " + right}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check.verify_request(c.headers), c.accepted) << c.name;
  EXPECT_TRUE(auth::request_supports_remote_protocol({{"sec-websocket-protocol", "kelvo.remote.v1, bearer.x"}}));
  // A bearer entry is enough to authenticate, as above, but it does not mean the client speaks the
  // protocol; kelvo.remote.v1 has to be listed itself.
  EXPECT_FALSE(auth::request_supports_remote_protocol({{"sec-websocket-protocol", " bearer.x "}}));

  auto start = kelvo_base::DateTime::now_utc();
  // The token lives 60 seconds from `start`, and the checks pass their own time so that nothing
  // depends on how fast the test runs.
  auto timed = auth::RemoteAuth::enabled_until(RemoteToken(right), start.plus_nanoseconds(60'000'000'000));
  auth::Headers good{{"authorization", "Bearer " + right}};
  EXPECT_TRUE(timed.verify_request_at(good, start.plus_nanoseconds(59'000'000'000)));
  // The expiry instant itself is already too late: 59 s passes, 60 s does not.
  EXPECT_FALSE(timed.verify_request_at(good, start.plus_nanoseconds(60'000'000'000)));
}

TEST(RemoteAuthCheck, BackoffScheduleResetsAndForgetsIdleClients) {
  auth::RemoteAuthBackoff backoff;
  auto now = auth::RemoteAuthBackoff::Clock::now();
  std::vector<std::optional<long>> seen;
  for (int i = 0; i < 9; ++i) {
    auto delay = backoff.record_failure("10.0.0.1", now);
    // The delay becomes a plain number of seconds, and "no delay" stays nullopt, to keep it
    // distinct from a delay of 0.
    seen.push_back(delay ? std::optional<long>(delay->count()) : std::nullopt);
  }
  // Two failures are free, the third costs 1 s, and each one after that doubles the delay until
  // the eighth reaches 32 s, where it stays.
  EXPECT_EQ(seen, (std::vector<std::optional<long>>{std::nullopt, std::nullopt, 1, 2, 4, 8, 16, 32, 32}));
  EXPECT_FALSE(backoff.record_failure("10.0.0.2", now));  // counted apart
  backoff.reset("10.0.0.1");
  // After the reset this is a first failure again; without it, a tenth would have cost 32 s.
  EXPECT_FALSE(backoff.record_failure("10.0.0.1", now));
  // An idle entry is forgotten once the longest delay has passed.
  backoff.record_failure("10.0.0.3", now);
  backoff.record_failure("10.0.0.3", now);
  // With the two failures above still remembered this would be the third and cost 1 s. After 33 s,
  // longer than the 32 s maximum, they are gone and counting starts over.
  EXPECT_FALSE(backoff.record_failure("10.0.0.3", now + 33s));
  EXPECT_EQ(backoff.size(), 1u);
}

// Past the third failure the client is held back for the advertised delay
// (refused without its token being looked at), which a success ends.
TEST(RemoteAuthCheck, AClientIsHeldBackForItsDelay) {
  auth::RemoteAuthBackoff backoff;
  auto t0 = auth::RemoteAuthBackoff::Clock::now();
  backoff.record_failure("10.0.0.1", t0);
  backoff.record_failure("10.0.0.1", t0);
  // Two failures are below the threshold, so the client may try again at once.
  EXPECT_FALSE(backoff.held_back("10.0.0.1", t0));
  EXPECT_EQ(backoff.record_failure("10.0.0.1", t0), 1s);
  // 800 ms remain, and the wait is reported in whole seconds; rounding down would give 0 and
  // invite a retry that is still refused.
  EXPECT_EQ(backoff.held_back("10.0.0.1", t0 + 200ms), 1s);  // rounded up
  EXPECT_FALSE(backoff.held_back("10.0.0.2", t0 + 200ms));
  // The hold ends exactly at its limit: at t0 + 1 s the client may try again, yet its failure
  // count is kept, so the next failure is the fourth and costs 2 s.
  EXPECT_FALSE(backoff.held_back("10.0.0.1", t0 + 1s));
  EXPECT_EQ(backoff.record_failure("10.0.0.1", t0 + 1s), 2s);
  // That failure holds the client until t0 + 3 s; 1.5 s remain, reported as 2.
  EXPECT_EQ(backoff.held_back("10.0.0.1", t0 + 1500ms), 2s);
  // Asking while held back keeps the entry from being forgotten as idle.
  for (int i = 0; i < 6; ++i) backoff.record_failure("10.0.0.1", t0 + 3s);
  // The six failures are the fifth to the tenth, with delays of 4, 8, 16, 32, 32 and 32 s. The
  // last one runs from t0 + 3 s to t0 + 35 s, so 5 s remain at t0 + 30 s.
  EXPECT_EQ(backoff.held_back("10.0.0.1", t0 + 30s), 5s);
  // The last failure is 33 s old by now, enough to be forgotten in the test above. The question at
  // t0 + 30 s refreshed the entry, so the delay is still the maximum instead of none.
  EXPECT_EQ(backoff.record_failure("10.0.0.1", t0 + 36s), 32s);
  backoff.reset("10.0.0.1");
  EXPECT_FALSE(backoff.held_back("10.0.0.1", t0 + 70s));
}

TEST(RemoteGuard, AcceptBackoffDoublesToASecondAndLogsOncePerBurst) {
  // The log callback holds a reference to `lines`, which therefore has to be declared before the
  // backoff and outlive it.
  std::vector<std::string> lines;
  guard::AcceptBackoff backoff("listener", [&](const std::string& line) { lines.push_back(line); });
  std::vector<long> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(backoff.failed("Too many open files").count());
  // The pauses are in milliseconds. Doubling 640 would give 1280, which the cap cuts to 1000.
  EXPECT_EQ(pauses, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  // Nine failures in a row write one line, so a lasting shortage of descriptors does not flood the
  // log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("listener: accepting a connection failed (Too many open files)"), std::string::npos);
  // One success ends the burst: the next failure starts at 10 ms again and is logged again.
  backoff.succeeded();
  EXPECT_EQ(backoff.failed("again").count(), 10);
  EXPECT_EQ(lines.size(), 2u);
}

// Descriptors are handed out lowest first: a connection given one of the
// top eighth (8 to 256 of them) would leave the process too few of its own.
TEST(RemoteGuard, ConnectionsStayOutOfTheTopOfTheDescriptorTable) {
  // `table` is the size of the descriptor table, and `kept` says whether `fd` falls in the part
  // reserved for the process.
  struct Case {
    std::uint64_t table;
    int fd;
    bool kept;
  };
  // The reserve is an eighth of the table, held between 8 and 256. For 96 that is 12, so 84 is the
  // first kept descriptor; for 32 an eighth is only 4, raised to 8, so it is 24; for 1 << 20 it is
  // cut to 256. A table of 8 is reserved whole, and -1 is no descriptor at all.
  const std::vector<Case> cases = {
      {96, 83, false},  {96, 84, true},   {96, 95, true},       {1024, 895, false},
      {1024, 896, true}, {32, 23, false}, {32, 24, true},       {1u << 20, (1 << 20) - 257, false},
      {1u << 20, (1 << 20) - 256, true},  {8, 0, true},         {96, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard::in_kept_descriptors(c.fd, c.table), c.kept) << c.fd << " of " << c.table;
  }
}

TEST(RemoteGuard, HandshakeSlotsCapEachAddressAndEveryone) {
  // At most two slots for one address and three in total.
  auto slots = std::make_shared<guard::HandshakeSlots>(guard::HandshakeSlots::Limits{2, 3});
  auto a1 = guard::HandshakeSlots::try_take(slots, "10.0.0.1");
  auto a2 = guard::HandshakeSlots::try_take(slots, "10.0.0.1");
  EXPECT_TRUE(a1 && a2);
  // Refused by the cap per address, although one of the three slots overall is still free.
  EXPECT_FALSE(guard::HandshakeSlots::try_take(slots, "10.0.0.1"));
  auto b1 = guard::HandshakeSlots::try_take(slots, "10.0.0.2");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(guard::HandshakeSlots::try_take(slots, "10.0.0.3"));  // everyone's cap
  // A slot can be handed back early, while the object that held it still exists.
  a1->release();
  EXPECT_EQ(slots->in_use(), 2u);
  EXPECT_TRUE(guard::HandshakeSlots::try_take(slots, "10.0.0.3"));  // given back at once
  // The slot taken on the line before was a temporary and gave itself back at the end of that
  // statement, so only a2 and b1 remain.
  EXPECT_EQ(slots->in_use(), 2u);
  // An IPv4 client seen through a dual-stack socket gets the same key as its plain address, so it
  // cannot be counted as two clients.
  EXPECT_EQ(guard::client_key("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_LE(guard::HandshakeSlots::default_limits().overall, 256u);
}

TEST(OutgoingQueue, DropsOnlyNotificationsPastItsLimit) {
  auto [tx, rx] = kelvo_base::unbounded_channel<kelvo_base::OutgoingText>();
  auto counters = std::make_shared<OutgoingCounters>();
  // The limit of 2 is the queue length from which further notifications are dropped.
  OutgoingQueue queue(tx, counters, 2);
  EXPECT_TRUE(queue.push_notification("n1"));
  EXPECT_TRUE(queue.push_notification("n2"));
  // The return value tells whether the queue is still open, not whether the message went in: a
  // dropped notification still reports true.
  EXPECT_TRUE(queue.push_notification("n3"));  // dropped, the forwarder goes on
  EXPECT_TRUE(queue.push_response("r1"));      // responses are never dropped
  EXPECT_EQ(counters->dropped.load(), 1u);
  // n1, n2 and r1 are queued; the dropped n3 appears only in the other counter.
  EXPECT_EQ(counters->queued.load(), 3u);
  // One still to be made costs what its maker holds until it is written.
  kelvo_base::OutgoingText made;
  // The text is produced later by `make`, so until then `held` tells the queue how much memory the
  // message ties up.
  made.make = [](std::string& out, const kelvo_base::detail::JsonSpill&) { out += "r2"; };
  made.held = 5000;
  EXPECT_TRUE(queue.push_response(std::move(made)));
  // Three texts of two bytes each plus the 5000 held make 5006.
  EXPECT_EQ(counters->bytes.load(), 3 * 2 + 5000u);
  std::vector<std::string> got;
  while (auto next = rx.try_recv()) got.push_back(next->text);
  // The last entry reads "" because the queue passes the message on unmade; calling `make` is left
  // to whoever writes it.
  EXPECT_EQ(got, (std::vector<std::string>{"n1", "n2", "r1", ""}));
}

// The bytes a client owes count until they are written: past the bound,
// responses still queue, a notification waits until the client has read the
// backlog and is then sent, never dropped (one completed item of a long reply
// passes the bound on its own while a client reads it, and the turn's end
// after it was lost), and the read loop's wait ends once the backlog is read,
// the writer is gone or the connection closes.
TEST(OutgoingQueue, ABacklogPastTheByteBoundHoldsNotificationsAndTheReadLoop) {
  kelvo_base::Runtime runtime;
  auto [tx, rx] = kelvo_base::unbounded_channel<kelvo_base::OutgoingText>();
  auto counters = std::make_shared<OutgoingCounters>();
  OutgoingQueue queue(tx, counters, kDefaultOutgoingLimit);
  // Exactly the bound, so that a few bytes more or less decide each of the steps below.
  const std::string big(kMaxUnreadBytes, 'x');
  EXPECT_TRUE(queue.push_response(big));
  EXPECT_TRUE(runtime.block_on(queue.send_notification("n1")));  // at the bound: sent at once
  EXPECT_EQ(counters->bytes.load(), big.size() + 2);
  // Spawned and not awaited here: nothing reads the queue yet, so waiting for it now would block
  // the test for good.
  auto waiting = kelvo_base::spawn(runtime, queue.send_notification("n2"));  // past it: waits
  // Responses do not wait for the backlog, which puts r1 ahead of the n2 that was sent earlier.
  EXPECT_TRUE(queue.push_response("r1"));

  bool closing = true;
  // The backlog is still past the bound at this point, so only the `closing` predicate can end
  // this wait.
  runtime.block_on(queue.wait_for_reader([&] { return closing; }));  // ends: the connection closes
  closing = false;
  // The writer takes the big answer and sends it: the rest is under the
  // bound, and the waiting notification goes behind what was queued.
  const auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.size(), big.size());
  // The test plays the writer and reports by hand. Taking a message lowers only the queue count;
  // its bytes still count until written() reports them as sent.
  counters->taken();
  counters->written(big.size());
  EXPECT_TRUE(runtime.block_on(waiting.join()));
  // `closing` is false now, so this wait returns because the backlog has fallen below the bound.
  runtime.block_on(queue.wait_for_reader([&] { return closing; }));
  std::vector<std::string> got;
  while (auto next = rx.try_recv()) got.push_back(next->text);
  EXPECT_EQ(got, (std::vector<std::string>{"n1", "r1", "n2"}));
  EXPECT_EQ(counters->dropped.load(), 0u);

  // The three texts read above were never reported as written, so their 6 bytes still count.
  // Together with `big` they put the backlog past the bound; `big` alone would sit exactly on it
  // and n3 would go out at once.
  EXPECT_TRUE(queue.push_response(big));
  auto abandoned = kelvo_base::spawn(runtime, queue.send_notification("n3"));
  rx.close();  // the writer failed: the waiting notification gives up
  EXPECT_FALSE(runtime.block_on(abandoned.join()));
  // Neither the predicate nor the backlog has changed; the closed receiver alone ends the wait.
  runtime.block_on(queue.wait_for_reader([&] { return closing; }));
  // With the receiver gone, both ways of sending report false, which is the sign for a caller to
  // stop.
  EXPECT_FALSE(queue.push_response("r2"));
  EXPECT_FALSE(runtime.block_on(queue.send_notification("n4")));
}

// The parts of an upgrade answer that the tests compare. A header the server did not send is left
// as "".
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string retry_after;
  std::string protocol;
};

class RemoteListenerTest : public testing::AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    RemoteServerOptions options{"ws://127.0.0.1:0", RemoteToken("right-token"), {"https://ok.example"},
                                std::string("/work/x"), std::nullopt, false};
    // The tests for silent clients have to sit out this limit in real time, so it is kept short.
    options.handshake_timeout = 300ms;
    // The lambda holds its own share of the counter, so the clock stays valid for as long as the
    // listener keeps it. It reads the counter on each call and does not move by itself: a client
    // stays held back until a test adds seconds.
    auto offset = clock_offset;
    options.now = [offset] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(*offset); };
    listener.emplace(loop_.block_on(listen_remote_websocket_controller(server_, options)));
    port = listener->local_addr().port;
  }
  void TearDown() override {
    // The listener was given `server_`, so it is stopped and destroyed before the base class takes
    // the server down. The check covers a SetUp that failed before the listener existed.
    if (listener) loop_.block_on(listener->stop());
    listener.reset();
    AppServerTest::TearDown();
  }
  // Sends raw bytes, reads until the server closes.
  std::string raw(std::string bytes) {
    // The port and the bytes are passed as parameters because a coroutine copies those into its
    // own frame, while captures would stay in the lambda object.
    return loop_.block_on([](std::uint16_t p, std::string out) -> kelvo_base::Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket socket(ex);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      std::string in;
      beast::error_code ec;
      // With no completion condition the read goes on until an error, and the normal one is end of
      // file when the server closes. Sending it to `ec` keeps it from being thrown, so what
      // arrived so far is returned.
      co_await asio::async_read(socket, asio::dynamic_buffer(in), asio::redirect_error(asio::use_awaitable, ec));
      co_return in;
    }(port, std::move(bytes)));
  }
  // Sends the opening request as plain HTTP and not through the WebSocket client, which makes the
  // status, body and headers of a refusal visible.
  HttpAnswer upgrade(const std::vector<std::pair<std::string, std::string>>& headers) {
    return loop_.block_on([](std::uint16_t p, std::vector<std::pair<std::string, std::string>> hs)
                              -> kelvo_base::Task<HttpAnswer> {
      auto ex = co_await asio::this_coro::executor;
      beast::tcp_stream stream(ex);
      co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), asio::use_awaitable);
      http::request<http::empty_body> request{http::verb::get, "/", 11};
      request.set(http::field::host, "127.0.0.1");
      request.set(http::field::upgrade, "websocket");
      request.set(http::field::connection, "Upgrade");
      // A constant key will do, as the tests do not check the accept value computed from it.
      request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      request.set(http::field::sec_websocket_version, "13");
      // insert() adds a field beside one of the same name, where set() would replace it.
      for (const auto& [k, v] : hs) request.insert(k, v);
      co_await http::async_write(stream, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      co_await http::async_read(stream, buffer, response, asio::use_awaitable);
      co_return HttpAnswer{response.result_int(), response.body(), std::string(response[http::field::retry_after]),
                           std::string(response[http::field::sec_websocket_protocol])};
    }(port, headers));
  }

  std::optional<RemoteServerController> listener;
  std::uint16_t port = 0;
  // The listener's clock, in whole seconds the test moves on.
  std::shared_ptr<std::atomic<int>> clock_offset = std::make_shared<std::atomic<int>>(0);
};

// Connects `ws` to the listener and makes its handshake with the token.
kelvo_base::Task<void> open_client(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port) {
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  // The decorator has to be set before the handshake, since it edits the request the handshake
  // sends.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::authorization, "Bearer right-token"); }));
  // A refused upgrade surfaces here as an exception, so a caller that gets past this has an
  // accepted connection.
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
}

TEST_F(RemoteListenerTest, ProbesAndPairingPageNeedNoToken) {
  EXPECT_EQ(raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\nconnection: close\r\n\r\nok\n");
  std::string page = raw("GET /pair?x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 218\r\n", 0), 0u) << page;
  // The 4 is the length of the blank-line separator; what follows it must match the announced
  // content-length.
  EXPECT_EQ(page.size() - page.find("\r\n\r\n") - 4, 218u);
  EXPECT_EQ(page.find("right-token"), std::string::npos);
  EXPECT_EQ(listener->connected_clients(), 0u);
}

TEST_F(RemoteListenerTest, StartRefusesBadAddressesAndUnrepresentableLifetimes) {
  // Starts a second listener on the same server and returns its error text, or "" if it started.
  auto start_error = [&](std::string listen, std::optional<std::chrono::seconds> ttl) {
    RemoteServerOptions options{std::move(listen), RemoteToken("t"), {}, std::nullopt, ttl, false};
    return error_of([&] { loop_.block_on(listen_remote_websocket_controller(server_, options)); });
  };
  EXPECT_EQ(start_error("stdio://", std::nullopt), "remote listen must start with ws://");
  // INT64_MAX nanoseconds is about 9223372036 s. One second more no longer fits in 64 bits, so the
  // start is refused before an expiry could wrap around.
  EXPECT_EQ(start_error("ws://127.0.0.1:0", std::chrono::seconds(INT64_MAX / 1'000'000'000 + 1)),
            "remote token lifetime is too long: its expiry cannot be represented");
  // The fixture's own listener occupies this port. The text comes from the system, so the test
  // only asks that there is one.
  EXPECT_NE(start_error("ws://127.0.0.1:" + std::to_string(port), std::nullopt), "");  // in use
}

TEST_F(RemoteListenerTest, SilentAndStalledHandshakesAreDropped) {
  // Nothing sent at all, and an upgrade request that never ends: both are
  // closed by the server once the handshake limit has passed.
  EXPECT_EQ(raw(""), "");
  // The limit runs on real time and not on the fixture's clock, which stands still here. The
  // connection ends without any HTTP answer, not even an error status.
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nUpgrade: websocket\r\n"), "");
}

TEST_F(RemoteListenerTest, RefusalsCarryStatusBackoffAndOneEventEach) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string retry_after;
    int seconds_later = 0;  // on the listener's clock, before this attempt
  } cases[] = {
      {"no token", {}, 401, ""},
      {"token in the query is not looked at", {{"x-token", "right-token"}}, 401, ""},
      {"third failure", {{"authorization", "Bearer wrong"}}, 401, "1"},
      {"foreign origin", {{"origin", "https://evil.example"}, {"authorization", "Bearer right-token"}}, 403, ""},
      {"held back: the right token is not looked at", {{"authorization", "Bearer right-token"}}, 429, "1", 0},
      {"fourth failure, once the delay has passed", {{"authorization", "bearer right-token"}}, 401, "2", 1},
      {"accepted with subprotocol",
       {{"origin", "https://ok.example"}, {"sec-websocket-protocol", "kelvo.remote.v1, bearer.right-token"}},
       101,
       "",
       2},
      {"count starts again", {}, 401, ""},
  };
  for (const auto& c : cases) {
    *clock_offset += c.seconds_later;
    // Subscribed before the request goes out, or the event could be emitted before anyone listens.
    auto events = server_->subscribe_events();
    auto got = upgrade(c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.retry_after, c.retry_after) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(got.body, "unauthorized") << c.name;
    }
    // The answer names the protocol alone; the list entry that carries the token is not sent back.
    if (c.status == 101) {
      EXPECT_EQ(got.protocol, "kelvo.remote.v1") << c.name;
    }
    std::vector<std::string> kinds;
    // A refusal emits one failure event before it answers (the accepted
    // connection's own events may arrive a moment later); the bus hands it
    // to subscribers on its own thread, which a loaded machine may run late.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (auto next = events.try_recv(); next.has_value(); next = events.try_recv()) kinds.push_back(next.value().kind);
      // An accepted request has no failure event to wait for and leaves after one pass; a refusal
      // polls until its event arrives or five seconds are over.
      if (c.status == 101 || std::count(kinds.begin(), kinds.end(), "remote/authFailed") > 0 ||
          std::chrono::steady_clock::now() >= until) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The 403 and the 429 announce themselves as remote/authFailed just as the 401s do.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "remote/authFailed"), c.status == 101 ? 0 : 1) << c.name;
  }
}

TEST_F(RemoteListenerTest, InitializeGetsRemoteMetadataAndBadFramesGetParseErrors) {
  auto replies = loop_.block_on([](std::uint16_t p) -> kelvo_base::Task<std::vector<Json>> {
    auto ex = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    auto opening = open_client(ws, p);
    co_await std::move(opening);
    // Broken JSON, valid JSON that is no JSON-RPC request, and two initialize calls on one
    // connection. The second text gets no answer with an id, so three such answers are expected
    // for four messages.
    for (std::string text : {std::string("{nope"), std::string(R"({"type":"state","tab":1})"),
                             std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
                             std::string(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})")}) {
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }
    std::vector<Json> out;
    while (out.size() < 3) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      Json got = kelvo_base::parse_json(beast::buffers_to_string(buffer.data()));
      // Notifications have no id and are skipped. The parse error does get through, as it carries
      // an "id" that is null.
      if (got.contains("id")) out.push_back(std::move(got));
    }
    co_return out;
  }(port));
  // -32700 is the JSON-RPC code for a parse error. The id is null because none could be read from
  // the broken text, and the connection stays open for the requests after it.
  EXPECT_EQ(replies[0].at("error").at("code").get_int(), -32700);
  EXPECT_TRUE(replies[0].at("id").is_null());
  for (int i : {1, 2}) {
    const Json& remote = replies[i].at("result").at("remote");
    EXPECT_EQ(kelvo_base::to_json_string(remote),
              R"({"authenticated":true,"authSchemes":["authorization_bearer","websocket_subprotocol_bearer"],)"
              R"("serverName":"Kelvo Tepo","workspace":"/work/x"})");
  }
  EXPECT_EQ(replies[2].at("id").get_uint(), 2u);
}

// An answer longer than a fragment (a huge thread/read) is made as it is
// sent, in continuation frames: each message is still the codec's bytes,
// whole, in request order, as a short one is.
TEST_F(RemoteListenerTest, ALongAnswerArrivesWholeInFragments) {
  // Over 3 MiB of lines with quotes, line breaks and a non-ASCII letter, so that escaping is
  // exercised throughout the pieces and the encoded answer is longer than the text.
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " \"\u00e9\"\n";
  const Json results[] = {
      Json{{"text", "short"}},
      Json{{"thread", Json{{"text", text}, {"list", kelvo_base::parse_json("[1.5,null]")}}}},
  };
  for (const Json& result : results) {
    server_->set_agent_backend(std::make_shared<testing::BackendThatAnswers>(result));
    auto answers = loop_.block_on([](std::uint16_t p) -> kelvo_base::Task<std::vector<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      websocket::stream<beast::tcp_stream> ws(ex);
      auto opening = open_client(ws, p);
      co_await std::move(opening);
      // Zero lifts the client's limit on message size, so a large answer cannot fail on the
      // reading side.
      ws.read_message_max(0);
      // Both requests are sent before anything is read, so the order of the answers is tested as
      // well.
      for (std::string request : {std::string(R"({"jsonrpc":"2.0","id":7,"method":"thread/read","params":{}})"),
                                  std::string(R"({"jsonrpc":"2.0","id":8,"method":"thread/read","params":{}})")}) {
        co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
      }
      std::vector<std::string> out;
      while (out.size() < 2) {
        beast::flat_buffer buffer;
        // The read completes only with a whole message, so continuation frames arrive here already
        // joined.
        co_await ws.async_read(buffer, asio::use_awaitable);
        std::string text = beast::buffers_to_string(buffer.data());
        // Notifications carry a "method" member and answers do not, which tells them apart without
        // parsing megabytes of JSON.
        if (text.find(R"("method")") == std::string::npos) out.push_back(std::move(text));
      }
      co_return out;
    }(port));
    ASSERT_EQ(answers.size(), 2u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      kelvo_protocol::JsonRpcResponse expected;
      expected.id = Json(static_cast<std::int64_t>(7 + i));
      expected.result = result;
      // Compared byte for byte with the ordinary encoder, so the long path may differ in neither
      // escaping nor member order.
      EXPECT_EQ(answers[i], kelvo_base::to_json_string(expected)) << i;
    }
  }
}

}  // namespace
}  // namespace kelvo_app_server::remote
