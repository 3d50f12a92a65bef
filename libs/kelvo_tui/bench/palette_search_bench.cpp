// The palette's lookups over a big project: a three-letter query ranked
// over 20,000 entries, and the "files" source in a repository of 200,000
// tracked files, listed by git and, for a folder git does not know, by the
// walk. The repository is made once with git and kept in the temporary
// folder between runs (making it takes a minute).
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/app/palette/sources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvo_tui::app::palette;

std::vector<PaletteEntry> many_entries(std::size_t count) {
  static const char* const kWords[] = {"review", "parser", "module", "release", "render", "socket", "buffer", "theme"};
  StaticPaletteSource source{"files", "Files", {}};
  source.items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PaletteItem item;
    item.id = "file:" + std::to_string(i);
    item.title = std::string("src/") + kWords[i % 8] + "/" + kWords[(i / 8) % 8] + "_" + std::to_string(i) + ".cpp";
    item.keywords = {std::string(kWords[(i / 64) % 8]) + "_" + std::to_string(i) + ".cpp"};
    item.detail = "Insert @" + item.title;
    source.items.emplace_back(std::move(item), palette_action::InsertText{"@" + std::to_string(i)});
  }
  return collect_entries({source});
}

void BM_SearchThreeLetters(benchmark::State& state) {
  const std::vector<PaletteEntry> entries = many_entries(20'000);
  // "ren" matches a quarter of the rows by substring and most of the rest
  // by subsequence: the ranking sorts thousands of hits.
  for (auto _ : state) {
    std::vector<PaletteMatch> hits = search(entries, "ren", std::nullopt);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["hits"] = static_cast<double>(search(entries, "ren", std::nullopt).size());
}
BENCHMARK(BM_SearchThreeLetters)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kTrackedFiles = 200'000;

void run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("fixture command failed: " + command);
  }
}

// 200 folders of 1,000 small files, committed; reused when a previous run
// finished making it.
const fs::path& big_repository() {
  static const fs::path root = [] {
    const fs::path path = fs::temp_directory_path() / "kelvo-palette-bench-200k";
    if (fs::exists(path / ".complete")) return path;
    fs::remove_all(path);
    for (std::size_t d = 0; d < kTrackedFiles / 1000; ++d) {
      const fs::path folder = path / "src" / ("pkg_" + std::to_string(d));
      fs::create_directories(folder);
      for (std::size_t f = 0; f < 1000; ++f) {
        std::ofstream(folder / ("file_" + std::to_string(f) + ".cpp")) << "int f" << f << ";\n";
      }
    }
    const std::string quiet = " >/dev/null 2>&1";
    run("cd '" + path.string() + "' && git init -q && git add -A" + quiet + " && git -c user.name=bench " +
        "-c user.email=bench@example.invalid commit -q -m fixture" + quiet);
    std::ofstream(path / ".git" / "info" / "exclude") << ".complete\n";
    std::ofstream(path / ".complete") << "ok\n";
    return path;
  }();
  return root;
}

void BM_FileSourceGit(benchmark::State& state) {
  const fs::path& repo = big_repository();
  std::size_t rows = 0;
  for (auto _ : state) {
    StaticPaletteSource source = file_source(repo);
    rows = source.items.size();
    benchmark::DoNotOptimize(source.items.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FileSourceGit)->Unit(benchmark::kMillisecond);

// git itself on the same repository, its output thrown away: what
// file_source costs beyond this is our side's.
void BM_GitListingAlone(benchmark::State& state) {
  const fs::path& repo = big_repository();
  kelvo_base::BlockingRunOptions options;
  options.argv = {"git", "-c", "core.fsmonitor=false", "ls-files", "-z", "--cached", "--others", "--exclude-standard"};
  options.cwd = repo.string();
  options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  for (auto _ : state) {
    const kelvo_base::BlockingRunResult run = kelvo_base::run_blocking(options);
    if (!run.ok()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_GitListingAlone)->Unit(benchmark::kMillisecond);

// The same folder with git unable to find its repository: the walk lists
// it, stopping at 500 paths.
void BM_FileSourceWalk(benchmark::State& state) {
  const fs::path& repo = big_repository();
  ::setenv("GIT_DIR", "/nonexistent/kelvo-bench", 1);
  std::size_t rows = 0;
  for (auto _ : state) {
    StaticPaletteSource source = file_source(repo);
    rows = source.items.size();
    benchmark::DoNotOptimize(source.items.data());
  }
  ::unsetenv("GIT_DIR");
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FileSourceWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
