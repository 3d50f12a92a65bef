#include "kelvo_search/searcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "kelvo_base/text.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/search_error.hpp"

namespace kelvo_search {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_search_index_enabled{true};

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

void format_lines(SearchOutcome& outcome) {
  outcome.lines.reserve(outcome.matches.size());
  for (const auto& match : outcome.matches) outcome.lines.push_back(match.formatted());
}

// Re-reads an indexed file as text; a link in its place is not followed.
std::optional<std::string> read_utf8_nofollow(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!kelvo_base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

SearchOutcome scan_search(const fs::path& root, const SearchRequest& request, const CompiledQuery& query,
                          SearchEngine engine, const SearchIndex* consulted, Clock::time_point started) {
  fs::path scope = scoped_path(root, request.path);
  auto files = collect_text_files(root, scope, request.max_file_bytes);
  SearchOutcome outcome;
  for (const auto& file : files) append_matches(query, file.path, file.content, outcome.matches);
  auto& meta = outcome.metadata;
  meta.engine = engine;
  if (consulted != nullptr) {
    meta.index_build_time_ms = consulted->build_time_ms;
    meta.index_bytes = consulted->estimated_bytes;
  }
  meta.elapsed_ms = elapsed_ms(started);
  meta.candidate_files = meta.verified_files = files.size();
  format_lines(outcome);
  return outcome;
}

SearchOutcome indexed_search(const SearchIndex& index, const SearchRequest& request, const CompiledQuery& query,
                             const PostingSet& candidates, Clock::time_point started) {
  fs::path scope = scoped_path(index.root, request.path);
  SearchOutcome outcome;
  auto& meta = outcome.metadata;
  for (std::uint32_t id : candidates) {
    if (id >= index.documents.size()) {
      meta.stale = true;
      continue;
    }
    const Document& document = index.documents[id];
    fs::path full = index.root / document.path;
    if (!path_starts_with(full, scope)) continue;
    ++meta.candidate_files;
    bool stale = index.document_is_stale(id);
    auto content = read_utf8_nofollow(full);
    if (!content) {
      meta.stale = true;
      continue;
    }
    append_matches(query, document.path, *content, outcome.matches);
    ++meta.verified_files;
    if (stale) meta.stale = true;
  }
  meta.engine = SearchEngine::Indexed;
  meta.index_build_time_ms = index.build_time_ms;
  meta.index_bytes = index.estimated_bytes;
  meta.index_version = index.index_version;
  meta.elapsed_ms = elapsed_ms(started);
  format_lines(outcome);
  return outcome;
}

}  // namespace

bool search_index_enabled() noexcept { return g_search_index_enabled.load(); }
void set_search_index_enabled(bool enabled) noexcept { g_search_index_enabled.store(enabled); }

std::string SearchLine::formatted() const {
  std::string out;
  bool first = true;
  for (const auto& part : path) {
    if (part.native().empty()) continue;
    if (!first && !(out.size() == 1 && out[0] == '/')) out += '/';
    out += kelvo_base::from_utf8_lossy(part.native());
    first = false;
  }
  out += ':';
  out += std::to_string(line_number);
  out += ':';
  out += text;
  return out;
}

void append_matches(const CompiledQuery& query, const fs::path& path, std::string_view content,
                    std::vector<SearchLine>& out) {
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t lf = content.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = content.substr(start);
      start = content.size();
    } else {
      line = content.substr(start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
    }
    ++number;
    if (query.is_match(line)) out.push_back(SearchLine{path, std::string(line), number});
  }
}

const SearchIndex& WorkspaceSearcher::warm(const SearchRequest& request) {
  SearchIndex built = SearchIndex::build(root_, request);
  index_ = std::move(built);
  return *index_;
}

SearchOutcome WorkspaceSearcher::search(const SearchRequest& request) {
  auto started = Clock::now();
  CompiledQuery query = CompiledQuery::compile(request);
  bool enabled = search_index_enabled();
  bool try_index = false;
  switch (request.mode) {
    case SearchMode::Auto:
      try_index = enabled && !query.required_trigrams().empty();
      break;
    case SearchMode::Indexed:
      try_index = enabled;
      break;
    case SearchMode::Scan:
      break;
  }
  if (!try_index) return scan_search(root_, request, query, SearchEngine::Scan, nullptr, started);
  fs::path scope = scoped_path(root_, request.path);
  // The index never holds ignored files, so it cannot answer for them.
  if (!path_starts_with(scope, root_) || scope_is_ignored(root_, scope)) {
    return scan_search(root_, request, query, SearchEngine::Scan, nullptr, started);
  }
  if (!index_ || !path_starts_with(scope, index_->scope)) warm(request);
  const SearchIndex& index = *index_;
  if (path_starts_with(root_, scope) || index.has_documents_under(scope)) {
    if (auto candidates = index.candidate_file_ids(query)) {
      return indexed_search(index, request, query, *candidates, started);
    }
  }
  return scan_search(root_, request, query, SearchEngine::Fallback, &index, started);
}

SearchOutcome search_workspace(const fs::path& root, const SearchRequest& request) {
  WorkspaceSearcher searcher(root);
  return searcher.search(request);
}

}  // namespace kelvo_search
