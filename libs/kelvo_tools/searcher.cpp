#include "kelvo_tools/searcher.hpp"

#include <chrono>

#include "kelvo_tools/search/scan.hpp"

namespace kelvo_tools {

namespace fs = std::filesystem;

WorkspaceSearcher::Result WorkspaceSearcher::search(const SearchRequest& request) {
  auto started = std::chrono::steady_clock::now();
  // The ignore-aware parallel scan: the files a developer would search, on
  // every core, in walk order.
  search::ScanRequest scan;
  scan.start = fs::path(request.path);
  scan.display_root = root_;
  scan.pattern = request.pattern;
  scan.regex = request.regex;
  scan.case_sensitive = request.case_sensitive;
  scan.word_boundary = request.word_boundary;
  scan.max_file_size = request.max_file_size;
  search::ScanResult found = search::scan_files(scan);

  Result result;
  result.lines = std::move(found.lines);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  result.metadata.engine = "scan";
  result.metadata.index_version = "kelvo-search-v2";
  result.metadata.candidate_files = found.candidate_files;
  result.metadata.verified_files = found.verified_files;
  result.metadata.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  return result;
}

void WorkspaceSearcher::invalidate() noexcept {}

}  // namespace kelvo_tools
