#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "kelvo_api/thread_title.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

using kelvo_api::transcript::AssistantMessage;
using kelvo_api::transcript::TranscriptItem;
using kelvo_api::transcript::UserMessage;

bool is_blank(const std::optional<std::string>& title) {
  return !title || kelvo_base::trim(*title).empty();
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}


std::optional<std::string> first_user_title(const std::vector<kelvo_api::thread::TurnRecord>& turns) {
  for (const auto& turn : turns) {
    for (const TranscriptItem& item : turn.items) {
      if (const auto* user = std::get_if<UserMessage>(&item)) {
        if (auto title = kelvo_api::title_from_user_text(user->text)) return title;
      }
    }
  }
  return std::nullopt;
}

ThreadMetadata derive_title(ThreadMetadata metadata, const fs::path& root, const std::string& thread_id,
                            const std::vector<kelvo_api::events::EventEnvelope>* known_events = nullptr) {
  if (!is_blank(metadata.title)) return metadata;
  try {
    std::vector<kelvo_api::events::EventEnvelope> loaded;
    if (known_events == nullptr) loaded = load_events(root, thread_id);
    const auto& events = known_events != nullptr ? *known_events : loaded;
    const auto turns = kelvo_api::thread::projection::project_turns_from_events(thread_id, events);
    if (auto title = first_user_title(turns)) metadata.title = std::move(title);
  } catch (const std::exception&) {
    // An unreadable log leaves the title as it was.
  }
  return metadata;
}

// The members of a cut-off object that survived whole: the text up to one of
// its last separating commas, closed, that parses. Nothing for an empty file.
kelvo_base::Json salvage_members(std::string_view bytes) {
  // Metadata is a few kilobytes; anything far larger is not a cut copy of it.
  constexpr std::size_t kMaxSalvagedBytes = 1 << 20;
  const std::size_t start = bytes.find('{');
  if (start == std::string_view::npos || bytes.size() > kMaxSalvagedBytes) return kelvo_base::Json::object();
  std::size_t end = bytes.size();
  // A metadata file has a few dozen members; a bounded number of tries
  // keeps a huge damaged file from costing more than its own parse.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (end == 0) break;
    end = bytes.rfind(',', end - 1);
    if (end == std::string_view::npos || end <= start) break;
    try {
      kelvo_base::Json value = kelvo_base::parse_json(std::string(bytes.substr(start, end - start)) + "}");
      if (value.is_object()) return value;
    } catch (const std::exception&) {
      // That comma ended no whole member: the one before is tried.
    }
  }
  return kelvo_base::Json::object();
}

// The metadata that the logs give, with whatever fields the damaged file
// still holds whole (the workspace, model and title above all). Times and
// the message count come from the logs, which hold every turn.
ThreadMetadata rebuild_from_logs(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                 std::string_view damaged,
                                 const std::vector<kelvo_api::events::EventEnvelope>* events) {
  ThreadMetadata inferred = infer_metadata_from_thread_dir(root, thread_id, dir, now_utc(), nullptr, events);
  const kelvo_base::Json salvaged = salvage_members(damaged);
  kelvo_base::Json merged = kelvo_base::to_json(inferred);
  for (const auto& [key, value] : salvaged.get_object()) {
    if (key == "thread_id" || key == "created_at" || key == "updated_at" || key == "message_count" ||
        value.is_null()) {
      continue;
    }
    kelvo_base::Json attempt = merged;
    attempt.get_object().insert_or_assign(key, value);
    try {
      (void)kelvo_base::from_json<ThreadMetadata>(attempt);
      merged = std::move(attempt);
    } catch (const std::exception&) {
      // A value cut or changed into another type stays the inferred one.
    }
  }
  return kelvo_base::from_json<ThreadMetadata>(merged);
}

