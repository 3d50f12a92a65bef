// Turns and final items are never stored: a thread keeps only its event log
// and its item-event log, and these two folds derive the rest whenever a
// thread is loaded or its history is read.
//
//   project_turns_from_events: event envelopes -> one TurnRecord per turn
//     (times, usage, finish reason, the transcript items appended in it);
//   project_thread_item_events: item events -> one ThreadItemTurnRecord per
//     turn with each item in its latest state.
//
// Both are pure, never fail, and keep records in order of each turn's first
// appearance. Lookups are linear scans, first match wins: the input is one
// thread's logs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::thread {

// One turn as folded from a thread's events; in memory only.
struct TurnRecord {
  // The id the projection was given: one buffer for all of a thread's
  // turns, as a long thread keeps thousands of them.
  kelvo_base::SharedText thread_id;
  std::string turn_id;
  kelvo_base::DateTime created_at;                   // first folded event of the turn
  std::optional<kelvo_base::DateTime> completed_at;  // last completion, failure or interruption
  std::optional<inference_events::TokenUsage> usage;
  std::optional<std::string> finish_reason;  // of the last completion
  std::vector<transcript::TranscriptItem> items;
  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};

// One turn's renderable items as folded from item events; in memory only.
struct ThreadItemTurnRecord {
  std::string thread_id;  // of the turn's first item event
  std::string turn_id;
  std::vector<ThreadItem> items;  // in order of first appearance
  kelvo_base::DateTime created_at;
  friend bool operator==(const ThreadItemTurnRecord&, const ThreadItemTurnRecord&) = default;
};

namespace projection {

// A reasoning delta names the content or summary part it writes by index and
// the parts before it are created empty. One bad stored event must not make
// a load allocate without bound, so parts stop at this many: a delta whose
// index is at or beyond it is skipped (the item is left as it was).
inline constexpr std::size_t kMaxItemParts = 1024;

// Folds the thread's envelopes, in stored order, into its turns. Only the
// turn events count (started, transcript item appended, completed, failed,
// interrupted), each by the turn id and time in its payload; every other
// event is skipped.
std::vector<TurnRecord> project_turns_from_events(std::string_view thread_id,
                                                  std::span<const events::EventEnvelope> events);

// Folds item events, in stored order, into each turn's items. Started and
// completed events insert or merge the item; deltas stream into it, creating
// it (or reshaping an item of another kind) when needed.
std::vector<ThreadItemTurnRecord> project_thread_item_events(std::span<const ThreadItemEvent> events);

}  // namespace projection

}  // namespace kelvo_api::thread
