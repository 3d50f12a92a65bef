// The parsed records of a thread's logs kept between reads by one process:
// the logs only grow, so a read parses only the lines appended since the
// last one. A log that changed in any other way under the cache (another
// file in its place, shorter, rewritten in place, other bytes before the
// part already parsed) is read again whole, so writers in other processes
// and repairs of the file compose with the cache. The answers are those of
// read_jsonl_records over the whole file.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/extension_state.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/turn_projection.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;

// The event log's records, as load_events(root, thread_id) gives them.
std::vector<kelvo_api::events::EventEnvelope> cached_events(const fs::path& path);
// cached_events's records for which `keep` holds; the others are not copied.
std::vector<kelvo_api::events::EventEnvelope> cached_events_where(
    const fs::path& path, const std::function<bool(const kelvo_api::events::EventEnvelope&)>& keep);

// The turns of the thread `thread_id` whose event log is at `path`, folded
// once and kept between reads (only the turns, not the envelopes, stay in
// memory); `except` gives load_turns_except's answer. Nothing when the log
// must be read whole for that answer: a line in the writer's form whose
// envelope names another turn than its payload.
struct KeptTurns {
  std::shared_ptr<const kelvo_api::thread::projection::TurnProjection> fold;  // never changed
  std::vector<kelvo_api::thread::TurnRecord> except(std::string_view turn_id) const;
};
std::optional<KeptTurns> cached_turns_except(const fs::path& path, std::string_view thread_id);

// A read with at least `least` bytes to parse has its log's bytes read and
// cut into lines on a thread of its own, beside the parse (0: never); the
// answers are the same either way. Gives the bound it replaces. For tests,
// which read small logs both ways.
std::uint64_t set_lines_ahead_bytes(std::uint64_t least) noexcept;
// How many helper threads read and parse such a read's pieces where its
// parse allows (the turn fold, the item marks; 0: they are cut ahead on a
// thread of their own and the reading thread parses them all),
// in place of the program's own choice; the answers are the same either way.
// Gives the count it replaces. For tests.
std::size_t set_log_parse_helpers(std::size_t helpers) noexcept;
// The bytes of each piece of the file those helpers read and parse at a
// time, in place of the program's own (0: the program's); the answers are
// the same either way. Gives the size it replaces. For tests, whose logs are
// small.
std::uint64_t set_log_parse_piece_bytes(std::uint64_t bytes) noexcept;

// Whether the turn fold passes over this event log line unparsed: it holds
// one envelope in the writer's form whose event is none of the five a turn
// fold takes (its payload's tag follows "event":{ at once), as most of a long
// log does (streamed inference events, context assembly, tool progress). A
// line that might hold a second record (another unescaped {"event_id":
// after its start: no string can hold one) is parsed as usual.
bool outside_turns(std::string_view text);
// The same where the processor has no AVX2 (for tests).
bool outside_turns_without_avx2(std::string_view text);

// The item event log's records, as read_jsonl_records gives them.
std::vector<kelvo_api::thread::ThreadItemEvent> cached_item_events(const fs::path& path);

// The two logs as showing a thread reads them (kept between reads apart from
// the whole records above, which a long answer's deltas make twice as large
// again). The event log's records without the text deltas of streamed
// inference events, which nothing shown is made of; its first and last
// records stay whatever they are (metadata inferred from the log takes its
// times from them).
std::vector<kelvo_api::events::EventEnvelope> cached_shown_events(const fs::path& path);
// The item event log's records without the deltas that showing a thread of
// these turns does not fold (ShownItemEvents); nothing when a delta left out
// is one it folds now (a turn open again, a delta of a routing decision):
// the caller reads the log whole.
std::optional<std::vector<kelvo_api::thread::ThreadItemEvent>> cached_shown_item_events(
    const fs::path& path, std::span<const kelvo_api::thread::TurnRecord> turns);

// The marks of the item event log's records (item_marks.hpp), as
// read_jsonl_records's records would give them: only the marks are kept.
std::vector<kelvo_api::thread::ItemEventMark> cached_item_marks(const fs::path& path);

// cached_item_marks with its warnings and failure held for the caller, who
// gives them once another log read beside it has given its own.
struct HeldMarks {
  std::vector<kelvo_api::thread::ItemEventMark> marks;
  std::vector<std::string> warnings;
  std::exception_ptr failure;
};
HeldMarks cached_item_marks_held(const fs::path& path);

// The extension state log as one whole read of it gives it: its records in
// order and how many lines it skipped, each with a warning printed as the
// read comes to it (every read prints them again, in line order, as a whole
// read would; `warnings` holds them too). From a log's third read on, the
// records of lines parsed before are kept, so a read parses only the
// appended lines.
struct ExtensionStates {
  std::vector<kelvo_api::extension_state::ExtensionStateRecord> records;
  std::vector<std::string> warnings;
  std::uint64_t skipped = 0;
};
ExtensionStates cached_extension_states(const fs::path& path);

// Forgets what is kept of one event log, so that its next read is a read
// from nothing that warns of every line it skips.
void forget_cached_event_log(const fs::path& path) noexcept;

// Forgets every cached log (for tests that rewrite files within one clock
// tick and size).
void forget_cached_logs() noexcept;

}  // namespace kelvo_ext_jsonl_thread_store::store