// Writes `bytes` to a new file; false when it cannot be made whole.
bool write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Keeps the damaged bytes as "metadata.json.corrupt" (".corrupt.2" and on
// when earlier damage is kept already; a copy holding the same bytes is
// reused). The path of the copy, or nothing when none could be made.
// The `n`th name a damaged file is kept under: ".corrupt", ".corrupt.2", …
fs::path damaged_copy_name(const fs::path& path, int n) {
  fs::path copy = path;
  copy += std::string(kCorruptSuffix) + (n == 1 ? "" : "." + std::to_string(n));
  return copy;
}

std::optional<fs::path> keep_damaged_copy(const fs::path& path, std::string_view bytes) {
  for (int n = 1; n <= 9; ++n) {
    const fs::path copy = damaged_copy_name(path, n);
    if (path_queryable(copy)) {
      try {
        // Bounded by the bytes sought: an oversized file moved aside is never read.
        const std::optional<std::string> kept = kelvo_base::read_regular_file(copy, bytes.size());
        if (kept && *kept == bytes) return copy;
      } catch (const std::exception&) {
        // A copy that cannot be read is never overwritten: the next name is tried.
      }
      continue;
    }
    if (write_new_file(copy, bytes)) return copy;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The metadata of the texts last parsed. A thread's file grows
// with its turns (the usage names every turn it counted) and one turn reads
// it several times (its settings, its tool calls, each item's update, its
// usage): a text seen before is not parsed again. The value depends on the
// bytes alone, so the text is the whole key.
class ParsedMetadataCache {
 public:
  std::shared_ptr<const ThreadMetadata> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].text != text) continue;
      // Most recent first: a process works on few threads at a time.
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return entries_.front().metadata;
    }
    return nullptr;
  }
  void remember(std::string text, std::shared_ptr<const ThreadMetadata> metadata) {
    if (text.size() > kMaxTextBytes) return;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // One entry per thread: its older texts will not be read again.
      if (it->metadata->thread_id == metadata->thread_id || it->text == text) {
        entries_.erase(it);
        break;
      }
    }
    if (entries_.size() >= kMaxEntries) entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{std::move(text), std::move(metadata)});
  }
  void clear() noexcept {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxTextBytes = 4 << 20;
  struct Entry {
    std::string text;
    std::shared_ptr<const ThreadMetadata> metadata;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

ParsedMetadataCache& parsed_metadata() {
  // Never destroyed: store work on other threads may still run at exit.
  static ParsedMetadataCache* const cache = new ParsedMetadataCache;
  return *cache;
}

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// A member written alone and read again, through the codec the record
// gives it.
template <class M>
bool round_trips(const M& value, kelvo_base::Json (*writer)(const M&), M (*reader)(const kelvo_base::Json&)) {
  try {
    const kelvo_base::Json written = writer != nullptr ? writer(value) : kelvo_base::JsonCodec<M>::write(value);
    const kelvo_base::Json parsed = kelvo_base::parse_json(kelvo_base::to_json_string(written));
    return (reader != nullptr ? reader(parsed) : kelvo_base::JsonCodec<M>::read(parsed)) == value;
  } catch (const std::exception&) {
    // A member that cannot be written or read again does not round-trip.
    return false;
  }
}

template <class T>
bool record_reads_back(const T& value, const T& read_from);

// `value` against `read_from`, a value of the same member that a read gave.
template <class M>
bool member_reads_back(const M& value, const M& read_from, kelvo_base::Json (*writer)(const M&) = nullptr,
                       M (*reader)(const kelvo_base::Json&) = nullptr) {
  if (value == read_from) return true;
  if (writer != nullptr || reader != nullptr) return round_trips(value, writer, reader);
  if constexpr (std::is_same_v<M, kelvo_api::thread::TurnIdSet>) {
    // A set of ids in byte order, each once, reads back as itself while each
    // id is a text JSON keeps as it is; a long thread's usage names
    // thousands, which a round trip would write and parse whole.
    if (value.ascii()) return true;
    return std::all_of(value.begin(), value.end(),
                       [](std::string_view id) { return kelvo_base::is_valid_utf8(id); });
  } else if constexpr (IsOptional<M>::value) {
    if (value && read_from) return member_reads_back(*value, *read_from);
    return round_trips<M>(value, nullptr, nullptr);
  } else if constexpr (kelvo_base::JsonRecordType<M>) {
    return record_reads_back(value, read_from);
  } else {
    return round_trips<M>(value, nullptr, nullptr);
  }
}

template <class T>
bool record_reads_back(const T& value, const T& read_from) {
  static constexpr auto spec = json_record(kelvo_base::JsonTag<T>{});
  return spec.fields.apply([&](const auto&... f) {
    const auto one = [&](const auto& field) {
      using M = typename std::decay_t<decltype(field)>::member_type;
      const M& now = value.*(field.member);
      // Left out of the text, it reads back as the member's default.
      if (now != read_from.*(field.member) && field.left_out(now)) return now == M{};
      return member_reads_back<M>(now, read_from.*(field.member), field.writer, field.reader);
    };
    return (one(f) && ...);
  });
}

}  // namespace

kelvo_base::DateTime now_utc() { return kelvo_base::default_clock()->now(); }

bool reads_back_as_written(const ThreadMetadata& metadata, const ThreadMetadata& read_from) {
  return record_reads_back(metadata, read_from);
}

void write_metadata_file(const fs::path& path, const ThreadMetadata& metadata, const ThreadMetadata* read_from) {
  // The text straight from the record, without a tree of it between (the
  // usage names every turn it counted).
  std::string text;
  // Room for the ids a long thread's usage names (each on its own indented
  // line), so the text is not copied again and again as it grows.
  text.reserve(std::size_t{4096} + (metadata.usage ? metadata.usage->accounted_turn_ids.size() * 64 : 0));
  try {
    kelvo_base::write_json_pretty_direct(text, metadata);
  } catch (...) {
    kelvo_base::rethrow_with_context("serialize thread metadata");
  }
  // A read does not give back every value as written (the workspace is read
  // trimmed): the text is remembered with its value only when it is known to
  // read back as it, and is otherwise parsed on its first read.
  const bool remembered = read_from != nullptr && reads_back_as_written(metadata, *read_from);
  std::optional<FileIdentity> placed;
  write_atomic_text(path, "thread metadata", text, true, &placed);
  std::shared_ptr<const ThreadMetadata> value;
  if (remembered) value = std::make_shared<const ThreadMetadata>(metadata);
  // The reads that follow a write (a turn asks for its thread's metadata
  // several times) find the file this write put there.
  if (placed) {
    if (!value) {
      try {
        value = parse_metadata_strict_shared(text);
      } catch (const std::exception&) {
        // A text only the tolerant parse reads is left to the next read, which repairs it.
      }
    }
    // Kept there, the text is kept by neither: the next read takes the
    // value by the file's identity.
    if (value && remember_written_metadata(path.parent_path(), *value, *placed)) return;
  }
  if (remembered) parsed_metadata().remember(std::move(text), std::move(value));
}

std::shared_ptr<const ThreadMetadata> parse_metadata_strict_shared(std::string_view bytes) {
  if (std::shared_ptr<const ThreadMetadata> known = parsed_metadata().find(bytes)) return known;
  auto parsed = std::make_shared<const ThreadMetadata>(kelvo_base::from_json_text<ThreadMetadata>(bytes));
  parsed_metadata().remember(std::string(bytes), parsed);
  return parsed;
}

void forget_parsed_metadata() noexcept {
  parsed_metadata().clear();
  forget_known_metadata();
}

TolerantMetadata parse_metadata_tolerant(std::string_view bytes) {
  try {
    return {*parse_metadata_strict_shared(bytes), false};
  } catch (const std::exception&) {
    const std::optional<ValueSpan> span = first_json_value(bytes);
    if (span && bytes[span->begin] == '{') {
      try {
        return {kelvo_base::from_json_text<ThreadMetadata>(bytes.substr(span->begin, span->end - span->begin)), true};
      } catch (const std::exception&) {
        // The strict parse's error, rethrown below, is the one reported.
      }
    }
    throw;
  }
}

std::vector<kelvo_api::events::EventEnvelope> load_events(const fs::path& root, const std::string& thread_id,
                                                         const std::function<bool(std::string_view)>& skip) {
  return read_jsonl_records<kelvo_api::events::EventEnvelope>(
      thread_dir(root, thread_id) / kEventsFile, "event",
      [](std::string_view text) { return kelvo_api::events::read_event_envelope(text); }, skip);
}

ThreadMetadata with_derived_title(ThreadMetadata metadata, const fs::path& root) {
  const std::string thread_id = metadata.thread_id;
  if (!is_thread_dir_name(thread_id)) return metadata;
  return derive_title(std::move(metadata), root, thread_id);
}

std::string infer_workspace_for_recovered_thread(const fs::path& dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return kelvo_base::from_utf8_lossy(dir.string());
  return kelvo_base::from_utf8_lossy(cwd.string());
}

ThreadMetadata infer_metadata_from_thread_dir(const fs::path& root, const std::string& thread_id, const fs::path& dir,
                                              kelvo_base::DateTime fallback, const TranscriptItem* pending,
                                              const std::vector<kelvo_api::events::EventEnvelope>* known_events) {
  std::vector<kelvo_api::events::EventEnvelope> loaded;
  if (known_events == nullptr) {
    try {
      loaded = load_events(root, thread_id);
    } catch (const std::exception& error) {
      // Inferred from no events, the message count and times are wrong
      // until the log reads again: say so.
      warn("warning: could not read the event log of thread " + thread_id + " (" + error.what() +
           "); its metadata is inferred without it");
    }
  }
  const auto& events = known_events != nullptr ? *known_events : loaded;
  const auto turns = kelvo_api::thread::projection::project_turns_from_events(thread_id, events);

  ThreadMetadata metadata;
  metadata.thread_id = thread_id;
  metadata.created_at = events.empty() ? fallback : events.front().timestamp;
  metadata.updated_at = events.empty() ? fallback : events.back().timestamp;
  std::uint32_t count = 0;
  const auto take_item = [&](const TranscriptItem& item) {
    if (!metadata.title) {
      if (const auto* user = std::get_if<UserMessage>(&item)) metadata.title = kelvo_api::title_from_user_text(user->text);
    }
    if (counts_as_message(item)) count = saturating_increment(count);
  };
  for (const auto& turn : turns) {
    if (turn.created_at < metadata.created_at) metadata.created_at = turn.created_at;
    if (turn.completed_at && *turn.completed_at > metadata.updated_at) metadata.updated_at = *turn.completed_at;
    for (const TranscriptItem& item : turn.items) take_item(item);
  }
  if (pending != nullptr) take_item(*pending);
  metadata.message_count = count;
  metadata.workspace = infer_workspace_for_recovered_thread(dir);
  return metadata;
}

std::optional<std::uint64_t> oversized_metadata(const fs::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= kMaxMetadataBytes) return std::nullopt;
  return size;
}

