// Workspace search's speed targets over a large header tree (the Boost
// headers, 15,446 files and 180 MB, unless KELVO_BENCH_TREE names another):
// the trigram index built in under 3 s on all cores, and a literal query
// answered from it in under 20 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelvo_search/searcher.hpp"

namespace {

std::filesystem::path tree() {
  const char* chosen = std::getenv("KELVO_BENCH_TREE");
  return chosen != nullptr ? chosen : "/usr/include/boost";
}

void BM_BuildIndex(benchmark::State& state) {
  kelvo_search::SearchRequest request;
  request.query = "x";
  for (auto _ : state) {
    auto index = kelvo_search::SearchIndex::build(tree(), request);
    benchmark::DoNotOptimize(index.documents.size());
    state.counters["documents"] = static_cast<double>(index.document_count);
    state.counters["trigrams"] = static_cast<double>(index.postings.size());
  }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// The walk and read alone, the part of a build that touches the disk.
void BM_CollectTextFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto files = kelvo_search::collect_text_files(tree(), tree(), kelvo_search::kDefaultMaxFileBytes);
    benchmark::DoNotOptimize(files.size());
  }
}
BENCHMARK(BM_CollectTextFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The small files (8 KiB) as a caller that reads them once takes them, with
// and without the hash and the read past the listed size.
void small_files(benchmark::State& state, kelvo_search::TextFileReading reading) {
  for (auto _ : state) {
    auto files = kelvo_search::collect_text_files(tree(), tree(), 8 * 1024, reading);
    benchmark::DoNotOptimize(files.size());
    state.counters["files"] = static_cast<double>(files.size());
  }
}
void BM_CollectSmallFiles(benchmark::State& state) { small_files(state, {}); }
BENCHMARK(BM_CollectSmallFiles)->Unit(benchmark::kMillisecond);
void BM_CollectSmallFilesReadOnce(benchmark::State& state) {
  small_files(state, {.hash = false, .past_listed_size = false});
}
BENCHMARK(BM_CollectSmallFilesReadOnce)->Unit(benchmark::kMillisecond);

void literal_query(benchmark::State& state, kelvo_search::SearchMode mode, const char* text) {
  kelvo_search::WorkspaceSearcher searcher(tree());
  kelvo_search::SearchRequest request;
  request.query = text;
  request.mode = mode;
  searcher.search(request);  // builds the index once
  for (auto _ : state) {
    auto outcome = searcher.search(request);
    benchmark::DoNotOptimize(outcome.lines.size());
    state.counters["lines"] = static_cast<double>(outcome.lines.size());
    state.counters["candidates"] = static_cast<double>(outcome.metadata.candidate_files);
  }
}

void BM_IndexedRareLiteral(benchmark::State& state) {
  literal_query(state, kelvo_search::SearchMode::Indexed, "basic_waitable_timer");
}
BENCHMARK(BM_IndexedRareLiteral)->Unit(benchmark::kMillisecond);

void BM_IndexedCommonLiteral(benchmark::State& state) {
  literal_query(state, kelvo_search::SearchMode::Indexed, "shared_ptr");
}
BENCHMARK(BM_IndexedCommonLiteral)->Unit(benchmark::kMillisecond);

void BM_ScanRareLiteral(benchmark::State& state) {
  literal_query(state, kelvo_search::SearchMode::Scan, "basic_waitable_timer");
}
BENCHMARK(BM_ScanRareLiteral)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
