// Diff and encode of a 200x60 frame: fully changed, and one changed line.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvo_term/terminal.hpp"

namespace {

using kelvo_term::Buffer;
using kelvo_term::CellUpdate;
using kelvo_term::Color;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Style;

// Together 12,000 cells, the number each diff has to compare.
constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;

// A frame like the terminal UI draws: text runs in a few styles, some wide
// graphemes, a link.
void fill(Buffer& b, int variant) {
  static const Style kStyles[] = {
      Style{},
      Style{}.with_fg(kelvo_term::colors::kCyan).add(Modifier::Bold),
      Style{}.with_fg(Color::rgb(200, 120, 40)).with_bg(Color::indexed(236)),
      Style{}.with_fg(Color::indexed(244)).add(Modifier::Dim | Modifier::Italic),
  };
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "\xE4\xB8\xAD\xE6\x96\x87 ",
                                       "epsilon ", "zeta ", "e\xCC\x81ta ", "theta ", "iota "};
  for (std::uint16_t y = 0; y < kRows; ++y) {
    std::uint16_t x = 0;
    // Each row starts seven words further on, and `variant` shifts the whole frame by one word:
    // row 0 begins with "alpha " for 0 and "beta " for 1. The style changes every three words.
    int i = y * 7 + variant;
    while (x < kCols) {
      auto [nx, ny] = b.set_string(x, y, kWords[i % 10], kStyles[(i / 3) % 4]);
      // A wide grapheme does not fit in a single last column, so nothing is written and the column
      // stays put; without this exit the loop would never end.
      if (nx == x) break;
      x = nx;
      ++i;
    }
  }
  b.set_link(Rect{10, 5, 30, 1}, "https://example.com/some/path");
}

void BM_FullFrameDiffAndEncode(benchmark::State& state) {
  Buffer prev(Rect{0, 0, kCols, kRows});
  Buffer next(Rect{0, 0, kCols, kRows});
  fill(prev, 0);
  fill(next, 1);
  // Kept outside the loop so that later rounds reuse the storage. The updates point into the cells
  // of `next`, which must stay alive and unchanged until they are encoded.
  std::vector<CellUpdate> updates;
  std::string out;
  for (auto _ : state) {
    out.clear();
    prev.diff(next, updates);
    kelvo_term::encode_updates(updates, next, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The frames never change, so the counts of the last round hold for every round.
  state.counters["updates"] = static_cast<double>(updates.size());
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullFrameDiffAndEncode)->Unit(benchmark::kMicrosecond);

void BM_OneLineDiffAndEncode(benchmark::State& state) {
  Buffer prev(Rect{0, 0, kCols, kRows});
  Buffer next(Rect{0, 0, kCols, kRows});
  fill(prev, 0);
  fill(next, 0);
  // Both frames are equal apart from this row, so the diff still compares all 12,000 cells but
  // yields only 200 updates.
  next.set_string(0, 30, std::string(kCols, '#'), Style{}.with_fg(kelvo_term::colors::kYellow));
  std::vector<CellUpdate> updates;
  std::string out;
  for (auto _ : state) {
    out.clear();
    prev.diff(next, updates);
    kelvo_term::encode_updates(updates, next, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["updates"] = static_cast<double>(updates.size());
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OneLineDiffAndEncode)->Unit(benchmark::kMicrosecond);

// The worst usual case: every cell a wide grapheme, all changed.
void BM_FullWideFrameDiffAndEncode(benchmark::State& state) {
  Buffer prev(Rect{0, 0, kCols, kRows});
  Buffer next(Rect{0, 0, kCols, kRows});
  std::string row;
  for (int i = 0; i < kCols / 2; ++i) row += i % 2 ? "\xE4\xB8\xAD" : "\xE6\x96\x87";
  for (std::uint16_t y = 0; y < kRows; ++y) {
    prev.set_string(0, y, row, Style{});
    // Starting one column later makes each new grapheme straddle two old ones. Only 99 fit, in
    // columns 1 to 198, and the blanks at both ends changed too: 101 updates a row, 6,060 in all.
    next.set_string(1, y, row, Style{}.with_fg(kelvo_term::colors::kGreen));
  }
  std::vector<CellUpdate> updates;
  std::string out;
  for (auto _ : state) {
    out.clear();
    prev.diff(next, updates);
    kelvo_term::encode_updates(updates, next, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["updates"] = static_cast<double>(updates.size());
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullWideFrameDiffAndEncode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
