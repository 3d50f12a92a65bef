#include "kelvo_search/searcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>

#include "kelvo_base/opened_location.hpp"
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

// The files of the scope read on the walk's threads, each searched on the
// thread that read it and dropped: no file's bytes outlive its visit. The
// same files as collect_text_files, so the same answer as an index gives.
// With a stored record of the root (`filter`), files it vouches for that
// cannot match are passed over unread; `outdated` then tells whether it was
// found behind the tree.
SearchOutcome scan_search(const fs::path& root, const SearchRequest& request, SearchEngine engine,
                          const SearchIndex* consulted, Clock::time_point started,
                          const ScanFilter* filter = nullptr, bool* outdated = nullptr, bool* current = nullptr) {
  fs::path scope = scoped_path(root, request.path);
  fs::path base = path_starts_with(scope, root) ? root : scope;
  struct FileLines {
    std::string_view path;  // into `paths`
    std::vector<SearchLine> lines;
  };
  // Compiled here first, so that a bad query fails before any walk.
  const CompiledQuery shared_query = CompiledQuery::compile(request);
  // One per worker, apart from the others' cache lines. Each compiles its
  // own query (an expression shared by threads locks its cache on every
  // match), unless a plain text filters the texts: then the expression sees
  // only the few lines holding it, and the workers share the query above
  // instead of all compiling at the walk's start, each compile's many
  // allocations waiting on the others'.
  struct alignas(64) Worker {
    std::optional<CompiledQuery> query;
    std::vector<LineHit> hits;
    std::vector<FileLines> found;
    std::deque<std::string> paths;
    std::uint64_t files = 0;      // text files
    std::uint64_t unchecked = 0;  // files without a match, taken for text
    std::uint64_t vouched = 0;    // files found as the stored record has them
  };
  std::vector<Worker> workers(walk_threads(0));
  std::atomic<bool> any_text{false};
  std::optional<ScanFilter::Candidates> candidates;
  if (filter != nullptr && base == root) candidates = filter->candidates(request, shared_query);
  std::atomic<bool> changed_files{false};
  auto walk = [&](bool include_ignored) {
    TextVisitOptions options;
    options.max_file_bytes = request.max_file_bytes;
    options.include_ignored = include_ignored;
    options.past_listed_size = false;
    options.unchecked_content = true;
    options.view_only = true;
    options.own_descriptors = true;
    if (request.confined) options.confine = root.native();
    if (candidates) {
      options.pass_over = [&](unsigned slot, std::string_view path, const struct stat& status) {
        Worker& worker = workers[slot];
        bool changed = false;
        ScanFilter::Verdict verdict = filter->check(path, status, *candidates, changed);
        if (changed) {
          changed_files.store(true, std::memory_order_relaxed);
        } else {
          ++worker.vouched;
        }
        switch (verdict) {
          case ScanFilter::Verdict::Read:
            return false;
          case ScanFilter::Verdict::PassText:
            // Counted as a read text file without a match would be.
            if (!any_text.load(std::memory_order_relaxed)) {
              ++worker.files;
              any_text.store(true, std::memory_order_relaxed);
            } else {
              ++worker.unchecked;
            }
            return true;
          case ScanFilter::Verdict::PassOther:
            ++worker.unchecked;
            return true;
        }
        return false;
      };
    }
    visit_text_files(base, scope, options, [&](const TextFileVisit& file) {
      Worker& worker = workers[file.worker];
      const std::string_view text = file.text;
      // Only a file that matched, or one that decides whether the scope held
      // any text at all, is checked for being text.
      auto counted = [&] {
        if (!is_text_content(text)) return false;
        ++worker.files;
        any_text.store(true, std::memory_order_relaxed);
        return true;
      };
      const CompiledQuery* matcher = &shared_query;
      if (!shared_query.filters_by_literal()) {
        if (!worker.query) worker.query.emplace(CompiledQuery::compile(request));
        matcher = &*worker.query;
      }
      worker.hits.clear();
      matcher->matching_lines(text, worker.hits);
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
        lines.lines.push_back(SearchLine{path, std::string(text.substr(hit.begin, hit.size)), hit.number});
      }
      worker.found.push_back(std::move(lines));
    });
  };
  walk(false);
  std::uint64_t files = 0;
  for (const auto& worker : workers) files += worker.files;
  // A scope that the ignore rules hide entirely is searched with them off.
  bool rewalked = false;
  if (files == 0 && !path_starts_with(base, scope) && path_starts_with(scope, base)) {
    walk(true);
    rewalked = true;
  }
  if (candidates && outdated != nullptr) {
    // A recorded file not met by a walk of the whole root is gone (or now
    // ignored, or over the size limit).
    std::uint64_t vouched = 0;
    for (const auto& worker : workers) vouched += worker.vouched;
    bool whole_root = path_starts_with(root, scope) && !rewalked;
    *outdated = changed_files.load() || (whole_root && vouched != filter->file_count());
    if (current != nullptr) *current = whole_root && !*outdated && vouched == filter->file_count();
  }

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

