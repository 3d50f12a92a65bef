// The workspace file index: building it over a 15,000-file tree (the first
// "workspace/files/query" pays this) and one query over the built index
// (every later one), plus the index's size for 100,000 files.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvo_app_server/workspace_files/index.hpp"

namespace {

namespace fs = std::filesystem;
namespace wf = kelvo_app_server::workspace_files;

// 15,000 files, 50 per folder, three levels deep.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("kelvo-bench-tree-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (int i = 0; i < 15000; ++i) {
      fs::path folder = dir / ("pkg" + std::to_string(i / 1500)) / ("mod" + std::to_string(i / 50 % 30));
      if (i % 50 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("file_" + std::to_string(i) + ".rs")) << "x";
    }
    return fs::canonical(dir);
  }();
  return root;
}

void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) {
    wf::RootIndex index(wf::enumerate_walk_files(tree()));
    benchmark::DoNotOptimize(index.files().size());
  }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_Query(benchmark::State& state) {
  wf::RootIndex index(wf::enumerate_walk_files(tree()));
  kelvo_protocol::WorkspaceRoot root{"root_x", tree().string(), "tree"};
  for (auto _ : state) {
    auto found = index.query(root, "mod12 file_77", 50);
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond);

// The bytes an index of 100,000 files holds, as counters (no disk needed):
// what the allocator hands out while the index lives ("heap_bytes", the
// figure held against the 40 MB budget) and a count of its parts
// ("approx_bytes").
void BM_IndexOf100kFiles(benchmark::State& state) {
  std::vector<wf::IndexedFile> files;
  for (int i = 0; i < 100000; ++i) {
    std::string path = "pkg" + std::to_string(i / 5000) + "/mod" + std::to_string(i / 50 % 100) + "/file_" +
                       std::to_string(i) + ".rs";
    files.push_back({path, path.substr(path.rfind('/') + 1), 1, 0});
  }
  std::size_t bytes = 0;
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = ::mallinfo2().uordblks;
    {
      std::vector<wf::IndexedFile> input = files;
      wf::RootIndex index(std::move(input));
      heap = ::mallinfo2().uordblks - before;
      bytes = index.files().capacity() * sizeof(wf::IndexedFile);
      for (const auto& f : index.files()) bytes += f.path.capacity() + f.name.capacity();
      // Folders: the path once in the set and once in its parent's set, plus node overhead.
      for (const auto& d : index.directories()) bytes += 2 * (d.capacity() + 64);
      bytes += index.files().size() * sizeof(std::size_t);
    }
  }
  state.counters["approx_bytes"] = static_cast<double>(bytes);
  // The files moved in are counted: the index owns them.
  state.counters["heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_IndexOf100kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
