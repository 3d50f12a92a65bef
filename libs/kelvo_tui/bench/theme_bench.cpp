// A theme file at the stylesheet size limit, parsed, read into overrides and
// laid over the built-in theme: what loading a theme costs at start-up and
// on every palette preview. Target: under 5 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_theme/parser.hpp"
#include "kelvo_tui/theme/overrides.hpp"

namespace {

std::string large_theme() {
  std::string css = ":root {\n  --brand: #5f87ff;\n  --accent: var(--brand);\n  --text: #e0e0e0;\n";
  const char* roles[] = {"muted", "subtle", "tool", "shell", "error", "dialog", "border", "thinking"};
  // Declares each of the 8 roles 250 times, each through a --p variable that is declared only
  // further down: i = 60 gives "--error: var(--p10)".
  for (int i = 0; i < 2000; ++i) {
    css += "  --" + std::string(roles[i % 8]) + ": var(--p" + std::to_string(i % 50) + ");\n";
  }
  for (int i = 0; i < 50; ++i) css += "  --p" + std::to_string(i) + ": ansi(" + std::to_string(i) + ");\n";
  css += "  --background: #101010;\n  border-style: double;\n}\n";
  const char* classes[] = {"timeline-thinking", "timeline-user", "timeline-tool", "timeline-error", "panel", "dim"};
  // There is no end condition: the size test below is the only way out, so each rule must add
  // bytes.
  for (int i = 0;; ++i) {
    // a changes at each step and b at every sixth: i = 8 gives a = "timeline-tool" and b =
    // "timeline-user", and as 8 % 3 is 2, the child-selector rule.
    const std::string a = classes[i % 6], b = classes[(i / 6) % 6];
    std::string rule = i % 3 == 0   ? "." + a + " { color: var(--brand); padding: 0 1; }\n"
                       : i % 3 == 1 ? "#body." + b + ", ." + a + "[k='" + std::to_string(i) + "'] { background: red }\n"
                                    : "." + b + " > ." + a + " { display: none !important }\n";
    // Tested before appending, so no rule takes the sheet past the limit and the last one is
    // whole.
    if (css.size() + rule.size() > kelvo_theme::kMaxStylesheetBytes) break;
    css += rule;
  }
  return css;
}

void BM_LoadAndApplyTheme(benchmark::State& state) {
  const std::string css = large_theme();
  const kelvo_tui::app::Theme base = kelvo_tui::app::Theme::builtin(true, true);
  for (auto _ : state) {
    // The text is parsed afresh in each pass, while css and base are built once, outside the timed
    // loop.
    const kelvo_tui::theme::ThemeOverrides overrides =
        kelvo_tui::theme::ThemeOverrides::from_sheet(kelvo_theme::parse(css));
    benchmark::DoNotOptimize(kelvo_tui::theme::with_overrides(base, overrides));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * css.size()));
}
BENCHMARK(BM_LoadAndApplyTheme)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
