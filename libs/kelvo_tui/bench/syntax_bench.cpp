// Highlighting a large fenced code block the way the desktop view does:
// fenced_code_tokens over 10,000 lines must stay well under 5 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_tui/syntax/syntax.hpp"

namespace {

// Ten lines of ordinary Rust, repeated: keywords, types, calls, macros,
// strings with escapes, numbers, comments and indentation.
std::string rust_block(int lines) {
  static const char* const kLines[] = {
      "use std::collections::HashMap;\n",
      "/// Reads the configuration and returns the merged table.\n",
      "pub fn load_config(path: &str, limit: usize) -> Result<HashMap<String, u64>, Error> {\n",
      "    let mut table: HashMap<String, u64> = HashMap::new();\n",
      "    for (i, line) in std::fs::read_to_string(path)?.lines().enumerate() {\n",
      "        if i >= limit { break; } // stop early\n",
      "        let value = line.trim().parse::<u64>().unwrap_or(0x1F + 1_000);\n",
      "        table.insert(format!(\"key-{}\\\"{}\\\"\", i, line), value);\n",
      "    }\n",
      "    Ok(table) /* done */\n",
  };
  std::string out;
  for (int i = 0; i < lines; ++i) out += kLines[i % 10];
  return out;
}

void BM_FencedCodeTokens10kLines(benchmark::State& state) {
  const std::string code = rust_block(10'000);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto result = kelvo_tui::syntax::fenced_code_tokens(code, "rust");
    tokens = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_FencedCodeTokens10kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
