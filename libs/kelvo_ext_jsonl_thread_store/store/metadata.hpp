// Reading, repairing and inferring a thread's metadata.json, and keeping it
// current while a turn appends transcript items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;
using kelvo_api::thread::ThreadMetadata;

inline constexpr std::string_view kMetadataFile = "metadata.json";
inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kItemEventsFile = "item_events.jsonl";
inline constexpr std::string_view kExtensionStateFile = "extension_state.jsonl";
// Appended to the name of a damaged metadata.json kept beside its thread.
inline constexpr std::string_view kCorruptSuffix = ".corrupt";
// What a thread's metadata file may hold: it is a few kilobytes, growing a
// little with each turn, so one past this is damaged or something else in
// its place, rebuilt from the logs rather than read whole.
inline constexpr std::size_t kMaxMetadataBytes = std::size_t{16} << 20;

// The current UTC time, from the process clock (replaceable in tests).
kelvo_base::DateTime now_utc();

// With `read_from`, the metadata is the value a parse of the file's text gave,
// changed: where each change is known to read back as it is, the next read
// of the written text takes `metadata` without parsing it.
void write_metadata_file(const fs::path& path, const ThreadMetadata& metadata,
                         const ThreadMetadata* read_from = nullptr);
// Kept by the store's metadata reads: `metadata`, what a parse of the text
// gives, written to `dir`'s metadata file, which now has `identity`. The
// next read that finds the file so takes it without reading. Untitled
// metadata is kept only while the thread has no event log to title it.
// True when kept.
bool remember_written_metadata(const fs::path& dir, const ThreadMetadata& metadata,
                               const FileIdentity& identity) noexcept;
// What this process last read or wrote as `dir`'s metadata file, while the
// file is still that one (one lstat; another writer's rename puts a new
// inode there): the value a strict parse of the file gives. Nothing
// otherwise, or for a file past `max_bytes` (past kMaxMetadataBytes a load
// rebuilds it).
std::shared_ptr<const ThreadMetadata> known_metadata(const fs::path& dir,
                                                     std::size_t max_bytes = kMaxMetadataBytes) noexcept;
// Whether the text written for `metadata` reads back as `metadata`, where
// `read_from` is a value a read gave (and so reads back as itself): members
// equal to its own need no look, the others are written and read alone.
bool reads_back_as_written(const ThreadMetadata& metadata, const ThreadMetadata& read_from);

struct TolerantMetadata {
  ThreadMetadata metadata;
  bool repaired = false;  // stray bytes followed the object
};
// Strict first; then the first object with whatever follows it ignored
// (repaired); otherwise the strict parse's error.
TolerantMetadata parse_metadata_tolerant(std::string_view bytes);
// The strict parse alone, shared: the texts last parsed are kept
// with their metadata, so a text seen before costs a comparison, not a parse.
std::shared_ptr<const ThreadMetadata> parse_metadata_strict_shared(std::string_view bytes);
// Forgets those texts and the metadata the store's reads keep (for tests
// that check what a parse gives).
void forget_parsed_metadata() noexcept;
// Forgets the metadata the store's reads keep.
void forget_known_metadata() noexcept;


// The event log of a thread (unreadable complete lines skipped with a warning).
// With `skip`, the lines it refuses are passed over unread (for_each_jsonl_line).
std::vector<kelvo_api::events::EventEnvelope> load_events(const fs::path& root, const std::string& thread_id,
                                                         const std::function<bool(std::string_view)>& skip = {});

// The title of the first user message when the title is blank.
ThreadMetadata with_derived_title(ThreadMetadata metadata, const fs::path& root);

std::string infer_workspace_for_recovered_thread(const fs::path& dir);

ThreadMetadata infer_metadata_from_thread_dir(const fs::path& root, const std::string& thread_id, const fs::path& dir,
                                              kelvo_base::DateTime fallback,
                                              const kelvo_api::transcript::TranscriptItem* pending,
                                              const std::vector<kelvo_api::events::EventEnvelope>* events = nullptr);

// The metadata of a thread folder: parsed (and repaired when needed), or
// inferred from the logs and written when the file is missing. A file that
// no parse reads (emptied or cut by a power loss) is kept as
// "metadata.json.corrupt" and the metadata rebuilt from the logs, with the
// fields of the damaged file that survived whole.
// `events`, when given, is the thread's event log already read (a load of
// the whole thread reads it once). `plain`, when given, is set when the
// result is the file's own text, parsed as it is, titled, and left
// unchanged: a value that depends on the file's bytes alone.
// `counted_by_file`, when given, is set when the message count is the file's
// (not one counted from the log).
ThreadMetadata load_or_infer_metadata(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                      const std::vector<kelvo_api::events::EventEnvelope>* events = nullptr,
                                      bool* plain = nullptr, bool* counted_by_file = nullptr);

// That rebuild, for a file whose `damaged` bytes failed to parse with
// `parse_error`. Throws, naming the file, only when the logs cannot give
// metadata either.
ThreadMetadata recover_damaged_metadata(const fs::path& dir, const fs::path& root, const std::string& thread_id,
                                        std::string_view damaged, const std::string& parse_error,
                                        const std::vector<kelvo_api::events::EventEnvelope>* events);

// load_thread_metadata of the store, blocking: nothing when the thread folder
// cannot be queried, or when it has no metadata file and its event log
// cannot be read.
// `plain` and `counted_by_file` as for load_or_infer_metadata.
std::optional<ThreadMetadata> load_thread_metadata_sync(const fs::path& root, const std::string& thread_id,
                                                        bool* plain = nullptr, bool* counted_by_file = nullptr);

// The size of the regular file at `path` when it is past kMaxMetadataBytes:
// a damaged metadata file, which the loads above rebuild without reading.
std::optional<std::uint64_t> oversized_metadata(const fs::path& path) noexcept;

// A repair write; its failures are dropped.
void repair_metadata_file(const fs::path& path, const ThreadMetadata& metadata) noexcept;

// True for the items the message count counts (user and assistant messages).
bool counts_as_message(const kelvo_api::transcript::TranscriptItem& item);

// The messages (counted items) that the event log at `path` holds with a
// time after `since`: how many, the last one's time and the turns they
// belong to. Records are logged in time order, so the log is read from its
// end back to its last record at or before `since`; a record that does not
// parse is passed over, a missing log holds none. A metadata write sets the
// file's updated_at after the record it counts is logged, so these are the
// messages its count lacks (or a running turn has yet to count).
struct LoggedMessages {
  std::uint32_t count = 0;
  kelvo_base::DateTime last;
  std::vector<std::string> turn_ids;
};
LoggedMessages messages_logged_after(const fs::path& path, kelvo_base::DateTime since);

// Forgets the metadata writes this process put off, as a process that ended
// before making them would (for tests).
void forget_unwritten_metadata() noexcept;

// Inside an index transaction: advances updated_at, the message count and the
// title for one appended transcript item (none: updated_at alone) and the
// `put_off_messages` counted items whose write waited, and writes the file.
// Never recreates a thread folder that a removal took away.
ThreadMetadata update_metadata_for_turn_item(const fs::path& root, const std::string& thread_id,
                                             const kelvo_api::transcript::TranscriptItem* item,
                                             kelvo_base::DateTime fallback, std::uint32_t put_off_messages = 0);

}  // namespace kelvo_ext_jsonl_thread_store::store
