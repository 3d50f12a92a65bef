// What an engine round over a long transcript costs before `claude` sees
// it: planning the round over 2,000 transcript items, both a fresh session
// (the whole transcript replayed as the prompt) and a resumed one (only the
// items after Claude Code's last answer; target: under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_ext_claude_code/continuity.hpp"

namespace {

namespace cc = kelvo_ext_claude_code::continuity;
namespace tr = kelvo_api::transcript;
constexpr int kItems = 2000;

// A working session's shape: prompts, tool calls with their results, answers.
kelvo_api::inference_request::AgentInferenceRequest long_request() {
  kelvo_api::inference_request::AgentInferenceRequest request;
  // 500 exchanges of four items, then the new prompt.
  for (int i = 0; request.transcript.size() < kItems; ++i) {
    const std::string n = std::to_string(i);
    request.transcript.emplace_back(tr::UserMessage::from_text("please look at file " + n + " and fix the bug"));
    request.transcript.emplace_back(tr::ToolCallRecord{"call-" + n, "read_file", R"({"path":"src/f)" + n + R"(.cc"})"});
    request.transcript.emplace_back(
        tr::ToolResultRecord{"call-" + n, "read_file", std::string(600, 'x'), std::nullopt, false});
    request.transcript.emplace_back(tr::AssistantMessage{"Fixed the off-by-one in f" + n + ".cc.", std::nullopt});
  }
  request.transcript.emplace_back(tr::UserMessage::from_text("now run the tests"));
  return request;
}

void BM_PlanFreshRound(benchmark::State& state) {
  const auto request = long_request();
  for (auto _ : state) {
    cc::SessionContinuity continuity;
    auto plan = cc::plan_turn(true, continuity, request);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanFreshRound)->Unit(benchmark::kMillisecond);

void BM_PlanResumedRound(benchmark::State& state) {
  const auto request = long_request();
  // The stored session was planned from everything before the new prompt.
  auto earlier = request;
  earlier.transcript.pop_back();
  for (auto _ : state) {
    state.PauseTiming();
    cc::SessionContinuity continuity;
    {
      auto first = cc::plan_turn(true, continuity, earlier);
      cc::commit_session(continuity, std::string("session-1"), first.fingerprints);
    }
    state.ResumeTiming();
    auto plan = cc::plan_turn(true, continuity, request);
    benchmark::DoNotOptimize(plan);
    if (!plan.resume_session_id) state.SkipWithError("the round did not resume");
  }
}
BENCHMARK(BM_PlanResumedRound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
