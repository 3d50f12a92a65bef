// The file layer of the thread store: thread ids as folder names, the folders
// of a thread root, whole JSON files written through a rename, and the
// append-only JSONL logs (one compact JSON value and a line feed per record).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/regular_file.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;

// "No such file or directory (os error 2)".
std::string os_error(int error);

// Throws "invalid saved thread id" unless `thread_id` is a single plain path
// component (not empty, ".", "..", no "/", "\" or NUL). Runs before any path
// is built from an id.
void check_path_component(std::string_view thread_id);
bool is_path_component(std::string_view thread_id) noexcept;

// The folder beside the threads where the tool discovery keeps its state:
// never a thread, whatever it holds.
inline constexpr std::string_view kReservedDirectory = "discovery-state";
// A plain path component that is not the reserved folder.
bool is_thread_dir_name(std::string_view thread_id) noexcept;

// Throws "reserved thread directory" for the reserved folder.
fs::path thread_dir(const fs::path& root, std::string_view thread_id);
// "archived_threads" beside the root.
fs::path archived_threads_root(const fs::path& root);
fs::path archived_thread_dir(const fs::path& root, std::string_view thread_id);

// Throws "thread <id> has been archived" when the archived folder exists.
void ensure_thread_not_archived(const fs::path& root, const std::string& thread_id);

// What tells one file from another at the same path: the store writes a
// new file and renames it into place (a new inode and change time), and an
// edit in place changes the size or the times (the change time whatever
// the editor puts back).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of a regular file at `path` (not followed); nothing for
// anything else or when it cannot be queried.
std::optional<FileIdentity> regular_file_identity(const fs::path& path) noexcept;
// The same from one lstat; `missing` tells whether nothing is at the path.
std::optional<FileIdentity> regular_file_identity(const fs::path& path, bool& missing) noexcept;

// Whether the path can be queried (lstat succeeds).
bool path_queryable(const fs::path& path) noexcept;
bool is_real_directory(const fs::path& path) noexcept;

// Pretty JSON to a temporary "." + name + "." + uuid + ".tmp" file in the
// same folder, renamed over `path`. Missing folders are created 0700; a new
// file gets 0600 and a replaced one keeps its mode, whatever the umask.
// Temporary files that killed writers left in the folder long ago are
// removed.
void write_atomic_json(const fs::path& path, std::string_view label, const kelvo_base::Json& value);
// The same, for a text that is already the file's JSON. With
// `sweep_folder` false the folder's old temporaries are left to the caller,
// which sweeps them off the writer's path. With `placed`, it is set to the
// identity the written file has at `path` once it is there, and left empty
// when another writer replaced it first.
void write_atomic_text(const fs::path& path, std::string_view label, std::string_view text,
                       bool sweep_folder = true, std::optional<FileIdentity>* placed = nullptr);

// Appends `record_json` (compact, no line feed) and a line feed to the log in
// one write; a new log is created 0600. The log's folder must exist: an
// append never creates a thread.
// A log whose last line was torn by a crash gets its line feed first, so the
// torn text never joins the new record. `sync` asks for fdatasync.
// Appenders of one log take turns through a lock on it, in this process and
// in others.
// The log stays open between appends (a few logs at a time): each append
// checks that the file at `path` is still the one held, and opens it anew
// when it is not (replaced, removed, moved away with its folder), after
// `before_open` (which may throw to refuse the append).
void append_jsonl_line(const fs::path& path, std::string_view label, std::string_view record_json, bool sync,
                       const std::function<void()>& before_open = {});
// The same without the sync, for a caller that makes the record durable
// later, off this thread: yields a descriptor of the log written to, which
// sync_appended_log then syncs and closes.
int append_jsonl_line_unsynced(const fs::path& path, std::string_view label, std::string_view record_json,
                               const std::function<void()>& before_open = {});
// fdatasync of what append_jsonl_line_unsynced wrote to `path`, failing as
// a synced append does; `fd` is closed either way.
void sync_appended_log(int fd, const fs::path& path, std::string_view label);
// The same for several records, in order, in one write under one turn of the
// lock: whole lines only, never one record without the others before it.
void append_jsonl_lines(const fs::path& path, std::string_view label, std::span<std::string_view> records_json,
                        bool sync, const std::function<void()>& before_open = {});
// The same for records whose texts begin {"seq":N (item events), in order,
// in one write under one turn of the lock: when a record's N is not above
// the number before it (for the first, the log's last record's, which
// another process may have appended meanwhile), it is stored as the number
// after that, and its text changed to match. Yields the numbers stored, one
// per record.
std::vector<std::uint64_t> append_numbered_jsonl_lines(const fs::path& path, std::string_view label,
                                                       std::vector<std::string>& records_json, bool sync,
                                                       const std::function<void()>& before_open = {});

