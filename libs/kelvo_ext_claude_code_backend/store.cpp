/*
 * Keeps each thread's record, turn log and owner lock as files in one folder, and turns them into
 * the backend's snapshot, summary and history types. Records pass through Json both ways: save
 * writes one by way of replace_file, and read parses it and checks its id against the file name,
 * which list relies on for each thread it finds. Turns go to a separate log that save_turn appends
 * to and history folds back into one entry per id. The reading and writing methods don't take the
 * lock themselves, so a session must hold the handle from lock while it writes.
 */
#include "kelvo_ext_claude_code_backend/store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <system_error>

#include "kelvo_base/append_whole.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_claude_code_backend::store {

using kelvo_base::Error;
using kelvo_base::Json;
namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument so that callers can save errno before other calls change
// it. ENOENT on Linux gives "No such file or directory (os error 2)".
std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The reference points into value, so value must outlive it. A key that is present but null counts
// as found here and is then refused by the type check of the caller.
const Json& required(const Json& value, std::string_view key) {
  const Json* found = value.find(key);
  if (found == nullptr) throw Error("missing field `" + std::string(key) + "`");
  return *found;
}

std::string string_key(const Json& value, std::string_view key) {
  const Json& found = required(value, key);
  if (!found.is_string()) throw Error("invalid type for `" + std::string(key) + "`, expected a string");
  return found.get_string();
}

std::int64_t int_key(const Json& value, std::string_view key) {
  const std::optional<std::int64_t> number = required(value, key).as_i64();
  if (!number) throw Error("invalid type for `" + std::string(key) + "`, expected an integer");
  return *number;
}

bool bool_key(const Json& value, std::string_view key) {
  const Json& found = required(value, key);
  if (!found.is_bool()) throw Error("invalid type for `" + std::string(key) + "`, expected a boolean");
  return found.get_bool();
}

// The suffix is appended as text, so a two-part one such as ".turns.jsonl" stays whole.
fs::path file_of(const fs::path& root, const std::string& id, const char* suffix) { return root / (id + suffix); }

}  // namespace

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The path is taken as it stands, without looking whether the transcript exists. Since
// record_from_json calls this too, a malformed session id makes the whole thread record
// unreadable.
NativeSession native_session_from_json(const Json& value) {
  if (!value.is_object()) throw Error("a Claude Code session is not an object");
  NativeSession native{string_key(value, "session_id"), string_key(value, "transcript_path")};
  if (!kelvo_base::is_uuid(native.session_id)) throw Error("session_id is not a UUID");
  return native;
}

Record Record::make(fs::path cwd, std::string model) {
  Record record;
  record.id = kelvo_base::new_uuid_v4();
  record.cwd = std::move(cwd);
  record.model = std::move(model);
  // One clock reading serves both fields, so a new record has equal times.
  record.created_at = record.updated_at = now_seconds();
  return record;
}

be::BackendThreadSnapshot Record::snapshot() const {
  be::BackendThreadSnapshot snapshot;
  snapshot.preview = preview;
  // A folder name on Linux can hold bytes that are not UTF-8, so it is converted for display; cwd
  // itself keeps the exact path.
  snapshot.workspace = kelvo_base::from_utf8_lossy(cwd.string());
  // An unset effort is shown as "auto", while the stored record leaves the key out. The two forms
  // must not be mixed when a snapshot is compared with a record.
  snapshot.reasoning = effort ? *effort : std::string("auto");
  snapshot.created_at = created_at;
  snapshot.updated_at = updated_at;
  return snapshot;
}

Json record_to_json(const Record& record) {
  Json out{{"id", record.id}, {"cwd", record.cwd.string()}, {"model", record.model}};
  auto& object = out.get_object();
  if (record.effort) object.push_back_new("effort", *record.effort);
  object.push_back_new("preview", record.preview);
  object.push_back_new("created_at", record.created_at);
  object.push_back_new("updated_at", record.updated_at);
  object.push_back_new("archived", record.archived);
  if (record.native) {
    object.push_back_new("native", Json{{"session_id", record.native->session_id},
                                        {"transcript_path", record.native->transcript_path.string()}});
  } else {
    // A missing session is written as an explicit null, unlike effort, which is omitted.
    // record_from_json accepts both forms for both keys.
    object.push_back_new("native", nullptr);
  }
  return out;
}

