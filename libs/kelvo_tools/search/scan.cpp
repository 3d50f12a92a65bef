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
#include "kelvo_search/walker.hpp"

namespace kelvo_tools::search {

// The walker lives in kelvo_search, shared with the search index and the code index.
using kelvo_search::walk_files;
using kelvo_search::walk_files_parallel;
using kelvo_search::walk_order_less;
using kelvo_search::walk_threads;
using kelvo_search::WalkedFile;
using kelvo_search::WalkOptions;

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

// Past a "[...]" class that starts at `at`; npos when it does not close.
std::size_t skip_class(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t close = p.find(":]", i + 2);
      if (close == std::string_view::npos) return close;
      i = close + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The longest run of plain characters that every match of the RE2 pattern
// must hold, or "" when none can be read off safely. Groups, classes and
// optional pieces only end runs; top-level alternation, inline flags and
// \Q...\E give up. Dropping characters is always safe (the run is then only
// shorter), so anything not understood ends the run.
std::string required_literal(std::string_view p) {
  std::string best;
  std::string run;
  std::size_t last = std::string::npos;  // where the run's last character starts
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last = std::string::npos;
  };
  auto drop_last = [&] {
    if (last != std::string::npos) run.resize(last);
    end_run();
  };
  auto append = [&](char c) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) last = run.size();
    run += c;
  };
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'Q') return {};
    if (depth > 0) {
      if (c == '\\') {
        i += 2;
      } else if (c == '[') {
        i = skip_class(p, i);
        if (i == std::string_view::npos) return {};
      } else {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '|':
        return {};
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?' && !(i + 2 < p.size() && (p[i + 2] == ':' || p[i + 2] == 'P'))) {
          return {};  // flags such as (?i) change what follows
        }
        end_run();
        depth = 1;
        ++i;
        break;
      case ')':
        return {};
      case '[':
        end_run();
        i = skip_class(p, i);
        if (i == std::string_view::npos) return {};
        break;
      case '*':
      case '?':
        drop_last();
        ++i;
        break;
      case '{': {
        drop_last();
        std::size_t close = p.find('}', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
        break;
      }
      case '+':
      case '.':
      case '^':
      case '$':
        end_run();
        ++i;
        break;
      case '\\': {
        if (i + 1 >= p.size()) return {};
        char e = p[i + 1];
        if (!std::isalnum(static_cast<unsigned char>(e)) && static_cast<unsigned char>(e) < 0x80) {
          append(e);  // an escaped punctuation character stands for itself
          i += 2;
          break;
        }
        end_run();
        i += 2;
        if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
          std::size_t close = p.find('}', i);
          i = close == std::string_view::npos ? p.size() : close + 1;
        } else if (e == 'p' || e == 'P') {
          ++i;
        } else if (e == 'x') {
          i += 2;
        } else if (e >= '0' && e <= '7') {
          for (int k = 0; k < 2 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++k) ++i;
        }
        break;
      }
      default:
        append(c);
        ++i;
        break;
    }
  }
  end_run();
  return best;
}

// The texts of which every match holds at least one: one per branch of a
// top-level alternation ("TODO|FIXME" gives both), each the branch's
// required literal. Empty when some branch has none of `least` bytes or
// more, or when there are too many branches to look for.
std::vector<std::string> required_literals(std::string_view p, std::size_t least, std::size_t most_branches) {
  std::vector<std::string_view> branches;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') return {};
      i += 2;
    } else if (c == '[') {
      i = skip_class(p, i);
      if (i == std::string_view::npos) return {};
    } else {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == '|' && depth == 0) {
        branches.push_back(p.substr(start, i - start));
        start = i + 1;
      }
      ++i;
    }
  }
  branches.push_back(p.substr(start));
  if (branches.size() > most_branches) return {};
  std::vector<std::string> literals;
  for (std::string_view branch : branches) {
    std::string literal = required_literal(branch);
    if (literal.size() < least) return {};
    literals.push_back(std::move(literal));
  }
  return literals;
}

// How rare a byte is in source text: the literal is looked for by its
// rarest byte, so that memchr stops as seldom as possible. ASCII bytes by
// falling frequency, as counted over C++ headers and Python sources; bytes
// not listed (non-ASCII among them) are rarer than any listed.
int byte_rarity(unsigned char c) {
  static constexpr std::string_view kCommonFirst =
      " eta_nsrio\npl,cdmuf)(yT1:h0SAgE2/O.b'C*3NIxLR5Pv4-9;6><78=k\"#wMDBGUFX{}&\\V[]\t+HzqKY`W|j@Q!Z%J?~$^";
  std::size_t at = kCommonFirst.find(static_cast<char>(c));
  return at == std::string_view::npos ? 1000 : static_cast<int>(at);
}

// Finds a literal by memchr on its rarest byte and a compare around it.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal) : literal_(std::move(literal)) {
    for (std::size_t k = 0; k < literal_.size(); ++k) {
      auto rarity = [&](std::size_t at) { return byte_rarity(static_cast<unsigned char>(literal_[at])); };
      if (rarity(k) > rarity(rare_)) rare_ = k;
    }
  }
  bool empty() const noexcept { return literal_.empty(); }

  // The first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    const std::size_t n = literal_.size();
    if (text.size() < n || from > text.size() - n) return std::string_view::npos;
    const char* base = text.data();
    const char* at = base + from + rare_;
    const char* stop = base + (text.size() - n) + rare_ + 1;  // one past the last place the rare byte can be
    const char rare = literal_[rare_];
    while (at < stop) {
      const void* hit = std::memchr(at, rare, static_cast<std::size_t>(stop - at));
      if (hit == nullptr) return std::string_view::npos;
      const char* start = static_cast<const char*>(hit) - rare_;
      // The two ends first: most false hits fail there without a call.
      if (start[0] == literal_[0] && start[n - 1] == literal_[n - 1] && std::memcmp(start, literal_.data(), n) == 0) {
        return static_cast<std::size_t>(start - base);
      }
      at = static_cast<const char*>(hit) + 1;
    }
    return std::string_view::npos;
  }

 private:
  std::string literal_;
  std::size_t rare_ = 0;
};

// Several literals at once: the earliest occurrence of any. Each literal's
// next occurrence is remembered in `next` (one slot per literal, reset per
// text), so every literal is scanned for once per text.
class LiteralSet {
 public:
  static constexpr std::size_t kMost = 8;

  explicit LiteralSet(std::vector<std::string> literals) {
    for (auto& literal : literals) finders_.emplace_back(std::move(literal));
  }
  bool empty() const noexcept { return finders_.empty(); }

  using Next = std::array<std::size_t, kMost>;
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max() - 1;
  void reset(Next& next) const { next.fill(kUnknown); }

  std::size_t find(std::string_view text, std::size_t from, Next& next) const {
    std::size_t best = std::string_view::npos;
    for (std::size_t k = 0; k < finders_.size(); ++k) {
      if (next[k] == kUnknown || (next[k] != std::string_view::npos && next[k] < from)) {
        next[k] = finders_[k].find(text, from);
      }
      best = std::min(best, next[k]);
    }
    return best;
  }

 private:
  std::vector<LiteralFinder> finders_;
};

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
