// The desktop's conversation rows of a 2,000-row conversation while the last
// answer streams: built afresh from every item for each snapshot, against
// the frame that rebuilds only from the changed item on.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_tui/app/surface/rows.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace {

namespace tl = kelvo_tui::app::timeline;
namespace rows = kelvo_tui::app::surface_rows;

// 500 turns of four rows each: prompt, tool call, answer, summary; then a
// prompt and the answer that streams (2,002 rows).
void fill_turns(tl::TimelineState& timeline) {
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    timeline.push_prompt("Please look at src/module_" + n + ".cpp and fix the failing test");
    timeline.record_tool_requested("call-" + n, "read_file", "{\"path\":\"src/module_" + n + ".cpp\"}");
    timeline.record_tool_completed("call-" + n, false, "line one\nline two");
    timeline.push_assistant_delta_streaming(
        "The **test** fails because `parse()` drops the last field; see "
        "[the docs](https://docs.test/parse) for the format.\n\n- fixed the loop\n- added a case",
        std::string("final_answer"));
    timeline.push_turn_completed(tl::TurnSummary{});
  }
  timeline.push_prompt("next");
  timeline.push_assistant_delta_streaming("Streaming ", std::nullopt);
  timeline.flush_streaming_animation();
}

// One streamed delta to the last answer, then that snapshot's rows; the
// answer starts over at about 2 KB so that rows stay the same size.
template <class Rows>
void stream(benchmark::State& state, Rows&& rows_of) {
  tl::TimelineState timeline;
  fill_turns(timeline);
  benchmark::DoNotOptimize(rows_of(timeline));
  std::size_t length = 0;
  for (auto _ : state) {
    if (length > 2000) {
      state.PauseTiming();
      timeline.push_prompt("next");
      timeline.push_assistant_delta_streaming("Streaming ", std::nullopt);
      benchmark::DoNotOptimize(rows_of(timeline));
      length = 0;
      state.ResumeTiming();
    }
    length += 5;
    timeline.push_assistant_delta_streaming(length % 80 == 0 ? "word\n" : "word ", std::nullopt);
    auto built = rows_of(timeline);
    benchmark::DoNotOptimize(built);
  }
  state.counters["rows"] = static_cast<double>(rows::build(timeline).size());
}

void BM_RowsBuiltAfresh(benchmark::State& state) {
  stream(state, [](const tl::TimelineState& timeline) { return rows::build(timeline); });
}
BENCHMARK(BM_RowsBuiltAfresh)->Unit(benchmark::kMicrosecond);

void BM_RowsFrame(benchmark::State& state) {
  stream(state, [](const tl::TimelineState& timeline) { return rows::frame(timeline); });
  // How many rows one more delta rebuilds (the others are the previous
  // frame's own row objects).
  tl::TimelineState timeline;
  fill_turns(timeline);
  const rows::Frame before = rows::frame(timeline);
  timeline.push_assistant_delta_streaming("word ", std::nullopt);
  const rows::Frame after = rows::frame(timeline);
  std::size_t rebuilt = 0;
  for (std::size_t i = 0; i < after.rows.size(); ++i) {
    rebuilt += i < before.rows.size() && before.rows.shared(i) == after.rows.shared(i) ? 0 : 1;
  }
  state.counters["rebuilt"] = static_cast<double>(rebuilt);
}
BENCHMARK(BM_RowsFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
