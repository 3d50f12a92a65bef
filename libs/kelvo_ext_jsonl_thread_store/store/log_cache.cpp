#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

using kelvo_api::events::EventEnvelope;
using kelvo_api::thread::ThreadItemEvent;

// The bytes just before the parsed part, compared on every read: a log
// rewritten with other bytes of the same length or longer is seen as such.
constexpr std::size_t kTailBytes = 64;
// Logs of this many threads stay parsed; the least recently read goes first.
constexpr std::size_t kMostLogs = 16;

bool log_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view log_trim(std::string_view text) noexcept {
  while (!text.empty() && log_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && log_space(text.back())) text.remove_suffix(1);
  return text;
}

[[noreturn]] void log_fail(const std::string& context, int error) {
  kelvo_base::Error failure(os_error(error));
  throw std::move(failure.context(context));
}

// A line's scalar fields in the writer's form ("{\"event_id\":" up to
// ",\"event\":", looked for in the line's first kLinePrefix bytes), which
// load_turns_except's skip reads; empty for any other line.
std::string writer_head(std::string_view text) {
  std::string_view start = text.substr(0, kLinePrefix);
  if (!start.starts_with("{\"event_id\":")) return {};
  const std::size_t event = start.find(",\"event\":");
  if (event == std::string_view::npos) return {};
  return std::string(start.substr(0, event));
}

template <class T>
struct Record {
  T value;
  std::string head;  // events only: see writer_head
};

template <class T>
struct Log {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t parsed = 0;       // bytes through the last complete line
  std::uint64_t line_number = 0;  // lines through it
  std::string tail;               // the kTailBytes (or fewer) before `parsed`
  std::vector<Record<T>> records;
  std::uint64_t used = 0;         // when last read, for eviction
};