void repair_metadata_file(const fs::path& path, const ThreadMetadata& metadata) noexcept {
  try {
    write_metadata_file(path, metadata);
  } catch (const std::exception& error) {
    warn("warning: could not rewrite thread metadata " + path.string() + " (" + error.what() +
         "); it is rebuilt again on the next read");
  } catch (...) {
    warn("warning: could not rewrite thread metadata " + path.string() + "; it is rebuilt again on the next read");
  }
}

namespace {

ThreadMetadata rebuild_or_throw(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                std::string_view damaged, const std::string& parse_error,
                                const std::vector<kelvo_api::events::EventEnvelope>* events) {
  try {
    return rebuild_from_logs(dir, root, thread_id, damaged, events);
  } catch (const std::exception& error) {
    throw kelvo_base::Error("thread metadata invalid for " + (dir / kMetadataFile).string() + ": " + parse_error +
                            " (and it could not be rebuilt from the thread's logs: " + error.what() + ")");
  }
}

// Writes the rebuilt file once the damaged one is kept as `copy`, and tells.
ThreadMetadata replace_kept(const fs::path& path, ThreadMetadata rebuilt, const std::string& parse_error,
                            const std::optional<fs::path>& copy) {
  if (copy) {
    repair_metadata_file(path, rebuilt);
    warn("warning: thread metadata " + path.string() + " was unreadable (" + parse_error + "); kept it as " +
         copy->string() + " and rebuilt it from the thread's logs");
  } else {
    warn("warning: thread metadata " + path.string() + " is unreadable (" + parse_error +
         "); using metadata rebuilt from the thread's logs, the file is left as it is");
  }
  return rebuilt;
}

// Moves the file at `path` to the first free ".corrupt" name, whole: copying
// it would mean reading what its size rules out. Put back when what moved
// is no longer the oversized file (another writer mended it meanwhile).
std::optional<fs::path> move_damaged_aside(const fs::path& path) {
  for (int n = 1; n <= 9; ++n) {
    const fs::path copy = damaged_copy_name(path, n);
    if (path_queryable(copy)) continue;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (oversized_metadata(copy)) return copy;
    (void)::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return std::nullopt;
  }
  return std::nullopt;
}

// A metadata file past its bound is damaged (a few kilobytes is what one
// holds), and is never read: rebuilt from the logs alone and moved aside.
std::optional<ThreadMetadata> recover_oversized_metadata(
    const fs::path& dir, const fs::path& root, const std::string& thread_id,
    const std::vector<kelvo_api::events::EventEnvelope>* events) {
  const fs::path path = dir / kMetadataFile;
  const std::optional<std::uint64_t> size = oversized_metadata(path);
  if (!size) return std::nullopt;
  const std::string why = std::to_string(*size) + " bytes, more than the " + std::to_string(kMaxMetadataBytes) +
                          " bytes thread metadata may hold";
  ThreadMetadata rebuilt = rebuild_or_throw(dir, root, thread_id, {}, why, events);
  return replace_kept(path, std::move(rebuilt), why, move_damaged_aside(path));
}

std::string read_metadata_bytes(const fs::path& path) {
  return kelvo_base::with_context("read thread metadata " + path.string(), [&] {
    return kelvo_base::read_required_regular_file(path, kMaxMetadataBytes);
  });
}

}  // namespace

