// The per-turn planners' speed targets: the retrieval router under 20 us,
// and the entry-point planner over a large header tree (the Boost headers
// unless KELVO_BENCH_TREE names another; 2,000 files evaluated) under 40 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "kelvo_context/entrypoint.hpp"
#include "kelvo_context/retrieval_router.hpp"

namespace {

std::filesystem::path tree() {
  const char* chosen = std::getenv("KELVO_BENCH_TREE");
  return chosen != nullptr ? chosen : "/usr/include/boost";
}

void BM_RetrievalRouter(benchmark::State& state) {
  kelvo_context::RetrievalRouterPlanner planner;
  kelvo_api::context::ContextQuery query{"thread", "turn",
                                         "Why does parse_config in src/config.rs fail with exit code 1 when the "
                                         "MCP tool runs?",
                                         std::nullopt};
  for (auto _ : state) {
    auto blocks = planner.plan_now(query, {});
    benchmark::DoNotOptimize(blocks.size());
  }
}
BENCHMARK(BM_RetrievalRouter)->Unit(benchmark::kMicrosecond);

void BM_EntrypointPlanner(benchmark::State& state) {
  kelvo_context::EntrypointContextPlanner planner(tree());
  kelvo_api::context::ContextQuery query{"thread", "turn", "where is the strand executor dispatch implemented",
                                         std::nullopt};
  for (auto _ : state) {
    auto blocks = planner.plan_blocking(query, {});
    benchmark::DoNotOptimize(blocks.size());
  }
}
BENCHMARK(BM_EntrypointPlanner)->Unit(benchmark::kMillisecond);

// More words than the fresh search takes: the small files' texts are kept
// for the later words' content signal.
void BM_EntrypointPlannerLongPrompt(benchmark::State& state) {
  kelvo_context::EntrypointContextPlanner planner(tree());
  kelvo_api::context::ContextQuery query{
      "thread", "turn",
      "why does the strand executor dispatch deadlock when the io_context timer cancels a pending async operation",
      std::nullopt};
  for (auto _ : state) {
    auto blocks = planner.plan_blocking(query, {});
    benchmark::DoNotOptimize(blocks.size());
  }
}
BENCHMARK(BM_EntrypointPlannerLongPrompt)->Unit(benchmark::kMillisecond);

// A prompt whose words no evaluated file holds: no text search over the
// tree, so its cost stays that of the 2,000 files evaluated however large
// the tree.
void BM_EntrypointPlannerPromptNamingNothing(benchmark::State& state) {
  kelvo_context::EntrypointContextPlanner planner(tree());
  kelvo_api::context::ContextQuery query{"thread", "turn", "hi, quokka", std::nullopt};
  for (auto _ : state) {
    auto blocks = planner.plan_blocking(query, {});
    benchmark::DoNotOptimize(blocks.size());
  }
}
BENCHMARK(BM_EntrypointPlannerPromptNamingNothing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