// Only effort and native may be absent or null; every other key must be there with the right type.
// The id is taken as any string here, and Store::read does the check against the file name.
Record record_from_json(const Json& value) {
  if (!value.is_object()) throw Error("a Claude Code thread record is not an object");
  Record record;
  record.id = string_key(value, "id");
  record.cwd = string_key(value, "cwd");
  record.model = string_key(value, "model");
  if (const Json* effort = value.find("effort"); effort && !effort->is_null()) {
    if (!effort->is_string()) throw Error("invalid type for `effort`, expected a string");
    record.effort = effort->get_string();
  }
  record.preview = string_key(value, "preview");
  record.created_at = int_key(value, "created_at");
  record.updated_at = int_key(value, "updated_at");
  record.archived = bool_key(value, "archived");
  if (const Json* native = value.find("native"); native && !native->is_null()) {
    record.native = native_session_from_json(*native);
  }
  return record;
}

Json read_json_value(const fs::path& path) {
  kelvo_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("open " + path.string() + ": " + os_text(errno));
  std::string data;
  char buffer[8192];
  // The second bound in the read size makes the data stop at exactly kMaxJsonFile bytes, so an
  // oversized file can't fill memory. A read cut short by a signal is retried, and zero bytes
  // means the end of the file.
  while (data.size() < kMaxJsonFile) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, kMaxJsonFile - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("read " + path.string() + ": " + os_text(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return kelvo_base::parse_json(data);
}

void replace_file(const fs::path& path, const std::string& data, bool sync) {
  // The temporary file sits beside the target because rename can't cross file systems. mkostemp
  // overwrites the X characters in pattern with the real name, which the later unlink and rename
  // then use.
  std::string pattern = (path.parent_path() / ".tmpXXXXXX").string();
  kelvo_base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) throw Error("create a temporary file in " + path.parent_path().string() + ": " + os_text(errno));
  // Every call throws, so no step after a failed one runs and the old file at path stays
  // untouched. The error number is passed by value because unlink may change errno.
  const auto fail = [&](const std::string& what, int err) {
    ::unlink(pattern.c_str());
    throw Error(what + " " + path.string() + ": " + os_text(err));
  };
  std::string_view rest(data);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    // write may take only part of the data, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be synced before the rename; otherwise a crash could leave the final name
  // pointing at a file whose contents never reached the disk.
  if (sync && ::fsync(fd.get()) != 0) fail("sync", errno);
  // Closing can report a late write error, so it too comes before the rename.
  if (int err = fd.close()) fail("write", err);
  if (::rename(pattern.c_str(), path.c_str()) != 0) fail("replace", errno);
}

kelvo_base::UniqueFd Store::lock(const std::string& id) const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw Error("create " + root_.string() + ": " + ec.message());
  const fs::path path = file_of(root_, id, ".lock");
  // Close-on-exec matters for more than tidiness: a flock lasts as long as any copy of the
  // descriptor is open, so a child program that inherited it would keep the thread locked after
  // its owner had gone.
  kelvo_base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw Error("open " + path.string() + ": " + os_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    throw Error("cannot take ownership of Claude Code thread " + id + ": " + os_text(err));
  }
  return fd;
}

Record Store::read(const std::string& id) const {
  Record record;
  try {
    record = record_from_json(read_json_value(file_of(root_, id, ".json")));
  } catch (Error& e) {
    throw std::move(e.context("open Claude Code thread " + id));
  } catch (const std::exception& e) {
    Error error(e.what());
    throw std::move(error.context("open Claude Code thread " + id));
  }
  // Catches a record copied or renamed to another thread's file; without this, a later save would
  // write to the file of the id inside it.
  if (record.id != id) throw Error("Claude Code thread record ID mismatch");
  return record;
}

void Store::save(const Record& record) const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw Error("create " + root_.string() + ": " + ec.message());
  replace_file(file_of(root_, record.id, ".json"), kelvo_base::to_json_string(record_to_json(record)), true);
}

// The record goes first, so list stops showing the thread even when a later removal fails. Errors
// are dropped, and a file that isn't there is no error.
void Store::forget(const std::string& id) const {
  for (const char* suffix : {".json", ".turns.jsonl", ".lock"}) {
    std::error_code ec;
    fs::remove(file_of(root_, id, suffix), ec);
  }
}

