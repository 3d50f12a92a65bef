// The code-index context provider's share of a turn: the lazy store's
// check that its file was not replaced, the status read and the search, over
// an index of 500 small files (a fresh scratch folder under TMPDIR).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_context/code_index.hpp"

namespace {

namespace fs = std::filesystem;

// A workspace of `files` C files and its built store, removed at the end.
class Indexed {
 public:
  explicit Indexed(int files) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kelvo-ctx-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    for (int i = 0; i < files; ++i) {
      const fs::path file = root() / ("mod" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".c");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "int function_" << i << "(int x) {\n  return x * " << i << ";\n}\n";
    }
    kelvo_code_index::SqliteCodeIndexStore::open(store())->rebuild_workspace(root());
  }
  ~Indexed() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path root() const { return dir_ / "ws"; }
  fs::path store() const { return dir_ / "index" / "code-index.sqlite3"; }

 private:
  fs::path dir_;
};

void BM_CodeIndexContextTurn(benchmark::State& state) {
  Indexed indexed(500);
  auto provider = kelvo_context::CodeIndexContextProvider::lazy(indexed.root(), indexed.store());
  const kelvo_api::context::ContextQuery query{"thread", "turn", "what does function_123 return", std::nullopt};
  for (auto _ : state) {
    auto blocks = provider->blocks_blocking(query);
    benchmark::DoNotOptimize(blocks.size());
  }
}
BENCHMARK(BM_CodeIndexContextTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
