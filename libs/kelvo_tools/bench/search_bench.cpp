// Times the grep and glob backend operations over a tree, for comparison
// with other tools (bench/search_vs_rg.sh):
//
//   kelvo_search_bench grep <root> <regex>
//   kelvo_search_bench glob <root> <pattern>
//   kelvo_search_bench scan <root> <regex>    (the parallel scan engine alone)
//
// Prints "<best milliseconds of 3 runs> <result count>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_tools/backend.hpp"
#include "kelvo_tools/search/scan.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s grep|scan|glob ROOT PATTERN\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  try {
    kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{}};
    auto backend = std::make_shared<kelvo_tools::LocalWorkspaceBackend>(
        kelvo_tools::Workspace::new_with_scope(argv[2], kelvo_tools::ToolPathScope::Global));
    double best = 1e300;
    std::size_t count = 0;
    for (int run = 0; run < 3; ++run) {
      auto started = std::chrono::steady_clock::now();
      if (mode == "grep") {
        kelvo_tools::SearchRequest request;
        request.pattern = argv[3];
        request.regex = true;
        request.case_sensitive = true;
        count = runtime.block_on(backend->grep_search(request)).lines.size();
      } else if (mode == "scan") {
        kelvo_tools::search::ScanRequest request;
        request.start = std::filesystem::canonical(argv[2]);
        request.display_root = request.start;
        request.pattern = argv[3];
        count = kelvo_tools::search::scan_files(request).lines.size();
      } else if (mode == "glob") {
        count = runtime.block_on(backend->glob(argv[3])).paths.size();
      } else {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
      }
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      best = std::min(best, took.count());
    }
    std::printf("%.1f %zu\n", best, count);
  } catch (const kelvo_base::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