std::vector<be::BackendThreadSummary> Store::list(std::optional<std::size_t> limit) const {
  std::vector<Record> records;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) throw Error("list " + root_.string() + ": " + ec.message());
  // A failed increment turns the iterator into the end one and leaves the loop, so the check after
  // the loop is what reports it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("list " + root_.string() + ": " + ec.message());
    const fs::path& path = it->path();
    // This passes over locks and turn logs, whose extensions are ".lock" and ".jsonl". The UUID
    // test below then drops unrelated JSON files.
    if (path.extension() != ".json") continue;
    const std::string stem = kelvo_base::from_utf8_lossy(path.stem().string());
    if (!kelvo_base::is_uuid(stem)) continue;
    // One damaged record must not hide every other thread.
    try {
      records.push_back(read(stem));
    } catch (const Error& e) {
      std::fprintf(stderr, "warning: skipping Claude Code thread %s: %s\n", stem.c_str(), e.format_chain().c_str());
    }
  }
  if (ec) throw Error("list " + root_.string() + ": " + ec.message());
  std::erase_if(records, [](const Record& r) { return r.archived; });
  // Times are whole seconds, so ties are likely; the stable sort leaves tied threads in the order
  // the folder gave them.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.updated_at > b.updated_at; });
  // The cut comes after archived threads are dropped and the rest sorted, so a limit of 5 gives
  // the five newest open threads. Every record is still read, whatever the limit.
  if (limit && records.size() > *limit) records.resize(*limit);
  std::vector<be::BackendThreadSummary> out;
  for (const Record& record : records) {
    be::BackendThreadSnapshot snapshot = record.snapshot();
    be::BackendThreadSummary summary;
    summary.thread_id = record.id;
    summary.model = record.model;
    summary.preview = std::move(snapshot.preview);
    summary.workspace = std::move(snapshot.workspace);
    summary.reasoning = std::move(snapshot.reasoning);
    summary.created_at = snapshot.created_at;
    summary.updated_at = snapshot.updated_at;
    out.push_back(std::move(summary));
  }
  return out;
}

std::vector<be::BackendHistoryTurn> Store::history(const std::string& id) const {
  const fs::path path = file_of(root_, id, ".turns.jsonl");
  kelvo_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    throw Error("open " + path.string() + ": " + os_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error("read " + path.string() + ": " + os_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only the tail of a long log is read. A file of 8388708 bytes starts at offset 100, and turns
  // logged wholly before that are left out.
  const std::uint64_t start = size > kMaxHistoryRead ? size - kMaxHistoryRead : 0;
  std::string data;
  data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size - start, kMaxHistoryRead)));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("read " + path.string() + ": " + os_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have become shorter since fstat, so the unread end of the buffer is cut off.
  data.resize(got);
  std::string_view text(data);
  if (start > 0) {
    // Only whole lines: the one cut by the starting point (or beginning
    // exactly there) is skipped.
    const std::size_t newline = text.find('\n');
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  std::vector<be::BackendHistoryTurn> turns;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    be::BackendHistoryTurn turn;
    try {
      turn = kelvo_base::from_json_text<be::BackendHistoryTurn>(line);
    } catch (const std::exception&) {
      // an unreadable history line is skipped; the others still load
      continue;
    }
    // A turn whose last copy says it was running has no recorded end, so it is shown as
    // interrupted. If a finished copy follows, that copy replaces it below.
    if (turn.status == "inProgress") turn.status = "interrupted";
    // A later copy takes the place of the first one, so turns stay in the order they began: lines
    // A, B, A give the second A, then B.
    auto same = std::find_if(turns.begin(), turns.end(), [&](const auto& t) { return t.id == turn.id; });
    if (same != turns.end()) {
      *same = std::move(turn);
    } else {
      turns.push_back(std::move(turn));
    }
  }
  return turns;
}

// Not the thread store's appender: the thread's .lock (Store::lock) makes its
// session the log's only writer, so there is no lock per append here, and
// the size seen at open is where this record begins.
void Store::save_turn(const std::string& id, const be::BackendHistoryTurn& turn) const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw Error("create " + root_.string() + ": " + ec.message());
  const fs::path path = file_of(root_, id, ".turns.jsonl");
  // The history holds the conversation: only its owner may read it.
  kelvo_base::UniqueFd fd(kelvo_base::open_private_file(path, O_RDWR | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) throw Error("open " + path.string() + ": " + os_text(errno));
  // A torn last line (a crash mid-write) is ended first, or this record
  // would be glued to it and lost with it; a failed write is cut away.
  if (const int err =
          kelvo_base::append_whole(fd.get(), kelvo_base::to_json_string(turn) + "\n", kelvo_base::AppendLead::EndTornLine)) {
    throw Error("write " + path.string() + ": " + os_text(err));
  }
  // Synced before returning, so a turn reported as saved survives a crash of the system.
  if (::fdatasync(fd.get()) != 0) throw Error("sync " + path.string() + ": " + os_text(errno));
  if (int err = fd.close()) throw Error("write " + path.string() + ": " + os_text(err));
}

}  // namespace kelvo_ext_claude_code_backend::store
