// Frames of a long conversation: scrolling through 10,000 items (layout and
// a 200x60 draw into the frame buffer per frame) and streaming into the last
// of them, where only that item may be rendered again.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace {

using kelvo_tui::app::Theme;
using namespace kelvo_tui::app::timeline;

const Theme kTheme = Theme::builtin(true, true);
constexpr kelvo_term::Rect kArea{0, 0, 200, 60};

void fill(TimelineState& timeline, int items) {
  for (int i = 0; i < items; i += 4) {
    timeline.push_prompt("Please look at src/module_" + std::to_string(i) + ".cpp and fix the failing test");
    timeline.record_tool_requested("call-" + std::to_string(i), "read_file",
                                   "{\"path\":\"src/module_" + std::to_string(i) + ".cpp\"}");
    timeline.record_tool_completed("call-" + std::to_string(i), false, "line one\nline two");
    timeline.push_assistant_delta_streaming(
        "The **test** fails because `parse()` drops the last field; see "
        "[the docs](https://docs.test/parse) for the format.\n\n- fixed the loop\n- added a case",
        std::string("final_answer"));
    timeline.push_turn_completed(TurnSummary{});
  }
  timeline.flush_streaming_animation();
}

// Draws one frame's lines the way the terminal UI does.
void draw(const TimelineFrame& frame, kelvo_term::Buffer& buf) {
  buf.reset();
  std::uint16_t y = 0;
  std::size_t skip = frame.window_scroll;
  for (const auto& line : frame.text) {
    if (skip > 0) {
      --skip;
      continue;
    }
    if (y >= kArea.height) break;
    kelvo_term::detail::draw_line(line, kelvo_term::Rect{0, y++, kArea.width, 1}, kelvo_term::Alignment::Left, buf);
  }
  LinkHits hits;
  if (frame.links) frame.links->extract(buf, kArea, hits);
  hits.encode_osc8(buf);
}

