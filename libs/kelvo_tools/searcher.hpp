// The content searcher of one workspace root: scans the files below a path
// for a literal text or an RE2 expression (linear time, safe on patterns
// written by a model) with the ignore-aware parallel scan, and answers
// "<file>:<line>:<text>" lines. Ignored files, folders named .git, .kelvo,
// node_modules and target, files over the request's size limit and files
// that are not UTF-8 text are skipped.
//
// Thread-safe without a lock: each search owns its scan (walker, workers,
// compiled expressions) and the searcher keeps no index, so concurrent
// greps share nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_tools/backend.hpp"

namespace kelvo_tools {

class WorkspaceSearcher {
 public:
  explicit WorkspaceSearcher(std::filesystem::path root) : root_(std::move(root)) {}

  struct Result {
    std::vector<std::string> lines;
    SearchMetadata metadata;
  };
  // `request.path` is an absolute, resolved path. Throws kelvo_base::Error
  // for an invalid regular expression.
  Result search(const SearchRequest& request);
  // The scanner keeps no index, so there is nothing to drop; kept so that
  // writers can say that files changed.
  void invalidate() noexcept;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo_tools
