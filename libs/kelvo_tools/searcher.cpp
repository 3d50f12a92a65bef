#include "kelvo_tools/searcher.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>

#include "kelvo_config/loader.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_tools {

namespace {

kelvo_search::SearchMode engine_mode(GrepSearchMode mode) {
  switch (mode) {
    case GrepSearchMode::Indexed:
      return kelvo_search::SearchMode::Indexed;
    case GrepSearchMode::Scan:
      return kelvo_search::SearchMode::Scan;
    case GrepSearchMode::Auto:
      break;
  }
  return kelvo_search::SearchMode::Auto;
}

const char* engine_name(kelvo_search::SearchEngine engine) {
  switch (engine) {
    case kelvo_search::SearchEngine::Indexed:
      return "indexed";
    case kelvo_search::SearchEngine::Fallback:
      return "fallback";
    case kelvo_search::SearchEngine::Scan:
      break;
  }
  return "scan";
}

}  // namespace

std::optional<std::filesystem::path> default_search_cache_dir() {
  if (const char* dir = std::getenv("KELVO_SEARCH_CACHE_DIR")) {
    if (*dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
  }
  for (const char* name : {"KELVO_CONFIG_DIR", "KELVO_DATA_DIR", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return kelvo_config::config_dir() / "search-cache";
  }
  return std::nullopt;
}

WorkspaceSearcher::WorkspaceSearcher(std::filesystem::path root, std::optional<std::filesystem::path> cache_dir)
    : searcher_(std::move(root)) {
  searcher_.set_build_on_demand(false);
  if (cache_dir) record_file_ = kelvo_search::scan_filter_file(*cache_dir, searcher_.root());
}

WorkspaceSearcher::~WorkspaceSearcher() {
  std::thread builder;
  {
    std::lock_guard lock(mutex_);
    stop_.request_stop();
    builder = std::move(builder_);
  }
  if (builder.joinable()) builder.join();
}

WorkspaceSearcher::BuildJob WorkspaceSearcher::begin_build(std::uint64_t max_file_bytes, bool record_current) {
  // Called with the lock held and no build running: the last builder has
  // finished its work, so joining it does not wait.
  if (builder_.joinable()) builder_.join();
  building_ = true;
  stop_ = std::stop_source();
  BuildJob job;
  job.stop = stop_.get_token();
  job.generation = generation_;
  job.scope.path = searcher_.root();
  job.scope.max_file_bytes = max_file_bytes;
  job.record = record_file_;
  // The stored record, when one was read: the build reads only the files it
  // does not vouch for, so a later process does not read the tree again.
  job.base = searcher_.scan_filter();
  job.behind = record_behind_;
  job.record_current = record_current;
  return job;
}

WorkspaceSearcher::Built WorkspaceSearcher::make_index(const BuildJob& job) {
  Built out;
  bool unchanged = false;
  bool written = false;
  std::optional<kelvo_search::StampedIndex> made;
  try {
    // A scan that just met every file as the record has it leaves
    // nothing to walk for.
    // A tree found as recorded rewrites the record only when a search found
    // it behind; otherwise the stamps for a write are not made.
    if (job.base && job.record_current) {
      made = kelvo_search::recorded_stamped_index(*job.base, searcher_.root(), job.scope, job.stop, unchanged,
                                                  job.behind);
    }
    if (!made && job.base) {
      made = kelvo_search::refresh_stamped_index(*job.base, searcher_.root(), job.scope, job.stop, unchanged,
                                                 job.behind);
    }
    if (!made && !job.base && job.record && !job.stop.stop_requested()) {
      // Built into the record a batch at a time and read from it where it
      // lies: the lists of a large tree never sit in memory.
      made = kelvo_search::build_recorded_index(searcher_.root(), job.scope, job.stop, *job.record, out.written);
      written = made.has_value();
    }
    if (!made && !job.base && !job.stop.stop_requested()) {
      made = kelvo_search::build_stamped_index(searcher_.root(), job.scope, job.stop);
    }
  } catch (const std::exception&) {
    // The scan keeps answering; the next search tries again.
  }
  if (made) out.index = std::make_shared<kelvo_search::StampedIndex>(std::move(*made));
  out.write = out.index && job.record && !written && (job.behind || !unchanged);
  // A record this build wrote needs no check.
  out.from_record = out.index && !written && out.index->index.stored != nullptr;
  if (out.index) install(job, out.index, out.write);
  return out;
}

void WorkspaceSearcher::install(const BuildJob& job, const std::shared_ptr<kelvo_search::StampedIndex>& built,
                                bool keep) {
  std::lock_guard lock(mutex_);
  if (job.generation != generation_ || job.stop.stop_requested()) return;
  // Only the record's write reads the stamps; the searcher reads the index
  // alone, so the write may go on beside the searches.
  if (!keep) std::vector<kelvo_search::StampedFile>().swap(built->files);
  searcher_.install(std::shared_ptr<const kelvo_search::SearchIndex>(built, &built->index));
  // An indexed search waiting for it goes on at once.
  built_.notify_all();
}

void WorkspaceSearcher::finish_build(const BuildJob& job, Built built) {
  // What is left (checking the record, writing it) holds up no search:
  // a quarter of the walk threads, as for a build in the background.
  kelvo_search::WalkThreadCap rest(std::max(1u, kelvo_search::walk_threads(0) / 4));
  const auto& stop = job.stop;
  // A record an earlier process found whole and that has not changed since
  // is not read through again.
  bool damaged = false;
  if (built.from_record && !stop.stop_requested() && !job.base->checked_before()) {
    if (job.base->verify(stop)) {
      job.base->mark_checked(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    } else {
      damaged = !stop.stop_requested();
    }
  }
  if (damaged) {
    // The index reads its lists from the record where a query needs
    // them: a damaged list only shows there (that search scans). The
    // tree is read again and the record replaced.
    built.index.reset();
    bool recorded = false;
    try {
      std::optional<kelvo_search::StampedIndex> rebuilt;
      if (job.record) {
        rebuilt = kelvo_search::build_recorded_index(searcher_.root(), job.scope, stop, *job.record, built.written);
        recorded = rebuilt.has_value();
      }
      if (!rebuilt && !stop.stop_requested()) rebuilt = kelvo_search::build_stamped_index(searcher_.root(), job.scope, stop);
      if (rebuilt) built.index = std::make_shared<kelvo_search::StampedIndex>(std::move(*rebuilt));
    } catch (const std::exception&) {
      // The scan keeps answering; the next build tries again.
    }
    built.write = built.index && job.record && !recorded;
    if (built.index) install(job, built.index, built.write);
  }
  // Each file's record holds what the build read of it, so even a build
  // overtaken by changes records only the truth. A tree found as recorded
  // keeps its record.
  std::shared_ptr<const kelvo_search::ScanFilter> written;
  if (built.write && !stop.stop_requested()) {
    try {
      if (kelvo_search::write_scan_filter(*job.record, *built.index, stop)) {
        written = kelvo_search::ScanFilter::open(*job.record, searcher_.root());
      }
    } catch (const std::exception&) {
      // A cache: the next build tries again.
    }
  }
  // The searcher may keep the index a long time; the stamps it never reads.
  if (built.index) std::vector<kelvo_search::StampedFile>().swap(built.index->files);
  if (!written) written = std::move(built.written);
  // What the build's batches and lists took of the heap goes back to the
  // system, not to the server's size for the rest of its life.
  ::malloc_trim(0);
  std::lock_guard lock(mutex_);
  if (written) {
    searcher_.set_scan_filter(std::move(written));
    record_behind_ = false;
  }
  building_ = false;
  built_.notify_all();
}

void WorkspaceSearcher::start_build(std::uint64_t max_file_bytes, bool record_current) {
  BuildJob job = begin_build(max_file_bytes, record_current);
  auto build = [this, job] {
    // Its walks give way while a search runs: a search started meanwhile
    // finds the machine as if no build ran, and the build loses only that time.
    kelvo_search::WalkGate::Yield yield(gate_);
    Built built;
    {
      // A quarter of the walk threads: the searches that scan meanwhile
      // keep the rest, so none waits on the build for the machine.
      kelvo_search::WalkThreadCap cap(std::max(1u, kelvo_search::walk_threads(0) / 4));
      built = make_index(job);
    }
    finish_build(job, std::move(built));
  };
  try {
    builder_ = std::thread(build);
  } catch (const std::system_error&) {
    building_ = false;  // no thread to spare: the searches scan
  }
}

void WorkspaceSearcher::build_for_search(std::unique_lock<std::mutex>& lock, std::uint64_t max_file_bytes) {
  // The search waits for this index either way: it is made on the
  // search's own thread with every walk thread, which spares starting a
  // thread and waking the search. Only the checking and writing after it
  // go to a thread of their own.
  BuildJob job = begin_build(max_file_bytes, false);
  lock.unlock();
  Built built;
  {
    kelvo_search::WalkThreadCap cap(kelvo_search::walk_threads(0));
    built = make_index(job);
  }
  const bool more = built.from_record || built.write || built.written;
  lock.lock();
  if (more) {
    try {
      builder_ = std::thread([this, job, built = std::move(built)]() mutable {
        // A rebuild after a damaged record gives way to searches too.
        kelvo_search::WalkGate::Yield yield(gate_);
        finish_build(job, std::move(built));
      });
      return;
    } catch (const std::system_error&) {
      // No thread to spare: the record is checked and written another time.
    }
  }
  building_ = false;
  built_.notify_all();
}

bool WorkspaceSearcher::wait_for_index() {
  std::unique_lock lock(mutex_);
  built_.wait(lock, [&] { return !building_; });
  return searcher_.index() != nullptr;
}

WorkspaceSearcher::Result WorkspaceSearcher::search(const SearchRequest& request) {
  kelvo_search::SearchRequest query;
  query.query = request.pattern;
  query.path = request.path;
  query.max_file_bytes = request.max_file_size;
  query.regex = request.regex;
  query.case_sensitive = request.case_sensitive;
  query.whole_word = request.word_boundary;
  query.mode = engine_mode(request.mode);
  query.confined = confined_;

  kelvo_search::SearchOutcome found;
  {
    std::unique_lock lock(mutex_);
    if (record_file_ && !record_opened_ && !searcher_.index()) {
      // Read once, by the first search that may scan.
      record_opened_ = true;
      searcher_.set_scan_filter(kelvo_search::ScanFilter::open(*record_file_, searcher_.root()));
      record_behind_ = searcher_.scan_filter() == nullptr;
    }
    if (query.mode == kelvo_search::SearchMode::Indexed && kelvo_search::search_index_enabled() && !searcher_.index() &&
        kelvo_search::path_starts_with(query.path, searcher_.root()) &&
        !kelvo_search::scope_is_ignored(searcher_.root(), query.path)) {
      // An indexed search waits for the index either way: the background
      // build makes it from the stored record where one vouches for files.
      if (!building_) build_for_search(lock, query.max_file_bytes);
      built_.wait(lock, [&] { return !building_ || searcher_.index() != nullptr; });
    }
    {
      kelvo_search::WalkGate::Hold hold(gate_);
      found = searcher_.search(query);
    }
    if (searcher_.scan_filter_outdated()) record_behind_ = true;
    if (searcher_.wants_index() && !building_) {
      start_build(query.max_file_bytes, searcher_.scan_filter_current());
    }
  }
  Result result;
  result.lines = std::move(found.lines);
  const auto& meta = found.metadata;
  result.metadata.engine = engine_name(meta.engine);
  result.metadata.stale = meta.stale;
  result.metadata.index_version = meta.index_version;
  result.metadata.candidate_files = meta.candidate_files;
  result.metadata.verified_files = meta.verified_files;
  result.metadata.elapsed_ms = meta.elapsed_ms;
  result.metadata.index_size_bytes = meta.index_bytes;
  result.metadata.index_build_ms = meta.index_build_time_ms;
  return result;
}

void WorkspaceSearcher::invalidate() noexcept {
  std::lock_guard lock(mutex_);
  ++generation_;
  stop_.request_stop();
  searcher_.invalidate();
}

}  // namespace kelvo_tools
