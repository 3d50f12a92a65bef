#include "kelvo_tools/search/scan.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_search/literals.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_tools::search {

// The walker lives in kelvo_search, shared with the search index and the code index.
using kelvo_search::walk_files;
using kelvo_search::walk_files_parallel;
using kelvo_search::walk_order_less;
using kelvo_search::walk_threads;
using kelvo_search::WalkedFile;
using kelvo_search::WalkOptions;
using kelvo_search::LiteralSet;
using kelvo_search::required_literals;

namespace {

bool skipped_name(std::string_view name) {
  return name == ".git" || name == ".kelvo" || name == "target" || name == "node_modules";
}

std::string expression_of(const ScanRequest& request) {
  std::string body = request.regex ? request.pattern : RE2::QuoteMeta(request.pattern);
  if (request.word_boundary) body = "\\b(?:" + body + ")\\b";
  return body;
}

// A matching line: its number and where it lies in the file's text.
struct Hit {
  std::uint64_t number;
  std::size_t begin;
  std::size_t size;
};

// "<shown>:<number>:<line>" for each hit, one allocation each.
void emit_lines(std::string_view shown, std::string_view text, const std::vector<Hit>& hits,
                std::vector<std::string>& out) {
  char digits[24];
  for (const Hit& hit : hits) {
    int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(hit.number));
    std::string entry;
    entry.reserve(shown.size() + static_cast<std::size_t>(length) + hit.size + 2);
    entry.append(shown);
    entry += ':';
    entry.append(digits, static_cast<std::size_t>(length));
    entry += ':';
    entry.append(text.substr(hit.begin, hit.size));
    out.push_back(std::move(entry));
  }
}

std::uint64_t count_lines(std::string_view text, std::size_t from, std::size_t to) {
  return static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                                               text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
}

class Searcher {
 public:
  Searcher(const RE2& buffer_re, const RE2& line_re, bool line_by_line)
      : buffer_re_(buffer_re), line_re_(line_re), line_by_line_(line_by_line) {}

  void search(std::string_view text, std::vector<Hit>& out) const {
    if (line_by_line_ || text.find('\r') != std::string_view::npos) {
      each_line(text, out);
      return;
    }
    std::size_t line_start = 0;
    std::uint64_t line_number = 1;
    std::size_t counted_to = 0;
    while (line_start < text.size()) {
      re2::StringPiece hit;
      if (!buffer_re_.Match(re2::StringPiece(text.data(), text.size()), line_start, text.size(), RE2::UNANCHORED,
                            &hit, 1)) {
        return;
      }
      auto at = static_cast<std::size_t>(hit.data() - text.data());
      // The line holding the start of the match.
      std::size_t begin = line_start;
      if (at > line_start) {
        std::size_t lf = text.rfind('\n', at - 1);
        if (lf != std::string_view::npos && lf >= line_start) begin = lf + 1;
      }
      // Past the final line end there is no line, only the buffer's end.
      if (begin >= text.size()) return;
      line_number += count_lines(text, counted_to, begin);
      counted_to = begin;
      std::size_t end = text.find('\n', begin);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(begin, end - begin);
      // A match inside the line is the line's own match ("^", "$" and "\b"
      // read a line end as they read the end of a lone line); one that runs
      // across a line end does not count, and the line is tried alone.
      bool inside = static_cast<std::size_t>(hit.data() + hit.size() - text.data()) <= end;
      if (inside || RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_)) {
        out.push_back(Hit{line_number, begin, line.size()});
      }
      line_start = end + 1;
    }
  }

 private:
  void each_line(std::string_view text, std::vector<Hit>& out) const {
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_)) {
        out.push_back(Hit{number, start, line.size()});
      }
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  const RE2& buffer_re_;
  const RE2& line_re_;
  bool line_by_line_;
};

std::string display_of(const std::string& path, const std::string& root) {
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      (root.back() == '/' || path[root.size()] == '/')) {
    std::size_t skip = root.back() == '/' ? root.size() : root.size() + 1;
    return kelvo_base::from_utf8_lossy(std::string_view(path).substr(skip));
  }
  return kelvo_base::from_utf8_lossy(path);
}

// A growing buffer that is never cleared, so reading a file does not pay
// for zeroing memory it is about to overwrite. It starts in a slot of the
// scan's shared region (see Slots) or, without one, on the heap.
struct ReadBuffer {
  static constexpr std::size_t kInitial = 64 * 1024;
  char* data = nullptr;
  std::size_t capacity = 0;
  std::unique_ptr<char[]> owned;

