// Whole turns through the runtime with the scripted "mock" engine: one turn
// that asks for one tool call ("FAKE_WRITE_FILE"), gets its result and then
// answers. Reports the CPU time of a turn (all threads of the process) and,
// in a second benchmark, how far the resident set moves over 10,000
// consecutive turns after a warm-up of 100.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/fake_provider.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace {

using kelvo_api::events::EventKind;
using kelvo_core::runtime::Runtime;
using kelvo_core::runtime::RuntimeConfig;
using kelvo_core::runtime::StartTurnRequest;

struct Harness {
  Harness() : loop(kelvo_base::RuntimeOptions{.worker_threads = 1}) {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::make_shared<kelvo_core::fake_provider::FakeInferenceEngine>());
    RuntimeConfig config;
    config.workspace = "/tmp";
    kelvo_core::event_bus::EventBus bus(kelvo_core::event_bus::kRuntimeEventCapacity);
    events.emplace(bus.subscribe());
    runtime = Runtime::create(std::move(builder).build(), std::move(config), bus);
  }

  // One whole turn: admitted, run, and its "turn.completed" received.
  kelvo_base::Task<void> turn() {
    auto request = StartTurnRequest::for_prompt("bench-thread", "FAKE_WRITE_FILE please", "/tmp");
    const std::string turn_id = co_await runtime->start_turn(std::move(request));
    for (;;) {
      auto got = co_await events->recv();
      if (got.is_closed()) throw kelvo_base::Error("bus closed");
      if (!got.has_value()) continue;
      const auto& envelope = got.value();
      if (envelope.turn_id != turn_id) continue;
      const auto kind = envelope.event.variant();
      if (kind == EventKind::TurnFailed || kind == EventKind::TurnInterrupted) throw kelvo_base::Error("turn failed");
      if (kind == EventKind::TurnCompleted) break;
    }
    // The turn task finishes its clean-up after "turn.completed".
    co_await runtime->wait_turn_drained(turn_id);
  }

  kelvo_base::Runtime loop;
  std::optional<kelvo_api::events::EventReceiver> events;
  std::shared_ptr<Runtime> runtime;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

void BM_TurnWithOneToolCall(benchmark::State& state) {
  Harness harness;
  for (auto _ : state) harness.loop.block_on(harness.turn());
}
BENCHMARK(BM_TurnWithOneToolCall)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ResidentGrowthOver10000Turns(benchmark::State& state) {
  for (auto _ : state) {
    Harness harness;
    for (int i = 0; i < 100; ++i) harness.loop.block_on(harness.turn());
    const long before = resident_kib();
    for (int i = 0; i < 10000; ++i) harness.loop.block_on(harness.turn());
    state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
  }
}
BENCHMARK(BM_ResidentGrowthOver10000Turns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
