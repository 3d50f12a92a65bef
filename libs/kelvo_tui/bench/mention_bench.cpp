// Ranking an @-mention query over a full cached file list (20,000 paths, the
// walk's cap): each keystroke re-scores the whole list, so one query must stay
// well under 5 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvo_tui/app/mention/model.hpp"

namespace {

// Paths shaped like a mid-sized repository: a few top folders, nested
// modules, mixed-case names and extensions.
std::vector<std::string> workspace_paths(std::size_t count) {
  static const char* const kTop[] = {"src", "libs", "docs", "tests", "tools", "apps", "third_party"};
  static const char* const kWords[] = {"model",  "viewer", "parser", "Render", "config", "main",   "index",
                                       "buffer", "layout", "Theme",  "client", "server", "stream", "util"};
  static const char* const kExt[] = {".cpp", ".hpp", ".md", ".rs", ".json", ".txt", ".toml"};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = kTop[i % 7];
    path += "/";
    path += kWords[(i / 7) % 14];
    path += "_" + std::to_string(i % 97) + "/";
    if (i % 3 == 0) path += std::string(kWords[(i / 3) % 14]) + "/";
    path += kWords[(i * 5) % 14];
    path += "_" + std::to_string(i);
    path += kExt[(i / 11) % 7];
    out.push_back(std::move(path));
  }
  return out;
}

void BM_FileMatches(benchmark::State& state, const char* query) {
  std::vector<std::string> paths = workspace_paths(kelvo_tui::app::mention::kMaxWorkspaceFiles);
  for (auto _ : state) {
    auto rows = kelvo_tui::app::mention::file_matches(paths, query, 12);
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK_CAPTURE(BM_FileMatches, empty, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FileMatches, substring, "main")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FileMatches, path, "src/model")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FileMatches, subsequence, "rndcfg")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FileMatches, miss, "zqxw")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
