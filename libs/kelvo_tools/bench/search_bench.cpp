// Times the grep and glob backend operations over a tree, for comparison
// with other tools (bench/search_vs_rg.sh):
//
//   kelvo_search_bench grep <root> <regex>       (a fresh process's calls: the first scans)
//   kelvo_search_bench grep-warm <root> <regex>  (once the index built after a first call is ready)
//   kelvo_search_bench grep-indexed <root> <regex>  (indexed mode: waits for the index, then answers from it)
//   kelvo_search_bench glob <root> <pattern>
//   kelvo_search_bench <mode> <root> <pattern> <runs>   (default 3 runs)
//
// Prints "<best milliseconds of the runs> <result count>". Environment:
// KELVO_SEARCH_BENCH_PRINT=1 prints the results after it, one a line (to
// compare answers with another tool's); KELVO_SEARCH_BENCH_TIMES=1 prints
// every run's time on standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo_base/allocator.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_tools/backend.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s grep|grep-second|grep-warm|grep-indexed|glob ROOT PATTERN [RUNS]\n", argv[0]);
    return 2;
  }
  // The kelvo program's allocator: with its two arenas, work that allocates
  // on many threads at once contends for them as a tool call in it does.
  kelvo_base::set_program_allocator_options();
  std::string mode = argv[1];
  int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 3;
  const char* print_env = std::getenv("KELVO_SEARCH_BENCH_PRINT");
  bool print = print_env != nullptr && std::string(print_env) == "1";
  std::vector<std::string> results;
  try {
    // The operations run on the blocking pool; one async worker is enough and
    // keeps the process's own start-up out of the figures.
    kelvo_base::RuntimeOptions runtime_options;
    runtime_options.worker_threads = 1;
    kelvo_base::Runtime runtime{runtime_options};
    auto backend = std::make_shared<kelvo_tools::LocalWorkspaceBackend>(
        kelvo_tools::Workspace::new_with_scope(argv[2], kelvo_tools::ToolPathScope::Global));
    auto grep = [&] {
      kelvo_tools::SearchRequest request;
      request.pattern = argv[3];
      request.regex = true;
      request.case_sensitive = true;
      if (mode == "grep-indexed") request.mode = kelvo_tools::GrepSearchMode::Indexed;
      return runtime.block_on(backend->grep_search(request)).lines;
    };
    if (mode == "grep-warm") {
      (void)grep();
      if (!backend->wait_for_search_index()) std::fprintf(stderr, "no search index was built\n");
    }
    // The second call of a process, while the index the first one started
    // is still being built.
    if (mode == "grep-second") (void)grep();
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
      auto started = std::chrono::steady_clock::now();
      if (mode == "grep" || mode == "grep-warm" || mode == "grep-second" || mode == "grep-indexed") {
        results = grep();
      } else if (mode == "glob") {
        results = runtime.block_on(backend->glob(argv[3])).paths;
      } else {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
      }
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      best = std::min(best, took.count());
      if (std::getenv("KELVO_SEARCH_BENCH_TIMES") != nullptr) {
        std::fprintf(stderr, "run %d: %.1f ms\n", run, took.count());
      }
    }
    std::printf("%.1f %zu\n", best, results.size());
    if (print) {
      for (const auto& line : results) std::printf("%s\n", line.c_str());
    }
  } catch (const kelvo_base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
