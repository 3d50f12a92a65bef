// The content searcher of one workspace root, shared by the tools of a tool
// set: the workspace text search (a trigram index of the root, kept until
// files change, or a parallel scan) behind one lock. No call
// waits for the index: a search that finds none scans, and the index is
// built on a thread of its own for the searches after it, whose walks stop
// while a search runs.
// A cache folder keeps a record of each build (kelvo_search::ScanFilter):
// a build with no record to start from writes it a batch of files at a
// time and then reads its lists where the record lies, never holding them
// all in memory (build_recorded_index), so that the first scan of a later process reads only the files changed
// since or that may match, and its index is made from the record, reading
// only the files changed since (none, and no walk, when that scan found the
// tree as recorded) and the record's posting lists where a query needs
// them; a build rewrites the record when it found the tree changed, and
// again from the tree when a list in it is damaged (a version of the
// record is read through for that until one process has found it whole).
// An indexed-mode search that finds no index makes it on its own thread
// (or waits for the one under way), not waiting for the record's check or
// rewrite.
// Ignored files, the excluded folders (.git, node_modules, target, ...),
// files over the request's size limit and files that are not UTF-8 text are
// skipped.
#pragma once

#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "kelvo_search/searcher.hpp"
#include "kelvo_search/walker.hpp"
#include "kelvo_tools/backend.hpp"

namespace kelvo_tools {

// KELVO_SEARCH_CACHE_DIR (empty: none), else "search-cache" in the data
// folder (KELVO_CONFIG_DIR, KELVO_DATA_DIR, ~/.kelvo); none without any, so
// never the current folder.
std::optional<std::filesystem::path> default_search_cache_dir();

class WorkspaceSearcher {
 public:
  // Without a cache folder nothing is stored or read.
  explicit WorkspaceSearcher(std::filesystem::path root,
                             std::optional<std::filesystem::path> cache_dir = default_search_cache_dir());
  // Stops a build under way and waits for its thread.
  ~WorkspaceSearcher();
  WorkspaceSearcher(const WorkspaceSearcher&) = delete;
  WorkspaceSearcher& operator=(const WorkspaceSearcher&) = delete;

  struct Result {
    std::vector<std::string> lines;
    SearchMetadata metadata;
  };
  // `request.path` is an absolute, resolved path. Blocks while another
  // search of this workspace runs. Throws kelvo_search::SearchError (an
  // invalid query, a path leaving the workspace, an unreadable walk).
  Result search(const SearchRequest& request);
  // Files changed: the index goes (a build under way is given up), and the
  // next search that wants one starts it again.
  void invalidate() noexcept;
  // Waits until no build runs; true when an index is ready. For benchmarks
  // and tests.
  bool wait_for_index();
  // On (before the first search): the searches check that each folder and
  // file they open really lies inside the root, for the workspace scope.
  void set_confined(bool on) noexcept { confined_ = on; }

 private:
  // What one build works from, taken under the lock.
  struct BuildJob {
    std::stop_token stop;
    std::uint64_t generation = 0;
    kelvo_search::SearchRequest scope;
    std::optional<std::filesystem::path> record;
    std::shared_ptr<const kelvo_search::ScanFilter> base;
    bool behind = false;
    bool record_current = false;
  };
  // Shared by the searcher, which answers from its index, and the record's
  // write, which reads it meanwhile: never copied.
  struct Built {
    std::shared_ptr<kelvo_search::StampedIndex> index;
    bool write = false;        // the record is to be written from it
    bool from_record = false;  // its lists are read from the record, which is to be checked
    // The record the build wrote as it went, which the index reads from.
    std::shared_ptr<const kelvo_search::ScanFilter> written;
  };
  // With the lock held and no build running; marks one running.
  BuildJob begin_build(std::uint64_t max_file_bytes, bool record_current);
  // Without the lock: makes the index and installs it.
  Built make_index(const BuildJob& job);
  // `keep`: the stamps stay for the record's write.
  void install(const BuildJob& job, const std::shared_ptr<kelvo_search::StampedIndex>& built, bool keep);
  // Without the lock: checks and writes the record, then marks the build done.
  void finish_build(const BuildJob& job, Built built);
  // A build in the background. `record_current`: the search before it
  // found the tree as recorded.
  void start_build(std::uint64_t max_file_bytes, bool record_current);
  // A build that the locked search waits for, on its thread; the lock is
  // released meanwhile.
  void build_for_search(std::unique_lock<std::mutex>& lock, std::uint64_t max_file_bytes);

  std::mutex mutex_;
  std::condition_variable built_;
  // Held by each search; the background build's walks give way at it.
  kelvo_search::WalkGate gate_;
  kelvo_search::WorkspaceSearcher searcher_;
  bool confined_ = false;
  std::uint64_t generation_ = 0;  // bumped by invalidate(); a build of an older one is dropped
  bool building_ = false;
  std::optional<std::filesystem::path> record_file_;  // the stored record, when there is a cache folder
  bool record_opened_ = false;
  bool record_behind_ = false;  // missing, or a scan found it behind the tree
  std::stop_source stop_;
  std::thread builder_;
};

}  // namespace kelvo_tools