// An indexed file read again for its lines into `out` (a buffer the caller
// reuses from file to file); false when it is no longer a regular file (a
// link in its place is not followed) or not UTF-8. `stale` tells whether
// its size or time moved since it was indexed. A file that grew past
// `max_bytes` since is not read (a search never loads more of one file than
// a scan would), and counts as stale.
// With `confine`, a file whose folder was swapped for a link out of it since
// is not read either.
bool read_candidate(const char* path, const Document& document, std::uint64_t max_bytes, const std::string* confine,
                    bool& stale, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (confine != nullptr) {
    std::optional<fs::path> where = kelvo_base::opened_location(fd);
    if (where && !kelvo_base::lies_within(*where, *confine)) return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::optional<std::uint64_t> modified;
  if (st.st_mtim.tv_sec >= 0) {
    modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  stale = static_cast<std::uint64_t>(st.st_size) != document.size || modified != document.modified_ms;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    stale = true;
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have > max_bytes) {
      stale = true;
      return false;
    }
  }
  out.resize(have);
  return kelvo_base::is_valid_utf8(out);
}

// The candidates' files are read and matched on several threads when there
// are many; the lines come in candidate order either way.
SearchOutcome indexed_search(const SearchIndex& index, const SearchRequest& request, const CompiledQuery& query,
                             const PostingSet& candidates, Clock::time_point started) {
  fs::path scope = scoped_path(index.root, request.path);
  SearchOutcome outcome;
  auto& meta = outcome.metadata;
  std::vector<std::uint32_t> ids;
  ids.reserve(candidates.size());
  // Every document lies under the root: a scope of the root (or above it)
  // holds them all.
  const bool whole_index = path_starts_with(index.root, scope);
  for (std::uint32_t id : candidates) {
    if (id >= index.documents.size()) {
      meta.stale = true;
      continue;
    }
    if (!whole_index && !path_starts_with(index.root / index.documents[id].path, scope)) continue;
    ids.push_back(id);
  }
  meta.candidate_files = ids.size();
  struct Verified {
    bool read = false;
    bool stale = false;
    std::vector<SearchLine> lines;
  };
  std::vector<Verified> verified(ids.size());
  std::atomic<std::size_t> next{0};
  // The file's path and bytes go to buffers each thread reuses: a search
  // runs on threads that share the process's few allocator arenas.
  std::string root_prefix = index.root.native();
  if (!root_prefix.empty() && root_prefix.back() != '/') root_prefix += '/';
  const std::string* confine = request.confined ? &index.root.native() : nullptr;
  auto verify = [&](const CompiledQuery& matcher) {
    std::string path = root_prefix;
    std::string content;
    for (std::size_t at = next++; at < ids.size(); at = next++) {
      const Document& document = index.documents[ids[at]];
      Verified& slot = verified[at];
      path.resize(root_prefix.size());
      path += document.path;
      if (!read_candidate(path.c_str(), document, request.max_file_bytes, confine, slot.stale, content)) continue;
      slot.read = true;
      append_matches(matcher, document.path, content, slot.lines);
    }
  };
  // Each thread compiles its own query: an expression shared by threads
  // locks its cache on every match. The threads are those the walks leave
  // waiting: none is started for a search.
  constexpr std::size_t kFilesPerThread = 32;
  auto threads = static_cast<unsigned>(std::min<std::size_t>(walk_threads(0), ids.size() / kFilesPerThread + 1));
  run_parts(threads, [&](unsigned part) {
    try {
      if (part == 0) {
        verify(query);
      } else {
        CompiledQuery own = CompiledQuery::compile(request);
        verify(own);
      }
    } catch (...) {
      next = ids.size();  // the other parts stop at their next file
      throw;
    }
  });
  std::size_t total = 0;
  for (const auto& slot : verified) total += slot.lines.size();
  outcome.matches.reserve(total);
  for (auto& slot : verified) {
    if (!slot.read || slot.stale) meta.stale = true;
    if (!slot.read) continue;
    ++meta.verified_files;
    std::move(slot.lines.begin(), slot.lines.end(), std::back_inserter(outcome.matches));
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

void append_matches(const CompiledQuery& query, std::string_view path, std::string_view content,
                    std::vector<SearchLine>& out) {
  std::vector<LineHit> hits;
  query.matching_lines(content, hits);
  if (hits.empty()) return;
  const fs::path file(path);
  for (const LineHit& hit : hits) out.push_back(SearchLine{file, std::string(content.substr(hit.begin, hit.size)), hit.number});
}

const SearchIndex& WorkspaceSearcher::warm(const SearchRequest& request) {
  index_ = std::make_shared<const SearchIndex>(SearchIndex::build(root_, request));
  return *index_;
}

SearchOutcome WorkspaceSearcher::search(const SearchRequest& request) {
  const bool dropped = drop_damaged_record();
  SearchOutcome outcome = search_once(request);
  // The record changed under this search: what it gave may be wrong, so the
  // search is made again without it, and the owner writes it anew.
  const bool again = drop_damaged_record();
  if (again) outcome = search_once(request);
  if (dropped || again) filter_outdated_ = true;
  return outcome;
}

bool WorkspaceSearcher::drop_damaged_record() noexcept {
  bool dropped = false;
  if (filter_ && filter_->damaged()) {
    filter_.reset();
    dropped = true;
  }
  if (index_ && index_->stored && index_->stored->record && index_->stored->record->damaged()) {
    index_.reset();
    dropped = true;
  }
  return dropped;
}

SearchOutcome WorkspaceSearcher::search_once(const SearchRequest& request) {
  auto started = Clock::now();
  wants_index_ = false;
  filter_outdated_ = false;
  filter_current_ = false;
  CompiledQuery query = CompiledQuery::compile(request);
  auto scan = [&](SearchEngine engine, const SearchIndex* consulted) {
    if (!filter_) return scan_search(root_, request, engine, consulted, started);
    bool outdated = false;
    bool current = false;
    SearchOutcome outcome =
        scan_search(root_, request, engine, consulted, started, filter_.get(), &outdated, &current);
    filter_outdated_ = outdated;
    filter_current_ = current;
    return outcome;
  };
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
  if (!try_index) return scan(SearchEngine::Scan, nullptr);
  fs::path scope = scoped_path(root_, request.path);
  // The index never holds ignored files, so it cannot answer for them.
  if (!path_starts_with(scope, root_) || scope_is_ignored(root_, scope)) {
    return scan(SearchEngine::Scan, nullptr);
  }
  if (!index_ || !path_starts_with(scope, index_->scope)) {
    if (!build_on_demand_ && request.mode == SearchMode::Auto) {
      wants_index_ = true;
      return scan(SearchEngine::Scan, nullptr);
    }
    warm(request);
  }
  const SearchIndex& index = *index_;
  if (path_starts_with(root_, scope) || index.has_documents_under(scope)) {
    if (auto candidates = index.candidate_file_ids(query)) {
      return indexed_search(index, request, query, *candidates, started);
    }
  }
  return scan(SearchEngine::Fallback, &index);
}

SearchOutcome search_workspace(const fs::path& root, const SearchRequest& request) {
  WorkspaceSearcher searcher(root);
  return searcher.search(request);
}

}  // namespace kelvo_search
