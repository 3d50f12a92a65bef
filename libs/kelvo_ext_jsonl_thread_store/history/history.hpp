// The per-thread history index "history.sqlite": the thread's two logs
// indexed into turns and items so that history can be paged newest first
// without replaying the logs. Derived data only: it is brought up to date
// from the logs (by byte offset) before every read and after the appends that
// matter, and rebuilt from the logs when it is removed or a log was cut
// shorter than what it indexed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/thread_history.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

namespace fs = std::filesystem;

inline constexpr std::string_view kHistoryFile = "history.sqlite";

// Throws "invalid history thread id" for "", ".", ".." and ids holding "/",
// "\" or NUL.
void validate_thread_id(std::string_view thread_id);

// Opens the folder's database and indexes the new complete lines of both
// logs in one transaction. Blocking. A folder that no longer exists (the
// thread was removed meanwhile) is left alone. Fails with an
// IndexUpdateError naming the index.
void sync_blocking(const fs::path& thread_dir);

// Closes this process's kept connection to the folder's database, if any:
// called before the folder is moved or removed, so no connection outlives its
// path.
void forget_connection(const fs::path& thread_dir) noexcept;

// One page of history, newest items first; nothing when the folder has no
// metadata file. Blocking.
std::optional<kelvo_api::thread::history::ThreadHistoryPage> read_sync(
    const fs::path& thread_dir, const std::string& thread_id,
    const kelvo_api::thread::ThreadHistoryPageRequest& request);

// What a history cursor names: one item row.
struct Cursor {
  std::uint8_t version = 1;
  std::string thread;
  std::string turn;
  std::int64_t source = 0;
  std::string item;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Cursor>) {
  using kelvo_base::field;
  return kelvo_base::record<Cursor>("Cursor", field("version", &Cursor::version), field("thread", &Cursor::thread),
                                    field("turn", &Cursor::turn), field("source", &Cursor::source),
                                    field("item", &Cursor::item));
}

namespace cursor {
// Compact JSON, each byte as two lower-case hexadecimal digits.
std::string encode(const Cursor& cursor);
// Throws "invalid history cursor", the JSON reader's message, or
// "unsupported history cursor version".
Cursor decode(std::string_view text);
}  // namespace cursor

namespace signature {
// "tool:" + call id for a tool execution; otherwise the SHA-256 (hex) of the
// item's compact JSON without its "id" and "status".
std::string of(const kelvo_api::thread::ThreadItem& item);
// `of` for an item other than a tool execution, given as its JSON; the value
// is read in place, not copied or changed.
std::string of_json(const kelvo_base::Json& item);
// The length of the value's compact JSON, counted without writing it.
std::size_t compact_size(const kelvo_base::Json& value);
}  // namespace signature

namespace transcript {
// The history item of a transcript item recorded in the event log; `n` is
// its number within the log. Taken by value: a caller done with the item
// moves it in, so a long message is not copied.
kelvo_api::thread::ThreadItem convert(std::string_view turn_id, std::uint64_t n,
                                      kelvo_api::transcript::TranscriptItem item);
}  // namespace transcript

}  // namespace kelvo_ext_jsonl_thread_store::history