ThreadMetadata recover_damaged_metadata(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                        std::string_view damaged, const std::string& parse_error,
                                        const std::vector<kelvo_api::events::EventEnvelope>* events) {
  const fs::path path = dir / kMetadataFile;
  ThreadMetadata rebuilt = rebuild_or_throw(dir, root, thread_id, damaged, parse_error, events);
  // The file is replaced only once its damaged bytes are kept elsewhere, and
  // only while it still holds them (another writer may have mended it).
  const std::optional<fs::path> copy = keep_damaged_copy(path, damaged);
  std::optional<std::string> now;
  try {
    now = read_regular_file_if_exists(path, kMaxMetadataBytes);
  } catch (const std::exception&) {
    // A file that cannot be read is left as it is, like one that went away.
  }
  if (!now) return rebuilt;  // the thread went away meanwhile: nothing to mend
  if (*now != damaged) {
    try {
      return parse_metadata_tolerant(*now).metadata;
    } catch (const std::exception&) {
      // Another writer's bytes that do not parse either are replaced below as the first ones are.
    }
  }
  return replace_kept(path, std::move(rebuilt), parse_error, copy);
}

ThreadMetadata load_or_infer_metadata(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                      const std::vector<kelvo_api::events::EventEnvelope>* events, bool* plain,
                                      bool* counted_by_file) {
  if (plain != nullptr) *plain = false;
  if (counted_by_file != nullptr) *counted_by_file = false;
  const fs::path path = dir / kMetadataFile;
  struct stat st {};
  const int query_error = ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
  if (query_error == 0) {
    // Titled, the file as this process last wrote or read it is its value
    // as it is; an untitled one takes its title from the log below.
    if (const std::shared_ptr<const ThreadMetadata> known = known_metadata(dir); known && !is_blank(known->title)) {
      if (plain != nullptr) *plain = true;
      if (counted_by_file != nullptr) *counted_by_file = true;
      return *known;
    }
    if (std::optional<ThreadMetadata> rebuilt = recover_oversized_metadata(dir, root, thread_id, events)) {
      return std::move(*rebuilt);
    }
    const std::string bytes = read_metadata_bytes(path);
    TolerantMetadata parsed;
    try {
      parsed = parse_metadata_tolerant(bytes);
    } catch (const std::exception& error) {
      return recover_damaged_metadata(dir, root, thread_id, bytes, error.what(), events);
    }
    if (plain != nullptr) *plain = !parsed.repaired && !is_blank(parsed.metadata.title);
    if (counted_by_file != nullptr) *counted_by_file = true;
    parsed.metadata = derive_title(std::move(parsed.metadata), root, thread_id, events);
    if (parsed.repaired) repair_metadata_file(path, parsed.metadata);
    return std::move(parsed.metadata);
  }
  // Only a file that is not there is inferred: a folder that cannot be
  // searched hides its logs too, and would show as an empty, untitled thread.
  if (query_error != ENOENT && query_error != ENOTDIR) {
    throw kelvo_base::Error("read thread metadata " + path.string() + ": " + os_error(query_error));
  }
  ThreadMetadata inferred = infer_metadata_from_thread_dir(root, thread_id, dir, now_utc(), nullptr, events);
  repair_metadata_file(path, inferred);
  return inferred;
}

