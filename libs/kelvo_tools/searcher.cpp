#include "kelvo_tools/searcher.hpp"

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

WorkspaceSearcher::WorkspaceSearcher(std::filesystem::path root) : searcher_(std::move(root)) {
  searcher_.set_build_on_demand(false);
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

void WorkspaceSearcher::start_build(std::uint64_t max_file_bytes) {
  // Called with the lock held and no build running: the last builder has
  // finished its work, so joining it does not wait.
  if (builder_.joinable()) builder_.join();
  building_ = true;
  stop_ = std::stop_source();
  std::stop_token stop = stop_.get_token();
  std::uint64_t generation = generation_;
  kelvo_search::SearchRequest scope;
  scope.path = searcher_.root();
  scope.max_file_bytes = max_file_bytes;
  auto build = [this, stop, generation, scope] {
    std::optional<kelvo_search::SearchIndex> index;
    try {
      index = kelvo_search::SearchIndex::build(searcher_.root(), scope, stop);
    } catch (const std::exception&) {
      // The scan keeps answering; the next search tries again.
    }
    std::lock_guard lock(mutex_);
    if (index && generation == generation_ && !stop.stop_requested()) searcher_.install(std::move(*index));
    building_ = false;
    built_.notify_all();
  };
  try {
    builder_ = std::thread(build);
  } catch (const std::system_error&) {
    building_ = false;  // no thread to spare: the searches scan
  }
}

bool WorkspaceSearcher::wait_for_index() {
  std::unique_lock lock(mutex_);
  built_.wait(lock, [&] { return !building_; });
  return searcher_.index().has_value();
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

  kelvo_search::SearchOutcome found;
  {
    std::lock_guard lock(mutex_);
    found = searcher_.search(query);
    if (searcher_.wants_index() && !building_) start_build(query.max_file_bytes);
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
