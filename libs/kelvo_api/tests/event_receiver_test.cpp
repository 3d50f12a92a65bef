#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events.hpp"
#include "kelvo_base/async.hpp"

namespace kelvo_api::events {
namespace {

using namespace std::chrono_literals;
using kelvo_base::Task;

constexpr auto kForever = std::chrono::hours(1);

EventEnvelope envelope(std::uint64_t seq) {
  EventEnvelope e;
  e.event_id = "e" + std::to_string(seq);
  e.seq = seq;
  e.source = EventSource::Core;
  e.kind = "runtime.started";
  return e;
}

// What a receive gave: "e<seq>" for an envelope, else the result's text.
std::string shown(const EventRecvResult& got) { return got.has_value() ? got.value().event_id : got.to_string(); }

// Everything receivable now, without waiting.
std::vector<std::string> drain(EventReceiver& rx) {
  std::vector<std::string> seen;
  for (;;) {
    EventRecvResult got = rx.try_recv();
    if (got.is_empty()) return seen;
    seen.push_back(shown(got));
    if (got.is_closed()) return seen;
  }
}

TEST(EventReceiver, SeesOnlyWhatIsPublishedAfterSubscribing) {
  EventSender tx(16);
  auto early = EventReceiver::subscribe(tx);
  tx.send(envelope(1));
  auto late = EventReceiver::subscribe(tx);
  tx.send(envelope(2));
  tx.send(envelope(3));
  EXPECT_EQ(drain(early), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_TRUE(late.try_recv().is_empty());
}

TEST(EventReceiver, EachReceiverOwnsItsEnvelopes) {
  EventSender tx(4);
  auto a = EventReceiver::subscribe(tx);
  auto b = EventReceiver::subscribe(tx);
  EventEnvelope published = envelope(1);
  published.event = KelvoEvent::from_payload_json(
      EventKind::ThreadCreated, kelvo_base::Json{{"thread_id", "t"}, {"timestamp", "2025-01-02T03:04:05Z"}});
  tx.send(published);
  EventRecvResult first = a.try_recv();
  ASSERT_TRUE(first.has_value());
  first.value().event_id = "changed";
  EventRecvResult second = b.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second.value(), published);
}

TEST(EventReceiver, ASlowReceiverIsToldHowManyItMissed) {
  constexpr std::uint64_t kCapacity = 4;
  EventSender tx(kCapacity);
  auto rx = EventReceiver::subscribe(tx);
  for (std::uint64_t seq = 1; seq <= kCapacity + 5; ++seq) tx.send(envelope(seq));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"channel lagged by 5", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(rx.position(), kCapacity + 5);
}

TEST(EventReceiver, ClosedOnlyAfterTheRemainingEnvelopesAreRead) {
  std::optional<EventSender> tx(std::in_place, 8);
  auto rx = EventReceiver::subscribe(*tx);
  tx->send(envelope(1));
  tx->send(envelope(2));
  tx.reset();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"e1", "e2", "channel closed"}));
  EXPECT_TRUE(rx.try_recv().is_closed());
}

