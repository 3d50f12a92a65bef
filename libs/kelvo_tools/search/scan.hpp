// The parallel content scan: walks the files under a path with the ignore-
// aware parallel walker and searches each on the thread that meets it, with
// RE2 (linear time, safe on model-written patterns). Each file is read once
// into a reused buffer and searched whole: for the text that every match
// must contain (read off the pattern when it has a plain stretch), else with
// the multi-line expression. Only the lines holding a candidate are cut out
// and checked alone, so the answer is that of a line-by-line search.
//
// Results come in walk order (byte order of names, depth first) whatever
// the thread count. Files over the size limit, files holding a NUL byte and
// files that are not UTF-8 are left out; ".git", ".kelvo", "target" and
// "node_modules" folders are never entered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_tools::search {

struct ScanRequest {
  std::filesystem::path start;  // an absolute file or folder
  std::filesystem::path display_root;  // lines show paths relative to it when below it
  std::string pattern;
  bool regex = true;
  bool case_sensitive = true;
  bool word_boundary = false;
  std::uint64_t max_file_size = 2097152;
  unsigned threads = 0;  // 0: one per core
};

struct ScanResult {
  std::vector<std::string> lines;  // "<path>:<line number>:<line without its end>"
  std::uint64_t candidate_files = 0;
  std::uint64_t verified_files = 0;
};

// Throws kelvo_base::Error "invalid regular expression: <RE2 message>" for a
// bad pattern, and the walker's error for a start that cannot be read.
ScanResult scan_files(const ScanRequest& request);

}  // namespace kelvo_tools::search
