// The event bus's publishing rate: small envelopes to one subscriber, which
// drains as it goes (the target is at least one million a second).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_core/event_bus.hpp"

namespace {

using kelvo_api::events::EventKind;

kelvo_api::events::KelvoEvent small_event() {
  kelvo_api::events::EventPayload<EventKind::TurnInterrupted> payload;
  payload.thread_id = "thread-1";
  payload.turn_id = "turn-1";
  return kelvo_api::events::make_event<EventKind::TurnInterrupted>(std::move(payload));
}

void BM_EmitToOneSubscriber(benchmark::State& state) {
  kelvo_core::event_bus::EventBus bus(kelvo_core::event_bus::kRuntimeEventCapacity);
  auto rx = bus.subscribe();
  const auto event = small_event();
  std::int64_t received = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) bus.emit(event);
    for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) ++received;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_EmitToOneSubscriber);

// Two publishing threads on clones of one bus: the ordering lock's cost.
void BM_EmitFromTwoThreads(benchmark::State& state) {
  kelvo_core::event_bus::EventBus bus(kelvo_core::event_bus::kRuntimeEventCapacity);
  auto rx = bus.subscribe();
  const auto event = small_event();
  for (auto _ : state) {
    std::thread other([bus, event] {
      for (int i = 0; i < 512; ++i) bus.emit(event);
    });
    for (int i = 0; i < 512; ++i) bus.emit(event);
    other.join();
    for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) benchmark::DoNotOptimize(got.value().seq);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_EmitFromTwoThreads);

}  // namespace

BENCHMARK_MAIN();