// A lossless receiver far behind the bus gets the envelopes it spilled back
// as they were sent, each writing the same line again; one with no JSON
// text stays in memory in its place.
TEST(EventReceiver, ASpilledBacklogGivesBackTheSameEnvelopes) {
  const char* const lines[] = {
      R"({"event_id":"f31fd1d6-11aa-4a06-8e95-7fc1bf6c0e52","seq":36,"timestamp":"2027-01-02T09:17:51.955502875Z","source":"Provider","kind":"inference.event_received","thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","event":{"InferenceEventReceived":{"thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","event":{"MessageDelta":{"text":"the quick \"brown\"\n\u00e9 "}},"timestamp":"2027-01-02T09:17:51.955498789Z"}}})",
      R"({"event_id":"97abe0c9-7bda-46b9-96ae-9541f7d4d4a6","seq":37,"timestamp":"2027-01-02T09:17:51.95552618Z","source":"Provider","kind":"inference.event_received","thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","event":{"InferenceEventReceived":{"thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","event":{"ProviderMetadata":{"candidates":[{"content":{"role":"model","parts":[{"text":"the quick brown "}]}}],"responseId":"resp-gemini-fake","usage":{"n":12,"f":0.25}}},"timestamp":"2027-01-02T09:17:51.955523456Z"}}})",
      R"({"event_id":"f6baa08a-fe9a-4976-8b73-568e4dc67427","seq":38,"timestamp":"2027-01-02T09:17:51.955540452Z","source":"Core","kind":"turn.transcript_item_appended","thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","event":{"TranscriptItemAppended":{"thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","item_type":"provider_metadata","item_index":1,"item":{"ProviderMetadata":{"candidates":[{"content":{"role":"model","parts":[{"text":"the quick brown "}]}}],"responseId":"resp-gemini-fake"}},"timestamp":"2027-01-02T09:17:51.955538218Z"}}})",
      R"({"event_id":"290e1a87-6282-4301-96ab-1c2d643f8da4","seq":30,"timestamp":"2027-01-02T09:17:51.941907551+02:00","source":"Core","kind":"turn.transcript_item_appended","thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":null,"event":{"TranscriptItemAppended":{"thread_id":"375dcd86-6e57-454f-879c-79895a7c4262","turn_id":"be50414c-5e00-47b3-8531-8d96ca905691","item_type":"user_message","item_index":0,"item":{"UserMessage":{"text":"say a lot"}},"timestamp":"2027-01-02T09:17:51.941901022Z"}}})",
  };
  std::vector<EventEnvelope> sent;
  for (int round = 0; round < 40; ++round) {
    for (const char* line : lines) sent.push_back(read_event_envelope(std::string_view(line)));
  }
  // Past the year 9999: no JSON text, so it is kept as it is.
  sent[77].timestamp = kelvo_base::DateTime::from_unix(400'000'000'000);
  EventSender tx(2);
  auto rx = EventReceiver::subscribe_lossless(tx, envelope_spill(::testing::TempDir(), 1));
  for (const auto& one : sent) tx.send(one);
  std::vector<EventEnvelope> got;
  for (auto& one : rx.try_recv_many(1000)) {
    ASSERT_TRUE(one.has_value()) << one.to_string();
    got.push_back(std::move(one).value());
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i], sent[i]) << i;
    if (i != 77) {
      EXPECT_EQ(kelvo_base::to_json_string(got[i]), kelvo_base::to_json_string(sent[i])) << i;
    }
  }
}

class EventReceiverAsync : public ::testing::Test {
 protected:
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(EventReceiverAsync, RecvWaitsForTheNextEnvelope) {
  runtime.block_on([]() -> Task<void> {
    EventSender tx(8);
    auto rx = EventReceiver::subscribe(tx);
    auto waiting = kelvo_base::spawn([](EventReceiver& rx) -> Task<std::string> {
      co_return shown(co_await rx.recv());
    }(rx));
    co_await kelvo_base::sleep(5ms);
    EXPECT_FALSE(waiting.is_finished()) << "recv must wait while nothing is published";
    tx.send(envelope(1));
    EXPECT_EQ(co_await kelvo_base::timeout(kForever, waiting.join()), "e1");
  }());
}

TEST_F(EventReceiverAsync, RecvReportsLagAndClose) {
  runtime.block_on([]() -> Task<void> {
    std::optional<EventSender> tx(std::in_place, 2);
    auto rx = EventReceiver::subscribe(*tx);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) tx->send(envelope(seq));
    EXPECT_EQ(shown(co_await rx.recv()), "channel lagged by 3");
    EXPECT_EQ(shown(co_await rx.recv()), "e4");
    EXPECT_EQ(shown(co_await rx.recv()), "e5");
    tx.reset();
    EXPECT_EQ(shown(co_await rx.recv()), "channel closed");
    EXPECT_EQ(shown(co_await rx.recv()), "channel closed");
  }());
}

TEST_F(EventReceiverAsync, BoundedWaitThatExpiresKeepsThePosition) {
  runtime.block_on([]() -> Task<void> {
    EventSender tx(8);
    auto rx = EventReceiver::subscribe(tx);
    EXPECT_FALSE((co_await rx.recv_for(5ms)).has_value()) << "an empty open channel must time out";
    EXPECT_FALSE((co_await rx.recv_until(std::chrono::steady_clock::now() + 5ms)).has_value());
    EXPECT_EQ(rx.position(), 0u);

    // A wait cut short from outside consumes nothing either.
    EXPECT_THROW(co_await kelvo_base::timeout(5ms, rx.recv()), kelvo_base::TimeoutError);

    tx.send(envelope(1));
    tx.send(envelope(2));
    auto first = co_await rx.recv_for(kForever);
    EXPECT_TRUE(first.has_value() && shown(*first) == "e1");
    EXPECT_EQ(shown(co_await rx.recv()), "e2");
  }());
}

}  // namespace
}  // namespace kelvo_api::events
