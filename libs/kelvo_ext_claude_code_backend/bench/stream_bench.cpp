// 10,000 streamed message chunks from Claude Code's hooks becoming backend
// events: the spool folder is filled the way the hook commands fill it, and
// the timed part is one observation pass's work on it, the drain (read,
// parse, delete) and the turn's mapping into AgentDelta events (target:
// under 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_claude_code_backend/hooks.hpp"
#include "kelvo_ext_claude_code_backend/turn.hpp"

namespace {

using namespace kelvo_ext_claude_code_backend;
constexpr int kDeltas = 10000;

void fill_spool(const std::filesystem::path& dir) {
  for (int i = 0; i < kDeltas; ++i) {
    char token[13];
    std::snprintf(token, sizeof token, "%012d", i);
    std::ofstream(dir / (std::string("event.") + token))
        << R"({"hook_event_name":"MessageDisplay","message_id":"m1","index":)" << i << R"(,"delta":"word "})";
  }
}

void BM_ClaudeCodeStreamedDeltas(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    fill_spool(dir.path());
    turn::ActiveTurn active("t", "go", turn::Clock::now());
    active.admitted(turn::be::BackendTerminalFrame{}, std::nullopt, turn::Clock::now());
    turn::EventQueue events;
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    for (hooks::Observation& seen : hooks::drain(dir.path())) active.observe(seen.event, events);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (events.size() != static_cast<std::size_t>(kDeltas)) state.SkipWithError("lost deltas");
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_ClaudeCodeStreamedDeltas)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
