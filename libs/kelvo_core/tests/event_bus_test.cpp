#include "kelvo_core/event_bus.hpp"

#include <gtest/gtest.h>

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

KelvoEvent interrupted(const std::string& turn) {
  kelvo_api::events::EventPayload<EventKind::TurnInterrupted> payload;
  payload.thread_id = "thread-1";
  payload.turn_id = turn;
  return kelvo_api::events::make_event<EventKind::TurnInterrupted>(std::move(payload));
}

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

  std::optional<PreparedEvent> drop(std::move(abandoned));
  drop.reset();  // releases 2 without sending it
  EXPECT_TRUE(drain(rx).empty());

  EXPECT_EQ(held.envelope().seq, 1u);
  std::move(held).publish();
  EXPECT_EQ(drain(rx), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_THROW(std::move(held).publish(), std::logic_error);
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
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([clone = bus] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 3 == 0) {
          auto held = clone.prepare(KelvoEvent{});
          if (i % 2 == 0) std::move(held).publish();  // else dropped: released
        } else {
          clone.emit(KelvoEvent{});
        }
      }
    });
  }
  for (auto& publisher : publishers) publisher.join();
  const auto seqs = drain(rx);
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
  // Released numbers are the only gaps: each thread drops the 167
  // prepared events whose i is an odd multiple of 3.
  EXPECT_EQ(seqs.size(), 4000u - 4u * 167u);
}

TEST(EventBusTest, ASlowSubscriberIsToldWhatItMissed) {
  EventBus bus(16);
  auto rx = bus.subscribe();
  for (int i = 0; i < 20; ++i) bus.emit(KelvoEvent{});
  auto got = rx.try_recv();
  ASSERT_TRUE(got.is_lagged());
  EXPECT_EQ(got.missed(), 4u);
  EXPECT_EQ(rx.try_recv().value().seq, 5u);  // the oldest still held
}

}  // namespace
}  // namespace kelvo_core::event_bus