  // Room for `size` bytes, keeping the first `keep`.
  void grow(std::size_t size, std::size_t keep) {
    auto fresh = std::make_unique_for_overwrite<char[]>(size);
    if (keep != 0) std::memcpy(fresh.get(), data, keep);
    owned = std::move(fresh);
    data = owned.get();
    capacity = size;
  }
};

// One mapping, made before the threads start, holding every thread's read
// buffer at its full size. Growing buffers on the threads' own heaps takes
// the process's memory-map lock for writing again and again, which stalls
// every other thread's page faults; here pages are only faulted in as
// files need them (address space is reserved, not memory).
class Slots {
 public:
  Slots(unsigned threads, std::uint64_t limit) {
    constexpr std::uint64_t kLargest = 16 << 20;  // larger limits grow past the slot on the heap
    std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t want = std::min<std::uint64_t>(limit, kLargest) + 1;
    slot_ = static_cast<std::size_t>((want + page - 1) / page * page);
    size_ = slot_ * threads;
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }
  ~Slots() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  void give(unsigned index, ReadBuffer& buffer) const {
    if (base_ == nullptr) return;
    buffer.data = base_ + slot_ * index;
    buffer.capacity = slot_;
  }

 private:
  char* base_ = nullptr;
  std::size_t slot_ = 0;
  std::size_t size_ = 0;
};

// Reads the file opened as `fd` unless it holds more than `limit` bytes;
// false when it is skipped or unreadable. Closes `fd`. Most files fit the
// buffer and cost one read, since a short read of a regular file is its
// end; only a file that fills the buffer is asked for its size.
bool read_open_file(int fd, std::uint64_t limit, ReadBuffer& buffer, std::string_view& out) {
  // Reading one byte past the limit tells a larger file.
  const std::uint64_t most = std::min<std::uint64_t>(
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1, std::numeric_limits<std::size_t>::max());
  if (buffer.capacity == 0) buffer.grow(ReadBuffer::kInitial, 0);
  auto skip = [fd] {
    ::close(fd);
    return false;
  };
  std::size_t done = 0;
  for (;;) {
    auto end = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.capacity, most));
    if (done == end) {
      // The buffer is full (done <= limit < most, so end is the capacity).
      std::uint64_t wanted = static_cast<std::uint64_t>(buffer.capacity) * 2;
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return skip();
        wanted = std::max<std::uint64_t>(wanted, static_cast<std::uint64_t>(st.st_size) + 1);
      }
      buffer.grow(static_cast<std::size_t>(std::min(wanted, most)), done);
      continue;
    }
    const std::size_t asked = end - done;
    ssize_t n = ::read(fd, buffer.data + done, asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return skip();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > limit) return skip();
    if (static_cast<std::size_t>(n) < asked) break;
  }
  ::close(fd);
  out = std::string_view(buffer.data, done);
  return true;
}

// The compiled expressions of one search. Each worker thread compiles its
// own: RE2 objects shared by many threads take a shared lock around their
// cache on every match, and that lock's cache line bounces between cores.
struct Matchers {
  RE2 line_re;
  RE2 buffer_re;  // multi-line form for whole buffers: "^" and "$" at line boundaries
  Searcher searcher;

  Matchers(const std::string& expression, const RE2::Options& options)
      : line_re(expression, options),
        buffer_re("(?m)" + expression, options),
        // Anchors that only mean "start/end of the line" when lines are
        // searched one by one, and an expression RE2 takes alone but not
        // prefixed, are searched line by line.
        searcher(buffer_re, line_re,
                 !buffer_re.ok() || expression.find("\\A") != std::string::npos ||
                     expression.find("\\z") != std::string::npos) {}
};

}  // namespace

