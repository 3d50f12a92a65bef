// Rendering one long assistant message as timeline markdown. The layout
// renders a streaming message again on every delta, so a message of a few
// hundred lines must stay well under a frame (16 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"

namespace {

using kelvo_tui::app::Theme;
using kelvo_tui::app::timeline::LinkTargets;
namespace markdown = kelvo_tui::app::timeline::markdown;

// About 40 KB: headings, prose with emphasis, code and links, lists, a
// fenced block and a table per section.
std::string long_message() {
  std::string text;
  for (int s = 0; s < 40; ++s) {
    text += "## Section " + std::to_string(s) + "\n\n";
    text += "The **parser** reads `config.toml` and *then* walks each [entry](https://docs.test/e" +
            std::to_string(s) + ") of the table; see snake_case_names and a __bold__ remark.\n";
    text += "- first item with `code` and a [link](https://x.test/" + std::to_string(s) + ")\n";
    text += "- second item, plain text that runs on for a while to make the line long enough\n";
    text += "1. numbered step\n> a quoted remark with *emphasis*\n\n";
    text += "```cpp\nint main() {\n  return run(argc, argv);\n}\n```\n\n";
    text += "| Name | Value | Note |\n|---|--:|:-:|\n| alpha | 1 | [a](https://t.test/a) |\n"
            "| beta | 22 | some longer note text |\n\n";
  }
  return text;
}

void BM_LongMessage(benchmark::State& state) {
  const std::string text = long_message();
  const Theme theme = Theme::builtin(true, true);
  for (auto _ : state) {
    LinkTargets links;
    auto lines = markdown::markdown_with_links(text, {}, theme, static_cast<std::size_t>(state.range(0)), links);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LongMessage)->Arg(100)->Arg(40)->Unit(benchmark::kMicrosecond);

// One long line (KB as the argument) of delimiters, identifiers and
// unclosed brackets: the time per byte must not grow with the length.
void BM_PathologicalLine(benchmark::State& state) {
  std::string line;
  while (line.size() < static_cast<std::size_t>(state.range(0)) * 1024) line += "a_b * [c ` d__e ** ";
  LinkTargets links;
  for (auto _ : state) {
    auto spans = markdown::inline_spans_with_depth(line, {}, std::nullopt, links, 0);
    benchmark::DoNotOptimize(spans);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PathologicalLine)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
