// A theme stylesheet at the size limit (256 KiB), parsed and then queried
// the way the terminal theme reads it: the six timeline classes, the "#body"
// node and every root colour. Target: well under 5 ms for the whole round.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_theme/kelvo_theme.hpp"

namespace {

using namespace kelvo_theme;

// Root properties that refer to each other, then rules of every selector
// form with declarations that use them, until the text reaches the limit.
std::string large_stylesheet() {
  // --text names --fg before it is declared, which works because index_properties indexes the
  // whole list before a lookup.
  std::string css = ":root {\n  --brand: #5f87ff;\n  --accent: var(--brand);\n  --text: var(--fg);\n  --fg: #e0e0e0;\n";
  // One chain, c0 to c1 and on to c400, far deeper than kMaxVarDepth (9). Resolving "var(--c0)"
  // from depth 0 reaches the value of c8 at depth 9 and leaves it as the text "var(--c9)"; only
  // references from --c392 on get as far as the rgb() value.
  for (int i = 0; i < 400; ++i) {
    css += "  --c" + std::to_string(i) + ": var(--c" + std::to_string(i + 1) + ");\n";
  }
  css += "  --c400: rgb(10, 20, 30);\n  --background: #101010;\n  border: rounded var(--brand);\n}\n";
  const char* classes[] = {"timeline-thinking", "timeline-user", "timeline-tool", "timeline-error", "panel", "dim"};
  // i picks the selector form by i % 5 and the classes by base-6 digits: i = 8 gives form 3 with a
  // = "timeline-tool" and b = "timeline-user". As 5 and 6 share no factor, every form meets every
  // class.
  for (int i = 0;; ++i) {
    std::string rule;
    const std::string a = classes[i % 6], b = classes[(i / 6) % 6];
    switch (i % 5) {
      case 0: rule = "." + a + " { color: var(--c" + std::to_string(i % 400) + "); padding: 0 1; }\n"; break;
      // The number in the attribute value makes each of these selectors distinct.
      case 1:
        rule = "#body." + b + ", ." + a + "[data-k='" + std::to_string(i) + "'] { background: #1a1a1a !important; }\n";
        break;
      case 2:
        rule = "." + b + " > ." + a + " .x" + std::to_string(i) + " { border: thick red; font-weight: bold; }\n";
        break;
      // simple_matches refuses any pseudo-class but "root", so these rules cost matching work
      // without applying.
      case 3:
        rule = "/* rule " + std::to_string(i) + " */ ." + a + ":hover { display: none; text-decoration: underline }\n";
        break;
      default:
        rule = ":root, ." + a + "." + b + " { border-color: var(--accent); font-style: italic; unknown-" +
               std::to_string(i) + ": 1 }\n";
        break;
    }
    // Tested before appending, so the text ends on a whole rule and never exceeds the limit.
    if (css.size() + rule.size() > kMaxStylesheetBytes) break;
    css += rule;
  }
  return css;
}

void BM_ParseCascadeAndReadColours(benchmark::State& state) {
  const std::string css = large_stylesheet();
  for (auto _ : state) {
    // Parsed anew in each iteration, since the map takes the sheet over by move.
    Stylesheet sheet = parse(css);
    const StyleMap map(std::move(sheet));
    int hidden = 0;
    // No generated rule names timeline-system or timeline-assistant, so lookups without a class
    // match are timed too.
    for (const char* cls : {"timeline-thinking", "timeline-system", "timeline-error", "timeline-tool",
                            "timeline-assistant", "timeline-user"}) {
      hidden += map.computed(StyledNode{}.with_class(cls)).display == Display::None;
    }
    // The node has an id but no classes, so the "#body." selectors pass the id test and fail on
    // the class.
    StyledNode body;
    body.id = "body";
    const ComputedStyle body_style = map.computed(body);
    int colours = 0;
    for (const Property& p : map.sheet().root_properties) {
      colours += parse_color(map.resolve(p.value)).has_value();
    }
    benchmark::DoNotOptimize(hidden);
    benchmark::DoNotOptimize(body_style);
    benchmark::DoNotOptimize(colours);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * css.size()));
}
BENCHMARK(BM_ParseCascadeAndReadColours)->Unit(benchmark::kMillisecond);

void BM_CascadeOnly(benchmark::State& state) {
  // Built before the loop, so neither parsing nor building the map is timed.
  const StyleMap map(parse(large_stylesheet()));
  for (auto _ : state) {
    for (const char* cls : {"timeline-thinking", "timeline-system", "timeline-error", "timeline-tool",
                            "timeline-assistant", "timeline-user"}) {
      benchmark::DoNotOptimize(map.computed(StyledNode{}.with_class(cls)));
    }
    StyledNode body;
    body.id = "body";
    benchmark::DoNotOptimize(map.computed(body));
  }
}
BENCHMARK(BM_CascadeOnly)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string css = large_stylesheet();
  // Kept outside the loop so that the counter can report it after the last sheet is gone.
  std::size_t rules = 0;
  for (auto _ : state) {
    Stylesheet sheet = parse(css);
    rules = sheet.rules.size();
    benchmark::DoNotOptimize(sheet);
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * css.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
