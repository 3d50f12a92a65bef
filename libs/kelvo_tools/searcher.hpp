// The content searcher of one workspace root, shared by the tools of a tool
// set: the workspace text search (an in-memory trigram index of the scope
// asked for, built on first use and kept until files change, or a scan)
// behind one lock, since a search may build and replace the index.
// Ignored files, the excluded folders (.git, node_modules, target, ...),
// files over the request's size limit and files that are not UTF-8 text are
// skipped.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_search/searcher.hpp"
#include "kelvo_tools/backend.hpp"

namespace kelvo_tools {

class WorkspaceSearcher {
 public:
  explicit WorkspaceSearcher(std::filesystem::path root) : searcher_(std::move(root)) {}

  struct Result {
    std::vector<std::string> lines;
    SearchMetadata metadata;
  };
  // `request.path` is an absolute, resolved path. Blocks while another
  // search of this workspace runs. Throws kelvo_search::SearchError (an
  // invalid query, a path leaving the workspace, an unreadable walk).
  Result search(const SearchRequest& request);
  // Files changed: the next indexed search rebuilds its index.
  void invalidate() noexcept;

 private:
  std::mutex mutex_;
  kelvo_search::WorkspaceSearcher searcher_;
};

}  // namespace kelvo_tools