ScanResult scan_files(const ScanRequest& request) {
  std::string expression = expression_of(request);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(request.case_sensitive);
  {
    RE2 check(expression, options);
    if (!check.ok()) throw kelvo_base::Error("invalid regular expression: " + check.error());
  }

  // Every matching line holds a required literal (one of them, for an
  // alternation), so when there are such only the lines holding one are
  // tried; a file without any costs a memchr pass per literal.
  // Case-insensitive searches leave it to RE2.
  std::vector<std::string> literals;
  if (request.case_sensitive) {
    if (request.regex) {
      literals = required_literals(request.pattern, 3, LiteralSet::kMost);
    } else if (request.pattern.size() >= 3) {
      literals.push_back(request.pattern);
    }
  }
  LiteralSet finder(std::move(literals));

  auto search_text = [&](const Matchers& matchers, std::string_view text, std::vector<Hit>& hits) {
    if (finder.empty()) {
      matchers.searcher.search(text, hits);
      return;
    }
    std::size_t pos = 0;  // always a line start
    std::size_t counted_to = 0;
    std::uint64_t line_number = 1;
    LiteralSet::Next next;
    finder.reset(next);
    for (;;) {
      std::size_t hit = finder.find(text, pos, next);
      if (hit == std::string_view::npos) return;
      std::size_t begin = pos;
      if (hit > pos) {
        if (const void* lf = ::memrchr(text.data() + pos, '\n', hit - pos)) {
          begin = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
        }
      }
      const void* lf = std::memchr(text.data() + hit, '\n', text.size() - hit);
      std::size_t end =
          lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
      std::string_view line = text.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), matchers.line_re)) {
        line_number += count_lines(text, counted_to, begin);
        counted_to = begin;
        hits.push_back(Hit{line_number, begin, line.size()});
      }
      if (end >= text.size()) return;
      pos = end + 1;
    }
  };
  // Most files hold no match: search first, and check for NUL bytes and
  // UTF-8 only in a file that matched. The answer is the same as checking
  // every file first, at a fraction of the work.
  auto keep_text = [](std::string_view text) {
    return std::memchr(text.data(), '\0', text.size()) == nullptr && kelvo_base::is_valid_utf8(text);
  };

  std::string root = request.display_root.native();
  ScanResult result;
  struct stat st {};
  if (::stat(request.start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int fd = ::open(request.start.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ReadBuffer buffer;
    std::string_view text;
    if (fd >= 0 && read_open_file(fd, request.max_file_size, buffer, text)) {
      result.candidate_files = result.verified_files = 1;
      std::vector<Hit> hits;
      Matchers matchers(expression, options);
      search_text(matchers, text, hits);
      if (!hits.empty() && keep_text(text)) {
        emit_lines(display_of(request.start.native(), root), text, hits, result.lines);
      }
    }
    return result;
  }

  struct Found {
    std::string path;
    std::vector<std::string> lines;
  };
  // One per thread, apart from the others' cache lines.
  struct alignas(64) Worker {
    std::unique_ptr<Matchers> matchers;  // made on the worker's thread at its first file
    ReadBuffer buffer;
    std::vector<Hit> hits;
    std::vector<Found> found;
    std::uint64_t candidates = 0;
  };
  unsigned threads = walk_threads(request.threads);
  std::vector<Worker> workers(threads);
  Slots slots(threads, request.max_file_size);
  for (unsigned t = 0; t < threads; ++t) slots.give(t, workers[t].buffer);
  WalkOptions walk;
  walk.skip_name = skipped_name;
  walk_files_parallel(request.start.native(), walk, threads, [&](unsigned slot, const WalkedFile& file) {
    Worker& worker = workers[slot];
    // O_NOFOLLOW: the entry was a regular file when listed, and a link put in
    // its place meanwhile is not followed; O_NONBLOCK: nor does a FIFO block.
    int fd = ::openat(file.dir_fd, file.name.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    std::string_view text;
    if (!read_open_file(fd, request.max_file_size, worker.buffer, text)) return;
    ++worker.candidates;
    worker.hits.clear();
    if (!worker.matchers) worker.matchers = std::make_unique<Matchers>(expression, options);
    search_text(*worker.matchers, text, worker.hits);
    if (worker.hits.empty() || !keep_text(text)) return;
    // The lines are made here, on the worker, while the text is at hand.
    Found found;
    found.path.assign(file.dir);
    if (found.path.back() != '/') found.path += '/';
    found.path.append(file.name);
    emit_lines(display_of(found.path, root), text, worker.hits, found.lines);
    worker.found.push_back(std::move(found));
  });

  std::vector<Found> all;
  for (auto& worker : workers) {
    result.candidate_files += worker.candidates;
    for (auto& f : worker.found) all.push_back(std::move(f));
  }
  result.verified_files = result.candidate_files;
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) { return walk_order_less(a.path, b.path); });
  std::size_t total = 0;
  for (const auto& f : all) total += f.lines.size();
  result.lines.reserve(total);
  for (auto& f : all) {
    for (auto& line : f.lines) result.lines.push_back(std::move(line));
  }
  return result;
}

}  // namespace kelvo_tools::search
