// The code index's speed targets over a large header tree (the Boost
// headers unless KELVO_BENCH_TREE names another): a rebuild in under 5 s on
// all cores and a search of the built index in under 20 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_code_index/chunk.hpp"
#include "kelvo_code_index/merkle.hpp"
#include "kelvo_code_index/sqlite.hpp"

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

}  // namespace

BENCHMARK_MAIN();
