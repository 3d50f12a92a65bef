// Process output on its way out: one chunk appended to the process registry
// until its "process.output" event reaches the emitter (the runtime's bus in
// the app server) through the registry's event line. Target: a process
// task's output line is published within 5 ms of being written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_base/async/runtime.hpp"

namespace {

namespace pr = kelvo_api::processes;

void BM_ProcessOutputReachesTheEmitter(benchmark::State& state) {
  kelvo_base::Runtime loop{{.worker_threads = 2}};
  std::atomic<std::uint64_t> received{0};
  auto emit = [&received](kelvo_api::events::KelvoEvent) -> kelvo_base::Task<void> {
    received.fetch_add(1, std::memory_order_release);
    co_return;
  };
  auto registry = std::make_shared<kelvo_app_server::ServerProcessRegistry>(emit);
  pr::ProcessDescriptor descriptor;
  descriptor.process_id = "bench";
  descriptor.state = pr::Running{};
  loop.block_on(registry->register_process(descriptor, nullptr));
  while (received.load(std::memory_order_acquire) < 1) std::this_thread::yield();

  pr::ProcessOutput output;
  output.process_id = "bench";
  output.chunk = "a line of output from a background task\n";
  std::uint64_t expected = 1;
  double worst_us = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    loop.block_on(registry->append_process_output(output));
    ++expected;
    while (received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (us > worst_us) worst_us = us;
  }
  state.counters["worst_us"] = worst_us;
  loop.stop();
}
BENCHMARK(BM_ProcessOutputReachesTheEmitter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
