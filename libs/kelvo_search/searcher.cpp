#include "kelvo_search/searcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>

#include "kelvo_base/text.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/search_error.hpp"
#include "kelvo_search/walker.hpp"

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

// The files of the scope read on the walk's threads, each searched on the
// thread that read it and dropped: no file's bytes outlive its visit. The
// same files as collect_text_files, so the same answer as an index gives.
SearchOutcome scan_search(const fs::path& root, const SearchRequest& request, SearchEngine engine,
                          const SearchIndex* consulted, Clock::time_point started) {
  fs::path scope = scoped_path(root, request.path);
  fs::path base = path_starts_with(scope, root) ? root : scope;
  struct FileLines {
    std::string_view path;  // into `paths`
    std::vector<SearchLine> lines;
  };
  // One per worker, apart from the others' cache lines. Each compiles its
  // own query: an expression shared by threads locks its cache on every match.
  struct alignas(64) Worker {
    std::optional<CompiledQuery> query;
    std::vector<LineHit> hits;
    std::vector<FileLines> found;
    std::deque<std::string> paths;
    std::uint64_t files = 0;      // text files
    std::uint64_t unchecked = 0;  // files without a match, taken for text
  };
  std::vector<Worker> workers(walk_threads(0));
  std::atomic<bool> any_text{false};
  auto walk = [&](bool include_ignored) {
    TextVisitOptions options;
    options.max_file_bytes = request.max_file_bytes;
    options.include_ignored = include_ignored;
    options.past_listed_size = false;
    options.unchecked_content = true;
    visit_text_files(base, scope, options, [&](const TextFileVisit& file) {
      Worker& worker = workers[file.worker];
      const std::string& text = *file.content;
      // Only a file that matched, or one that decides whether the scope held
      // any text at all, is checked for being text.
      auto counted = [&] {
        if (!is_text_content(text)) return false;
        ++worker.files;
        any_text.store(true, std::memory_order_relaxed);
        return true;
      };
      if (!worker.query) worker.query.emplace(CompiledQuery::compile(request));
      worker.hits.clear();
      worker.query->matching_lines(text, worker.hits);
      if (worker.hits.empty()) {
        if (!any_text.load(std::memory_order_relaxed)) (void)counted();
        else ++worker.unchecked;
        return;
      }
      if (!counted()) return;
      FileLines lines{worker.paths.emplace_back(file.path), {}};
      fs::path path(lines.path);
      lines.lines.reserve(worker.hits.size());
      for (const LineHit& hit : worker.hits) {
        lines.lines.push_back(SearchLine{path, text.substr(hit.begin, hit.size), hit.number});
      }
      worker.found.push_back(std::move(lines));
    });
  };
  // Compiled here first, so that a bad query fails before any walk.
  (void)CompiledQuery::compile(request);
  walk(false);
  std::uint64_t files = 0;
  for (const auto& worker : workers) files += worker.files;
  // A scope that the ignore rules hide entirely is searched with them off.
  if (files == 0 && !path_starts_with(base, scope) && path_starts_with(scope, base)) walk(true);

  std::vector<FileLines*> order;
  files = 0;
  for (auto& worker : workers) {
    files += worker.files + worker.unchecked;
    for (auto& found : worker.found) order.push_back(&found);
  }
  std::sort(order.begin(), order.end(),
            [](const FileLines* a, const FileLines* b) { return walk_order_less(a->path, b->path); });
  SearchOutcome outcome;
  std::size_t total = 0;
  for (const FileLines* found : order) total += found->lines.size();
  outcome.matches.reserve(total);
  for (FileLines* found : order) std::move(found->lines.begin(), found->lines.end(), std::back_inserter(outcome.matches));
  auto& meta = outcome.metadata;
  meta.engine = engine;
  if (consulted != nullptr) {
    meta.index_build_time_ms = consulted->build_time_ms;
    meta.index_bytes = consulted->estimated_bytes;
  }
  meta.elapsed_ms = elapsed_ms(started);
  meta.candidate_files = meta.verified_files = files;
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
  std::vector<LineHit> hits;
  query.matching_lines(content, hits);
  for (const LineHit& hit : hits) out.push_back(SearchLine{path, std::string(content.substr(hit.begin, hit.size)), hit.number});
}

const SearchIndex& WorkspaceSearcher::warm(const SearchRequest& request) {
  SearchIndex built = SearchIndex::build(root_, request);
  index_ = std::move(built);
  return *index_;
}

SearchOutcome WorkspaceSearcher::search(const SearchRequest& request) {
  auto started = Clock::now();
  wants_index_ = false;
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
  if (!try_index) return scan_search(root_, request, SearchEngine::Scan, nullptr, started);
  fs::path scope = scoped_path(root_, request.path);
  // The index never holds ignored files, so it cannot answer for them.
  if (!path_starts_with(scope, root_) || scope_is_ignored(root_, scope)) {
    return scan_search(root_, request, SearchEngine::Scan, nullptr, started);
  }
  if (!index_ || !path_starts_with(scope, index_->scope)) {
    if (!build_on_demand_ && request.mode == SearchMode::Auto) {
      wants_index_ = true;
      return scan_search(root_, request, SearchEngine::Scan, nullptr, started);
    }
    warm(request);
  }
  const SearchIndex& index = *index_;
  if (path_starts_with(root_, scope) || index.has_documents_under(scope)) {
    if (auto candidates = index.candidate_file_ids(query)) {
      return indexed_search(index, request, query, *candidates, started);
    }
  }
  return scan_search(root_, request, SearchEngine::Fallback, &index, started);
}

SearchOutcome search_workspace(const fs::path& root, const SearchRequest& request) {
  WorkspaceSearcher searcher(root);
  return searcher.search(request);
}

}  // namespace kelvo_search