std::optional<ThreadMetadata> load_thread_metadata_sync(const fs::path& root, const std::string& thread_id,
                                                        bool* plain, bool* counted_by_file) {
  if (plain != nullptr) *plain = false;
  if (counted_by_file != nullptr) *counted_by_file = false;
  if (!is_thread_dir_name(thread_id)) return std::nullopt;
  const fs::path dir = thread_dir(root, thread_id);
  if (!is_real_directory(dir)) return std::nullopt;
  if (!path_queryable(dir / kMetadataFile)) {
    try {
      (void)load_events(root, thread_id);
    } catch (const std::exception&) {
      // Neither metadata nor a readable log: this folder holds no thread.
      return std::nullopt;
    }
  }
  return load_or_infer_metadata(dir, root, thread_id, nullptr, plain, counted_by_file);
}

LoggedMessages messages_logged_after(const fs::path& path, kelvo_base::DateTime since) {
  LoggedMessages found;
  int error = 0;
  const int fd = open_regular_file(path, error);
  if (fd < 0) {
    if (error == ENOENT) return found;
    throw kelvo_base::Error("open event log " + path.string() + ": " + open_failure(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw kelvo_base::Error("read event log " + path.string() + ": " + os_error(errno));
  // `text` holds the log from `start` to the end of its last whole line
  // not yet looked at; it grows backwards as lines are taken off its end.
  off_t start = st.st_size;
  std::string text;
  bool torn_tail_dropped = false;
  const auto read_before = [&]() {
    // Doubling the piece keeps a long record's reads linear in its size.
    const off_t want = std::min<off_t>(start, std::max<off_t>(64 * 1024, static_cast<off_t>(text.size())));
    std::string piece(static_cast<std::size_t>(want), '\0');
    for (std::size_t got = 0; got < piece.size();) {
      const ssize_t n = ::pread(fd, piece.data() + got, piece.size() - got, start - want + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw kelvo_base::Error("read event log " + path.string() + ": " + os_error(n < 0 ? errno : EIO));
      got += static_cast<std::size_t>(n);
    }
    start -= want;
    text.insert(0, piece);
  };
  for (;;) {
    if (!torn_tail_dropped) {
      // A last line without its line feed is half a record: not counted.
      const std::size_t feed = text.rfind('\n');
      if (feed == std::string::npos) {
        if (start == 0) return found;
        read_before();
        continue;
      }
      text.resize(feed + 1);
      torn_tail_dropped = true;
    }
    if (text.empty()) {
      if (start == 0) return found;
      read_before();
      continue;
    }
    const std::size_t before = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (before == std::string::npos && start > 0) {
      read_before();
      continue;
    }
    const std::size_t begin = before == std::string::npos ? 0 : before + 1;
    const std::string_view line = std::string_view(text).substr(begin, text.size() - 1 - begin);
    const std::vector<std::string_view> values = split_json_values(kelvo_base::trim(line));
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
      if (value->empty()) continue;
      kelvo_api::events::EventEnvelope envelope;
      try {
        envelope = kelvo_api::events::read_event_envelope(*value);
      } catch (const std::exception&) {
        continue;  // a damaged record counts nothing, as a read skips it
      }
      if (envelope.timestamp <= since) return found;
      const auto* appended =
          kelvo_api::events::get_if<kelvo_api::events::EventKind::TranscriptItemAppended>(std::as_const(envelope.event));
      if (appended == nullptr || !appended->item || !counts_as_message(*appended->item)) continue;
      found.count = saturating_increment(found.count);
      if (found.last < envelope.timestamp) found.last = envelope.timestamp;
      if (envelope.turn_id &&
          std::find(found.turn_ids.begin(), found.turn_ids.end(), *envelope.turn_id) == found.turn_ids.end()) {
        found.turn_ids.push_back(*envelope.turn_id);
      }
    }
    text.resize(begin);
  }
}

bool counts_as_message(const TranscriptItem& item) {
  return std::holds_alternative<UserMessage>(item) || std::holds_alternative<AssistantMessage>(item);
}

ThreadMetadata update_metadata_for_turn_item(const fs::path& root, const std::string& thread_id,
                                             const TranscriptItem* item, kelvo_base::DateTime fallback,
                                             std::uint32_t put_off_messages) {
  ensure_thread_not_archived(root, thread_id);
  const fs::path dir = thread_dir(root, thread_id);
  if (!is_real_directory(dir)) throw kelvo_base::Error("thread " + thread_id + " does not exist");
  const fs::path path = dir / kMetadataFile;
  ThreadMetadata metadata;
  bool read = false;
  // What a strict parse of the file gave, which the write then changes.
  std::shared_ptr<const ThreadMetadata> parsed;
  if ((parsed = known_metadata(dir))) {
    // The file as this process last wrote or read it: a long thread's usage
    // names every turn it counted, read and compared again for nothing.
    metadata = *parsed;
    read = true;
    if (metadata.message_count != 0) metadata = derive_title(std::move(metadata), root, thread_id);
  } else if (path_queryable(path)) {
    // The log already holds the item being appended: a count rebuilt from it
    // includes it.
    if (std::optional<ThreadMetadata> rebuilt = recover_oversized_metadata(dir, root, thread_id, nullptr)) {
      metadata = std::move(*rebuilt);
    } else {
      const std::string bytes = read_metadata_bytes(path);
      try {
        try {
          parsed = parse_metadata_strict_shared(bytes);
          metadata = *parsed;
        } catch (const std::exception&) {
          metadata = parse_metadata_tolerant(bytes).metadata;
        }
        read = true;
      } catch (const std::exception& error) {
        metadata = recover_damaged_metadata(dir, root, thread_id, bytes, error.what(), nullptr);
      }
    }
    // With no message counted yet, no earlier prompt in the log can name the
    // thread: the appended item (below) is the first, so the log, which may
    // hold a long prompt, is not read again.
    if (!read || metadata.message_count != 0) metadata = derive_title(std::move(metadata), root, thread_id);
  } else {
    // The item is in the log already: the inferred count has it.
    metadata = infer_metadata_from_thread_dir(root, thread_id, dir, fallback, nullptr);
  }
  metadata.updated_at = now_utc();
  // A count rebuilt from the log has the items put off already.
  if (read) {
    metadata.message_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{metadata.message_count} + put_off_messages,
                                std::numeric_limits<std::uint32_t>::max()));
  }
  if (item != nullptr) {
    if (read && counts_as_message(*item)) metadata.message_count = saturating_increment(metadata.message_count);
    if (is_blank(metadata.title)) {
      if (const auto* user = std::get_if<UserMessage>(item)) metadata.title = kelvo_api::title_from_user_text(user->text);
    }
  }
  write_metadata_file(path, metadata, parsed.get());
  return metadata;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