void BM_ScrollFrame(benchmark::State& state) {
  TimelineState timeline;
  fill(timeline, 10000);
  kelvo_term::Buffer buf(kArea);
  timeline.render_with_links(kArea, kTheme, 0);  // the first frame builds the cache
  timeline.scroll_rows(-1);
  for (auto _ : state) {
    // Each frame scrolls three rows up (back to the bottom at the top): the
    // view moves, the cache stays.
    if (timeline.scroll_top() < 3) timeline.scroll_rows(1 << 30);
    timeline.scroll_rows(-3);
    auto frame = timeline.render_with_links(kArea, kTheme, 0);
    draw(frame, buf);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMicrosecond);

// A streamed answer grows to about 2 KB, then the next turn's answer starts
// (outside the timed part: this measures the delta alone).
void BM_DeltaOnTheLastItem(benchmark::State& state) {
  TimelineState timeline;
  fill(timeline, 10000);
  timeline.push_assistant_delta_streaming("Streaming ", std::nullopt);
  timeline.render_with_links(kArea, kTheme, 0);
  std::size_t length = 0;
  for (auto _ : state) {
    if (length > 2000) {
      state.PauseTiming();
      timeline.push_prompt("next");
      timeline.push_assistant_delta_streaming("Streaming ", std::nullopt);
      timeline.render_with_links(kArea, kTheme, 0);
      length = 0;
      state.ResumeTiming();
    }
    length += 5;
    timeline.push_assistant_delta_streaming(length % 80 == 0 ? "word\n" : "word ", std::nullopt);
    timeline.flush_streaming_animation();
    auto frame = timeline.render_with_links(kArea, kTheme, 0);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_DeltaOnTheLastItem)->Unit(benchmark::kMicrosecond);

// Times a delta of 16 bytes cut from `line` (by `push`) and a frame, on a
// timeline `fresh()` made; once 200,000 bytes went in, it starts again
// from a fresh one (outside the timed part), so the item grows by at most
// that much.
template <class Fresh, class Push>
void time_deltas(benchmark::State& state, std::string_view line, Fresh fresh, Push push) {
  TimelineState timeline = fresh();
  std::size_t sent = 0;
  for (auto _ : state) {
    if (sent >= 200000) {
      state.PauseTiming();
      timeline = fresh();
      sent = 0;
      state.ResumeTiming();
    }
    const std::size_t at = sent % line.size();
    const std::string_view piece = line.substr(at, std::min<std::size_t>(16, line.size() - at));
    sent += piece.size();
    push(timeline, piece);
    timeline.flush_streaming_animation();
    auto frame = timeline.render_with_links(kArea, kTheme, 0);
    benchmark::DoNotOptimize(frame);
  }
}

// A 16-byte delta and a frame at the end of an answer already range(0)
// bytes long (lines of 80, shown whole, as when the reveal keeps up with a
// model's pace): the frame's cost should not grow with the text before it.
void BM_DeltaIntoLongAnswer(benchmark::State& state) {
  static constexpr std::string_view kLine =
      "the quick brown fox jumps over the lazy dog while the model keeps on talking..\n";
  const auto fresh = [&] {
    TimelineState timeline;
    timeline.push_prompt("say a lot");
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text.append(kLine);
    timeline.push_assistant_delta_streaming(text, std::nullopt);
    timeline.flush_streaming_animation();
    timeline.render_with_links(kArea, kTheme, 0);
    return timeline;
  };
  time_deltas(state, kLine, fresh,
              [](TimelineState& t, std::string_view piece) { t.push_assistant_delta_streaming(piece, std::nullopt); });
}
BENCHMARK(BM_DeltaIntoLongAnswer)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The same into a long reasoning item (range(0) bytes; range(1): message
// folding on, where it shows its first lines and a count of the rest).
void BM_DeltaIntoLongReasoning(benchmark::State& state) {
  static constexpr std::string_view kLine =
      "the model weighs one approach against another and keeps on thinking...\n";
  const auto fresh = [&] {
    TimelineState timeline(true, state.range(1) != 0, 3.0F);
    timeline.push_prompt("think a lot");
    std::string text = "**Weighing the options**\n\n";
    while (text.size() < static_cast<std::size_t>(state.range(0))) text.append(kLine);
    timeline.push_reasoning_delta_streaming(text);
    timeline.flush_streaming_animation();
    timeline.render_with_links(kArea, kTheme, 0);
    return timeline;
  };
  time_deltas(state, kLine, fresh, [](TimelineState& t, std::string_view piece) { t.push_reasoning_delta_streaming(piece); });
}
BENCHMARK(BM_DeltaIntoLongReasoning)
    ->Args({10000, 0})
    ->Args({1000000, 0})
    ->Args({10000, 1})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMicrosecond);

// A delta and a frame into a long answer with message folding on:
// range(1) 0 leaves it folded (its first lines and a count of the rest),
// 1 expands it.
void BM_DeltaIntoFoldedAnswer(benchmark::State& state) {
  static constexpr std::string_view kLine =
      "the quick brown fox jumps over the lazy dog while the model keeps on talking..\n";
  const auto fresh = [&] {
    TimelineState timeline(true, true, 3.0F);
    timeline.push_prompt("say a lot");
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) text.append(kLine);
    timeline.push_assistant_delta_streaming(text, std::nullopt);
    timeline.flush_streaming_animation();
    if (state.range(1) != 0) timeline.toggle_expansion(timeline.items().size() - 1);
    timeline.render_with_links(kArea, kTheme, 0);
    return timeline;
  };
  time_deltas(state, kLine, fresh,
              [](TimelineState& t, std::string_view piece) { t.push_assistant_delta_streaming(piece, std::nullopt); });
}
BENCHMARK(BM_DeltaIntoFoldedAnswer)
    ->Args({10000, 0})
    ->Args({1000000, 0})
    ->Args({10000, 1})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMicrosecond);

// One new item per frame after 10,000: a notice, or a tool call that joins
// the run before it (collapsing it past six), or a prompt. Every 2,000
// frames the timeline starts again at 10,000 items, outside the timed part.
void BM_AppendOneItem(benchmark::State& state) {
  const auto fresh = [] {
    TimelineState timeline;
    fill(timeline, 10000);
    timeline.render_with_links(kArea, kTheme, 0);
    return timeline;
  };
  TimelineState timeline = fresh();
  std::size_t frames = 0;
  for (auto _ : state) {
    if (frames == 2000) {
      state.PauseTiming();
      timeline = fresh();
      frames = 0;
      state.ResumeTiming();
    }
    const std::string id = "new-" + std::to_string(frames);
    switch (frames % 3) {
      case 0:
        timeline.push_notice("notice " + id);
        break;
      case 1:
        timeline.record_tool_requested(id, "read_file", "{\"path\":\"src/" + id + ".cpp\"}");
        timeline.record_tool_completed(id, false, "line one\nline two");
        break;
      default:
        timeline.push_prompt("prompt " + id);
        break;
    }
    ++frames;
    auto frame = timeline.render_with_links(kArea, kTheme, 0);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["items"] = static_cast<double>(timeline.items().size());
}
BENCHMARK(BM_AppendOneItem)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
