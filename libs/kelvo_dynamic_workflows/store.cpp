#include "kelvo_dynamic_workflows/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kelvo_base/append_whole.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_dynamic_workflows/script.hpp"

namespace kelvo_dynamic_workflows::store {

namespace {

namespace fs = std::filesystem;
using script::WorkflowRuntimeError;
using script::WorkflowRuntimeErrorKind;

constexpr const char* kCheckpoints = "checkpoints.jsonl";
constexpr const char* kAgentResults = "agent-results.jsonl";

[[noreturn]] void fail(std::string message) {
  throw WorkflowRuntimeError(WorkflowRuntimeErrorKind::Store, std::move(message));
}
[[noreturn]] void fail_os(int error) { fail(kelvo_base::os_error_message(error)); }

// The whole file, or none when it cannot be queried.
std::optional<std::string> read_whole(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_os(errno);
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail_os(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kelvo_base::is_valid_utf8(text)) fail("stream did not contain valid UTF-8");
  return text;
}

// The complete lines of a JSONL text: a last piece without its line feed is
// a write cut short and is left out.
std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <typename T>
std::vector<T> read_records(const fs::path& path, const char* what) {
  std::vector<T> records;
  std::optional<std::string> text = read_whole(path);
  if (!text) return records;
  for (std::string_view line : complete_lines(*text)) {
    if (kelvo_base::trim(line).empty()) continue;
    try {
      records.push_back(kelvo_base::from_json_text<T>(line));
    } catch (const std::exception& error) {
      fail(std::string("invalid ") + what + " record: " + error.what());
    }
  }
  return records;
}

template <typename T>
std::string record_line(const T& record, const char* what) {
  try {
    return kelvo_base::to_json_string(record) + "\n";
  } catch (const std::exception& error) {
    fail(std::string(what) + " is not serializable: " + error.what());
  }
}

// A descriptor of the log at `path`, its lock taken; closing it lets go.
// -1 when the log is not there and `create` is false.
// Writers of one log take turns (a run's agents finish in parallel, and a
// run may be resumed in another process): an unfinished line seen without
// the lock may be another appender's record still being written. A log
// rewritten whole is replaced while its writer holds the old file's lock:
// a turn taken on a file no longer at the path starts again on the new one.
int open_locked(const fs::path& path, bool create) {
  while (true) {
    // The logs hold the agents' final messages: only their owner may read them.
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC;
    const int fd = create ? kelvo_base::open_private_file(path, flags) : ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && !create) return -1;
    if (fd < 0) fail_os(errno);
    int error = 0;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    struct stat held {};
    struct stat named {};
    if (error == 0 && ::fstat(fd, &held) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      fail_os(error);
    }
    if (::stat(path.c_str(), &named) != 0) {
      error = errno;
      ::close(fd);
      if (error != ENOENT) fail_os(error);
      if (!create) return -1;
      continue;
    }
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
    ::close(fd);
  }
}

// Closes a locked log however its turn ends.
struct LockedLog {
  int fd;
  ~LockedLog() {
    if (fd >= 0) ::close(fd);
  }
};

// Not the thread store's appender: it makes the run's folder, and cuts a torn
// last line away rather than end it, since read_records refuses a bad record
// where the thread store skips one; a record lost unsynced is made again on resume.
void append_line(const fs::path& dir, const fs::path& path, const std::string& line) {
  std::error_code ec;
  kelvo_base::create_private_directories(dir, ec);
  if (ec) fail_os(ec.value());
  const int fd = open_locked(path, true);
  // A record cut short by an earlier failed write would glue onto this one;
  // cut the file back to its last complete line first.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      off_t keep = 0;
      char buffer[4096];
      for (off_t end = st.st_size; end > 0 && keep == 0;) {
        const off_t start = end > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : 0;
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(end - start), start);
        if (n <= 0) break;
        for (ssize_t i = n - 1; i >= 0; --i) {
          if (buffer[i] == '\n') {
            keep = start + i + 1;
            break;
          }
        }
        end = start;
      }
      if (::ftruncate(fd, keep) != 0) {
        const int error = errno;
        ::close(fd);
        fail_os(error);
      }
    }
  }
  const int error = kelvo_base::append_whole(fd, line);
  ::close(fd);
  if (error != 0) fail_os(error);
}

}  // namespace

fs::path WorkflowCheckpointStore::run_dir(const std::string& run_id) const {
  if (run_id.empty() || run_id == "." || run_id == ".." || run_id.find('/') != std::string::npos ||
      run_id.find('\0') != std::string::npos) {
    fail("invalid workflow run id " + kelvo_base::debug_quote(run_id) + ": it must be one plain path component");
  }
  return root_ / "dynamic-workflows" / "runs" / run_id;
}

std::vector<WorkflowCheckpoint> WorkflowCheckpointStore::read_checkpoints(const std::string& run_id) const {
  return read_records<WorkflowCheckpoint>(run_dir(run_id) / kCheckpoints, "checkpoint");
}

void WorkflowCheckpointStore::append_checkpoint(const std::string& run_id, const WorkflowCheckpoint& checkpoint) const {
  const fs::path dir = run_dir(run_id);
  append_line(dir, dir / kCheckpoints, record_line(checkpoint, "checkpoint"));
}

std::vector<WorkflowCachedAgentResult> WorkflowCheckpointStore::read_agent_results(const std::string& run_id) const {
  return read_records<WorkflowCachedAgentResult>(run_dir(run_id) / kAgentResults, "agent result");
}

std::optional<WorkflowCachedAgentResult> WorkflowCheckpointStore::find_agent_result(
    const std::string& run_id, const WorkflowAgentCacheKey& key) const {
  std::vector<WorkflowCachedAgentResult> results = read_agent_results(run_id);
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->key == key) return std::move(*it);
  }
  return std::nullopt;
}

void WorkflowCheckpointStore::append_agent_result(const std::string& run_id,
                                                  const WorkflowCachedAgentResult& result) const {
  const fs::path dir = run_dir(run_id);
  append_line(dir, dir / kAgentResults, record_line(result, "agent result"));
}

std::uint64_t WorkflowCheckpointStore::invalidate_agent_results(const std::string& run_id,
                                                                const std::string& agent_id) const {
  const fs::path path = run_dir(run_id) / kAgentResults;
  // Held from the read to the replacement: an append meanwhile would be
  // written to the file replaced, and lost.
  const LockedLog log{open_locked(path, false)};
  if (log.fd < 0) return 0;
  std::vector<WorkflowCachedAgentResult> results = read_agent_results(run_id);
  std::string kept;
  std::uint64_t removed = 0;
  for (const WorkflowCachedAgentResult& result : results) {
    if (result.key.agent_id == agent_id) {
      ++removed;
    } else {
      kept += record_line(result, "agent result");
    }
  }
  if (removed == 0) return 0;
  try {
    kelvo_base::write_file_atomic(path, kept);
  } catch (const std::exception& error) {
    fail(error.what());
  }
  return removed;
}

}  // namespace kelvo_dynamic_workflows::store
