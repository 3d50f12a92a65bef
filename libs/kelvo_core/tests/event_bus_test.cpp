/*
 * Checks how an event bus numbers, orders and delivers events, by comparing what its calls return
 * with what a subscriber reads back. Each test subscribes before the events it expects to read,
 * since a receiver gets nothing sent earlier. Events go out singly, as a prepared event that is
 * published or dropped later, or as a run. A number is taken when an event is prepared or sent,
 * yet delivery waits until the lower numbers are resolved, so most checks compare sequence
 * numbers.
 */
#include "kelvo_core/event_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_core::event_bus {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::EventReceiver;
using kelvo_api::events::EventSource;

// The thread id is fixed, so tests tell these events apart by turn id or sequence number.
KelvoEvent interrupted(const std::string& turn) {
  kelvo_api::events::EventPayload<EventKind::TurnInterrupted> payload;
  payload.thread_id = "thread-1";
  payload.turn_id = turn;
  return kelvo_api::events::make_event<EventKind::TurnInterrupted>(std::move(payload));
}

// Reads without waiting and stops at the first result that carries no value, so whatever should be
// seen must already have been delivered. Reading also consumes: a second call returns only what
// arrived since the first.
std::vector<std::uint64_t> drain(EventReceiver& rx) {
  std::vector<std::uint64_t> seqs;
  for (;;) {
    auto got = rx.try_recv();
    if (!got.has_value()) break;
    seqs.push_back(got.value().seq);
  }
  return seqs;
}

TEST(EventBusTest, EmitStampsEnvelopesInSequence) {
  EventBus bus(kRuntimeEventCapacity);
  auto rx = bus.subscribe();
  const EventEnvelope first = bus.emit(interrupted("turn-1"));
  // A default-constructed event is "runtime.started", which has no thread id, so it covers the
  // envelope whose optional field stays empty.
  const EventEnvelope second = bus.emit(KelvoEvent{});

  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(second.seq, 2u);
  EXPECT_TRUE(kelvo_base::is_uuid(first.event_id));
  EXPECT_NE(first.event_id, second.event_id);
  EXPECT_EQ(first.kind, "turn.interrupted");
  EXPECT_EQ(first.source, EventSource::Core);
  EXPECT_EQ(first.thread_id, "thread-1");
  EXPECT_EQ(first.turn_id, "turn-1");
  EXPECT_EQ(second.kind, "runtime.started");
  EXPECT_EQ(second.thread_id, std::nullopt);

  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), first);  // subscribers see the very envelope emit returned
  EXPECT_EQ(drain(rx), std::vector<std::uint64_t>{2});
}

TEST(EventBusTest, PreparedEventsHoldLaterOnesBackUntilResolved) {
  EventBus bus(16);
  auto rx = bus.subscribe();
  auto held = bus.prepare(interrupted("a"));
  auto abandoned = bus.prepare(interrupted("b"));
  bus.emit(interrupted("c"));
  EXPECT_TRUE(drain(rx).empty());  // 3 waits for 1 and 2

  // Moving it into an optional lets the test choose the moment of destruction, which is what gives
  // the number up. Number 1 is still pending afterwards, so 3 stays held back.
  std::optional<PreparedEvent> drop(std::move(abandoned));
  drop.reset();  // releases 2 without sending it
  EXPECT_TRUE(drain(rx).empty());

  EXPECT_EQ(held.envelope().seq, 1u);
  std::move(held).publish();
  EXPECT_EQ(drain(rx), (std::vector<std::uint64_t>{1, 3}));
  // The first publish used up the prepared event, so a second one must throw rather than send
  // number 1 again.
  EXPECT_THROW(std::move(held).publish(), std::logic_error);
}

// A run sent at once is stamped event by event, numbered consecutively and
// held back like any other event behind an unresolved number.
TEST(EventBusTest, ARunGetsConsecutiveNumbersBehindEarlierOnes) {
  EventBus bus(16);
  auto rx = bus.subscribe();
  auto held = bus.prepare(interrupted("a"));
  std::vector<KelvoEvent> run;
  run.push_back(interrupted("b"));
  run.push_back(KelvoEvent{});
  run.push_back(interrupted("c"));
  bus.send_all(std::move(run));
  bus.send_all({});
  EXPECT_TRUE(drain(rx).empty()) << "the run went ahead of number 1";
  std::move(held).publish();
  std::vector<EventEnvelope> got;
  for (auto r : rx.try_recv_many(16)) got.push_back(std::move(r).value());
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, i + 1);
  EXPECT_EQ(got[1].turn_id, "b");
  EXPECT_EQ(got[2].kind, "runtime.started");
  EXPECT_EQ(got[3].kind, "turn.interrupted");
  EXPECT_EQ(got[3].thread_id, "thread-1");
  EXPECT_NE(got[1].event_id, got[3].event_id);
  // The held event took 1 and the run 2 to 4, so 5 comes next only if the empty run took nothing.
  EXPECT_EQ(bus.emit(KelvoEvent{}).seq, 5u) << "an empty run drew a number";
}

TEST(EventBusTest, EmitWithoutSubscribersStillCountsNumbers) {
  EventBus bus(kRuntimeEventCapacity);
  bus.emit(KelvoEvent{});
  auto rx = bus.subscribe();  // sees only what comes after it
  EXPECT_EQ(bus.emit(KelvoEvent{}).seq, 2u);
  EXPECT_EQ(drain(rx), std::vector<std::uint64_t>{2});
  EXPECT_THROW(EventBus(0), std::invalid_argument);
}

TEST(EventBusTest, ClonesPublishingConcurrentlyGiveOneGapFreeOrder) {
  EventBus bus(kRuntimeEventCapacity);
  auto rx = bus.subscribe();
  std::vector<std::thread> publishers;
  std::atomic<std::size_t> published{0};
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([clone = bus, &published] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 3 == 0) {
          auto held = clone.prepare(KelvoEvent{});
          // Multiples of 6 are published and the other multiples of 3 dropped: 167 each per
          // thread, so the four threads leave 668 gaps.
          if (i % 2 == 0) {
            std::move(held).publish();  // else dropped: released
            ++published;
          }
        } else if (i % 5 == 1) {
          std::vector<KelvoEvent> run(static_cast<std::size_t>(1 + i % 4));
          // Counted before the move, after which the vector's size can't be relied on.
          published += run.size();
          clone.send_all(std::move(run));
        } else {
          clone.emit(KelvoEvent{});
          ++published;
        }
      }
    });
  }
  // All threads must finish before the drain, which doesn't wait for pending numbers.
  for (auto& publisher : publishers) publisher.join();
  const auto seqs = drain(rx);
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
  // Released numbers are the only gaps.
  EXPECT_EQ(seqs.size(), published.load());
}

TEST(EventBusTest, ASlowSubscriberIsToldWhatItMissed) {
  EventBus bus(16);
  auto rx = bus.subscribe();
  for (int i = 0; i < 20; ++i) bus.emit(KelvoEvent{});
  auto got = rx.try_recv();
  ASSERT_TRUE(got.is_lagged());
  // With 20 events and room for 16, numbers 1 to 4 are lost. The lag is reported once, then
  // reading resumes at 5.
  EXPECT_EQ(got.missed(), 4u);
  EXPECT_EQ(rx.try_recv().value().seq, 5u);  // the oldest still held
}

}  // namespace
}  // namespace kelvo_core::event_bus