// Writes a record's compact text into `out` (empty on entry), handing
// `spill` the text made so far whenever it has grown past a piece.
using RecordWriter = std::function<void(std::string& out, const kelvo_base::detail::JsonSpill& spill)>;
// Appends the one record `write` makes, as append_jsonl_line does (with
// `numbered`, as append_numbered_jsonl_lines does, yielding its number). A
// long record is written as it is made, under the log's lock from its first
// piece on, so that its whole text is never held; a short one is made whole
// first. When the writer or a write fails the log is cut back to its size
// before the record; the writer's failure gets `serialize_context`. `out`
// is the writer's buffer.
std::optional<std::uint64_t> append_jsonl_record(const fs::path& path, std::string_view label,
                                                 std::string_view serialize_context, std::string& out,
                                                 const RecordWriter& write, bool numbered, bool sync,
                                                 const std::function<void()>& before_open = {});

// Let go of the logs held open in the thread folder `dir` (one archived or
// deleted) and of the file made ahead for it, or of all of them.
void forget_held_logs(const fs::path& dir);
void forget_held_logs();

// The extent of the first JSON value at the start of `text` (after leading
// JSON white space): its start and one past its end, or nothing when `text`
// holds no complete value there. Only structure is checked; the parser
// checks the rest.
struct ValueSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<ValueSpan> first_json_value(std::string_view text) noexcept;

// The JSON texts of a line that holds several values one after another;
// stops at the first piece that is not a complete value (that rest is
// returned as the last piece, so that its parse reports the fault).
std::vector<std::string_view> split_json_values(std::string_view text);

// Opens the file at `path` for reading (links followed) without ever
// waiting: a FIFO is opened without a writer (O_NONBLOCK, cleared once open)
// and anything that is not a regular file is refused once open, so a FIFO,
// device or folder named like a store file can neither hang a read nor feed
// it without end. Gives the descriptor, or -1 with `error` set to the errno,
// or to kNotRegularFile.
inline constexpr int kNotRegularFile = kelvo_base::kNotRegularFile;
int open_regular_file(const fs::path& path, int& error) noexcept;
// What such a failure says: os_error(error), or "not a regular file".
std::string open_failure(int error);
// The whole of the regular file at `path`, or nothing when nothing is there;
// anything else there fails "failed to read \"<path>\": not a regular file"
// (kelvo_base/regular_file.hpp), a file of more than `max_bytes` fails
// naming its size, other failures as kelvo_base::read_file's.
std::optional<std::string> read_regular_file_if_exists(
    const fs::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Reads a JSONL log line by line through a fixed buffer. For each non-blank
// line calls `on_line(text, line_number, complete)` with the text trimmed of
// ASCII white space; `complete` is false for a last line without a line
// feed. Returning false stops the read. A missing or unqueryable file reads
// as empty. Throws "open <label> log <path>" / "read <label> log <path>".
// With `skip`, a line for which `skip(start)` is true is passed over without
// being kept whole: `start` is the line's first kLinePrefix bytes (all of a
// shorter line).
inline constexpr std::size_t kLinePrefix = 1024;
void for_each_jsonl_line(const fs::path& path, std::string_view label,
                         const std::function<bool(std::string_view, std::uint64_t, bool)>& on_line,
                         const std::function<bool(std::string_view)>& skip = {});

// Prints one warning line on standard error (the store's failures that have
// no caller to report to).
void warn(std::string_view message);

// While one lives on a thread, warn() on that thread adds its lines to
// `into` instead of printing them: a read made ahead of its place holds
// them for that place.
class HoldWarnings {
 public:
  explicit HoldWarnings(std::vector<std::string>& into) noexcept;
  ~HoldWarnings();
  HoldWarnings(const HoldWarnings&) = delete;
  HoldWarnings& operator=(const HoldWarnings&) = delete;

 private:
  std::vector<std::string>* previous_;
};

// The records of a log, parsed by `parse` (which throws on a bad value). A
// line may hold several values. A torn last line that does not parse ends the
// read; an unreadable complete line is skipped with a warning, so one bad
// line never makes a whole thread unreadable.
// Lines that `skip` refuses (see for_each_jsonl_line) are passed over unread.
template <class T, class Parse>
std::vector<T> read_jsonl_records(const fs::path& path, std::string_view label, Parse parse,
                                  const std::function<bool(std::string_view)>& skip = {}) {
  std::vector<T> records;
  for_each_jsonl_line(path, label, [&](std::string_view text, std::uint64_t line_number, bool complete) {
    const auto fail = [&](const std::string& why) {
      if (!complete) return false;
      warn("warning: skipped unreadable " + std::string(label) + " record in " + path.string() + ":" +
           std::to_string(line_number) + ": " + why);
      return true;
    };
    try {
      records.push_back(parse(text));
      return true;
    } catch (const std::exception& first_error) {
      const std::vector<std::string_view> pieces = split_json_values(text);
      if (pieces.size() < 2) return fail(first_error.what());
      for (std::string_view piece : pieces) {
        try {
          records.push_back(parse(piece));
        } catch (const std::exception& error) {
          return fail(error.what());
        }
      }
      return true;
    }
  }, skip);
  return records;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