std::int64_t log_nanos(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool log_read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t have = 0;
  while (have < size) {
    ssize_t got = ::pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return have == size;
}

// The records of one line as read_jsonl_records takes them: one value, or
// several one after another; a complete line that does not parse is skipped
// with a warning, a torn one ends the read (false).
template <class T, class Parse>
bool parse_line(std::string_view text, std::uint64_t line_number, bool complete, const fs::path& path,
                std::string_view label, Parse& parse, std::vector<Record<T>>& out, bool with_head) {
  const auto failed = [&](const std::string& why) {
    if (!complete) return false;
    warn("warning: skipped unreadable " + std::string(label) + " record in " + path.string() + ":" +
         std::to_string(line_number) + ": " + why);
    return true;
  };
  std::string head = with_head ? writer_head(text) : std::string();
  try {
    out.push_back(Record<T>{parse(text), std::move(head)});
    return true;
  } catch (const std::exception& first_error) {
    const std::vector<std::string_view> pieces = split_json_values(text);
    if (pieces.size() < 2) return failed(first_error.what());
    for (std::string_view piece : pieces) {
      try {
        out.push_back(Record<T>{parse(piece), head});
      } catch (const std::exception& error) {
        // As read_jsonl_records: the values before the bad one stay.
        return failed(error.what());
      }
    }
    return true;
  }
}

template <class T>
class LogCache {
 public:
  // The records of the log at `path` (none for a missing one), those for
  // which `keep(record)` is false left out.
  template <class Parse, class Keep>
  std::vector<T> read(const fs::path& path, std::string_view label, Parse parse, Keep keep, bool with_head) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      logs_.erase(path.native());
      return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) log_fail("open " + std::string(label) + " log " + path.string(), errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) log_fail("read " + std::string(label) + " log " + path.string(), errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    auto found = logs_.find(path.native());
    bool fresh = found == logs_.end();
    if (!fresh) {
      Log<T>& log = found->second;
      bool same = log.device == st.st_dev && log.inode == st.st_ino && size >= log.parsed;
      if (same && size == log.parsed) same = log.mtime_ns == log_nanos(st.st_mtim);
      if (same && !log.tail.empty()) {
        std::string now;
        same = log_read_at(fd, log.parsed - log.tail.size(), log.tail.size(), now) && now == log.tail;
      }
      if (!same) {
        logs_.erase(found);
        fresh = true;
      }
    }
    if (fresh) {
      if (logs_.size() >= kMostLogs) evict();
      found = logs_.emplace(path.native(), Log<T>{}).first;
      found->second.device = st.st_dev;
      found->second.inode = st.st_ino;
    }
    Log<T>& log = found->second;
    log.used = ++clock_;
    log.mtime_ns = log_nanos(st.st_mtim);

    // The bytes appended since the last read; complete lines join the cache,
    // a torn last one is read for this answer only.
    std::vector<Record<T>> torn;
    bool drop = false;
    if (size > log.parsed) {
      std::string bytes;
      if (!log_read_at(fd, log.parsed, static_cast<std::size_t>(size - log.parsed), bytes)) {
        // Shorter than its size a moment ago: read again from nothing next time.
        logs_.erase(found);
        log_fail("read " + std::string(label) + " log " + path.string(), errno == 0 ? EIO : errno);
      }
      const std::uint64_t base = log.parsed;
      std::size_t start = 0;
      while (start < bytes.size()) {
        const std::size_t newline = bytes.find('\n', start);
        const bool complete = newline != std::string::npos;
        const std::size_t end = complete ? newline : bytes.size();
        const std::string_view text = log_trim(std::string_view(bytes).substr(start, end - start));
        if (!complete) {
          if (!text.empty()) (void)parse_line<T>(text, log.line_number + 1, false, path, label, parse, torn, with_head);
          break;
        }
        ++log.line_number;
        if (!text.empty()) (void)parse_line<T>(text, log.line_number, true, path, label, parse, log.records, with_head);
        start = newline + 1;
        log.parsed = base + start;
      }
      if (log.parsed != base) {
        const std::size_t keep_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kTailBytes, log.parsed));
        if (log.parsed - base >= keep_bytes) {
          log.tail = bytes.substr(static_cast<std::size_t>(log.parsed - base) - keep_bytes, keep_bytes);
        } else if (!log_read_at(fd, log.parsed - keep_bytes, keep_bytes, log.tail)) {
          drop = true;  // cannot be checked next time: read whole again
        }
      }
    }
    std::vector<T> out;
    out.reserve(log.records.size() + torn.size());
    for (const auto& record : log.records) {
      if (keep(record)) out.push_back(record.value);
    }
    for (const auto& record : torn) {
      if (keep(record)) out.push_back(record.value);
    }
    if (drop) logs_.erase(found);
    return out;
  }

  void clear() noexcept {
    std::lock_guard lock(mutex_);
    logs_.clear();
  }

 private:
  void evict() {
    auto oldest = logs_.begin();
    for (auto it = logs_.begin(); it != logs_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    logs_.erase(oldest);
  }

  std::mutex mutex_;
  std::map<std::string, Log<T>> logs_;
  std::uint64_t clock_ = 0;
};

LogCache<EventEnvelope>& event_logs() {
  static LogCache<EventEnvelope> cache;
  return cache;
}

LogCache<ThreadItemEvent>& item_logs() {
  static LogCache<ThreadItemEvent> cache;
  return cache;
}

}  // namespace

std::vector<EventEnvelope> cached_events(const fs::path& path, std::string_view except_turn_marker) {
  auto parse = [](std::string_view text) { return kelvo_api::events::read_event_envelope(text); };
  auto keep = [except_turn_marker](const Record<EventEnvelope>& record) {
    return except_turn_marker.empty() || record.head.empty() || !record.head.ends_with(except_turn_marker);
  };
  return event_logs().read(path, "event", parse, keep, true);
}

std::vector<ThreadItemEvent> cached_item_events(const fs::path& path) {
  auto parse = [](std::string_view text) { return kelvo_base::from_json_text<ThreadItemEvent>(text); };
  auto keep = [](const Record<ThreadItemEvent>&) { return true; };
  return item_logs().read(path, "item event", parse, keep, false);
}

void forget_cached_logs() noexcept {
  event_logs().clear();
  item_logs().clear();
}

}  // namespace kelvo_ext_jsonl_thread_store::store
