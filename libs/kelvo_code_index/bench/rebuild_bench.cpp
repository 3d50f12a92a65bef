// The code index's speed targets over a large header tree (the Boost
// headers unless KELVO_BENCH_TREE names another, e.g. the project's own):
// a rebuild in under 5 s on all cores, a search of the built index in under
// 20 ms, the status of a built index (its Merkle root brought up to date) in
// under 5 ms and a rebuild after one edited file in under 50 ms.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_code_index/chunk.hpp"
#include "kelvo_code_index/merkle.hpp"
#include "kelvo_code_index/sqlite.hpp"
#include "kelvo_search/walker.hpp"

namespace {

std::filesystem::path tree() {
  const char* chosen = std::getenv("KELVO_BENCH_TREE");
  return chosen != nullptr ? chosen : "/usr/include/boost";
}

void BM_Rebuild(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir.path() / "db");
    auto store = kelvo_code_index::SqliteCodeIndexStore::open(dir.path() / "db/code-index.sqlite3");
    state.ResumeTiming();
    auto stats = store->rebuild_workspace(tree());
    state.counters["files"] = static_cast<double>(stats.generation.stats.file_count);
    state.counters["chunks"] = static_cast<double>(stats.generation.stats.chunk_count);
  }
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(2);

// The two file phases of a rebuild, before the database is touched.
void BM_MerkleBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelvo_code_index::build_workspace_merkle(tree()).files.size());
}
BENCHMARK(BM_MerkleBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ChunkWorkspace(benchmark::State& state) {
  auto merkle = kelvo_code_index::build_workspace_merkle(tree());
  for (auto _ : state) benchmark::DoNotOptimize(kelvo_code_index::chunk_workspace(merkle.root, merkle.files).size());
}
BENCHMARK(BM_ChunkWorkspace)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Search(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  auto store = kelvo_code_index::SqliteCodeIndexStore::open(dir.path() / "code-index.sqlite3");
  store->rebuild_workspace(tree());
  kelvo_code_index::CodeIndexSearchRequest request{"q", "asio strand executor", "", 5};
  store->search(request);  // the first search of a generation loads its chunks
  for (auto _ : state) {
    auto response = store->search(request);
    benchmark::DoNotOptimize(response.results.size());
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

// A fresh handle's first search, as the app server makes one per request.
void BM_SearchFreshHandle(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  auto path = dir.path() / "code-index.sqlite3";
  kelvo_code_index::SqliteCodeIndexStore::open(path)->rebuild_workspace(tree());
  kelvo_code_index::CodeIndexSearchRequest request{"q", "asio strand executor", "", 5};
  for (auto _ : state) {
    auto response = kelvo_code_index::SqliteCodeIndexStore::open(path)->search(request);
    benchmark::DoNotOptimize(response.results.size());
  }
}
BENCHMARK(BM_SearchFreshHandle)->Unit(benchmark::kMillisecond)->Iterations(3);

// The status of a built index as the app server answers it: the workspace's
// Merkle root, brought up to date by the process's tracker, which reads only
// the files whose size or times moved.
void BM_StatusRootHash(benchmark::State& state) {
  auto tracker = kelvo_code_index::workspace_merkle_tracker(tree());
  tracker->update();
  for (auto _ : state) benchmark::DoNotOptimize(tracker->update()->root_hash.size());
}
BENCHMARK(BM_StatusRootHash)->Unit(benchmark::kMillisecond);

// A fresh process's first status: a new tracker seeded from what the last
// rebuild recorded, then its root hash.
void BM_FreshTrackerRootHash(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  auto store = kelvo_code_index::SqliteCodeIndexStore::open(dir.path() / "code-index.sqlite3");
  store->rebuild_workspace(tree());
  for (auto _ : state) {
    kelvo_code_index::WorkspaceMerkleTracker tracker(tree());
    store->seed_tracker(tracker);
    benchmark::DoNotOptimize(tracker.root_hash().size());
  }
}
BENCHMARK(BM_FreshTrackerRootHash)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of a fresh status: one stat of every file the walk meets.
void BM_StatWalk(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<std::size_t> files{0};
    kelvo_search::WalkOptions walk;
    walk.skip_name = [](std::string_view name) { return name == ".git"; };
    kelvo_search::walk_files_parallel(tree().native(), walk, kelvo_search::walk_threads(0),
                                      [&](unsigned, const kelvo_search::WalkedFile& file) {
                                        struct stat st {};
                                        if (::fstatat(file.dir_fd, file.name.data(), &st, 0) == 0) ++files;
                                      });
    state.counters["files"] = static_cast<double>(files.load());
  }
}
BENCHMARK(BM_StatWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

// A rebuild after one file of the tree changed, over a copy of the tree.
void BM_RebuildAfterOneEdit(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  const auto copy = dir.path() / "tree";
  std::filesystem::copy(tree(), copy, std::filesystem::copy_options::recursive);
  auto store = kelvo_code_index::SqliteCodeIndexStore::open(dir.path() / "db/code-index.sqlite3");
  store->rebuild_workspace(copy);
  std::filesystem::path edited;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(copy)) {
    if (entry.is_regular_file() && entry.path().extension() == ".hpp") {
      edited = entry.path();
      break;
    }
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(edited, std::ios::app) << "// edit " << ++round << "\n";
    state.ResumeTiming();
    auto stats = store->rebuild_workspace(copy);
    state.counters["changed"] = static_cast<double>(stats.changed_files);
  }
}
BENCHMARK(BM_RebuildAfterOneEdit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
