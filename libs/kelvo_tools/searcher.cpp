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
  searcher_.invalidate();
}

}  // namespace kelvo_tools
