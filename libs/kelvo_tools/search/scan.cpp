#include "kelvo_tools/search/scan.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/search/walker.hpp"

namespace kelvo_tools::search {

namespace fs = std::filesystem;

namespace {

// Files the walk hands over at once, and that a worker takes at once.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kTake = 8;

bool skipped_name(std::string_view name) {
  return name == ".git" || name == ".kelvo" || name == "target" || name == "node_modules";
}

std::string expression_of(const ScanRequest& request) {
  std::string body = request.regex ? request.pattern : RE2::QuoteMeta(request.pattern);
  if (request.word_boundary) body = "\\b(?:" + body + ")\\b";
  return body;
}

// Reads a whole regular file unless it is larger than `limit`; false when it
// is skipped or unreadable.
bool read_limited(const std::string& path, std::uint64_t limit, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);  // a file that shrank meanwhile is searched as read
  return true;
}

class Searcher {
 public:
  Searcher(const RE2& buffer_re, const RE2& line_re, bool line_by_line)
      : buffer_re_(buffer_re), line_re_(line_re), line_by_line_(line_by_line) {}

  void search(const std::string& shown, std::string_view text, std::vector<std::string>& out) const {
    if (line_by_line_ || text.find('\r') != std::string_view::npos) {
      each_line(shown, text, out);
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
      line_number += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                           text.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
      counted_to = begin;
      std::size_t end = text.find('\n', begin);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(begin, end - begin);
      // A match that runs across a line end does not count for the line.
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_)) emit(shown, line_number, line, out);
      line_start = end + 1;
    }
  }

 private:
  void each_line(const std::string& shown, std::string_view text, std::vector<std::string>& out) const {
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_re_)) emit(shown, number, line, out);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  static void emit(const std::string& shown, std::uint64_t number, std::string_view line,
                   std::vector<std::string>& out) {
    std::string entry;
    entry.reserve(shown.size() + line.size() + 24);
    entry += shown;
    entry += ':';
    entry += std::to_string(number);
    entry += ':';
    entry.append(line);
    out.push_back(std::move(entry));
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

}  // namespace

ScanResult scan_files(const ScanRequest& request) {
  std::string expression = expression_of(request);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(request.case_sensitive);
  RE2 line_re(expression, options);
  if (!line_re.ok()) throw kelvo_base::Error("invalid regular expression: " + line_re.error());
  // Multi-line form for whole buffers: "^" and "$" at line boundaries.
  RE2 buffer_re("(?m)" + expression, options);
  // Anchors that only mean "start/end of the line" when lines are searched
  // one by one, and an expression RE2 takes alone but not prefixed.
  bool line_by_line = !buffer_re.ok() || expression.find("\\A") != std::string::npos ||
                      expression.find("\\z") != std::string::npos;

  Searcher searcher(buffer_re, line_re, line_by_line);
  std::string root = request.display_root.native();
  struct Found {
    std::size_t index;
    std::vector<std::string> lines;
  };
  auto search_one = [&](const std::string& path, std::string& buffer, std::vector<std::string>& lines) {
    if (!read_limited(path, request.max_file_size, buffer)) return false;
    std::string_view text(buffer);
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return true;
    // Most files hold no match: search first, and validate UTF-8 and build the shown name only for a file
    // that matched. The lines are the same as validating every file first, at a fraction of the work.
    std::vector<std::string> matched;
    searcher.search(std::string(), text, matched);
    if (matched.empty() || !kelvo_base::is_valid_utf8(text)) return true;
    const std::string shown = display_of(path, root);
    for (std::string& line : matched) lines.push_back(shown + line);
    return true;
  };

  ScanResult result;
  struct stat st {};
  if (::stat(request.start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string buffer;
    if (search_one(request.start.native(), buffer, result.lines)) result.candidate_files = result.verified_files = 1;
    return result;
  }

  // The walk feeds the workers as it goes, so searching starts with the
  // first file instead of after the last.
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<std::string> files;
  std::size_t next = 0;
  bool done = false;
  unsigned threads = request.threads != 0 ? request.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<Found>> found(threads);
  std::vector<std::uint64_t> candidates(threads, 0);
  auto work = [&](unsigned slot) {
    std::string buffer;
    for (;;) {
      std::size_t first;
      std::vector<std::string> taken;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return next < files.size() || done; });
        if (next >= files.size()) return;
        first = next;
        std::size_t stop = std::min(files.size(), next + kTake);
        for (; next < stop; ++next) taken.push_back(files[next]);
      }
      for (std::size_t k = 0; k < taken.size(); ++k) {
        std::vector<std::string> lines;
        if (!search_one(taken[k], buffer, lines)) continue;
        ++candidates[slot];
        if (!lines.empty()) found[slot].push_back(Found{first + k, std::move(lines)});
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ready.notify_all();
    for (auto& thread : pool) thread.join();
  };
  try {
    WalkOptions walk;
    walk.skip_name = skipped_name;
    std::vector<std::string> batch;
    auto publish = [&] {
      {
        std::lock_guard lock(mutex);
        for (auto& path : batch) files.push_back(std::move(path));
      }
      batch.clear();
      ready.notify_all();
    };
    walk_files(request.start.native(), walk, [&](const std::string& path) {
      batch.push_back(path);
      if (batch.size() == kBatch) publish();
    });
    publish();
  } catch (...) {
    finish();
    throw;
  }
  finish();

  std::vector<Found> all;
  for (unsigned t = 0; t < threads; ++t) {
    result.candidate_files += candidates[t];
    for (auto& f : found[t]) all.push_back(std::move(f));
  }
  result.verified_files = result.candidate_files;
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) { return a.index < b.index; });
  for (auto& f : all) {
    for (auto& line : f.lines) result.lines.push_back(std::move(line));
  }
  return result;
}

}  // namespace kelvo_tools::search
