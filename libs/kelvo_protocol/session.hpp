// Results of the methods on threads bound to an external coding-agent
// backend: a page of the backend session's entries, clearing a turn's
// queued messages, the thread's queue modes and the terminal acknowledgement.
// No key is ever left out; absent values are written as null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/backend/queue.hpp"
#include "kelvo_api/backend/session_entries.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct ThreadSessionEntriesResult {
  std::string thread_id;
  std::vector<kelvo_api::backend::session_entries::BackendSessionEntry> entries;  // in the backend's order
  std::optional<std::string> leaf_id;
  std::optional<std::string> next_cursor;  // null after the last page
  friend bool operator==(const ThreadSessionEntriesResult&, const ThreadSessionEntriesResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSessionEntriesResult>) {
  using kelvo_base::field;
  using R = ThreadSessionEntriesResult;
  return kelvo_base::record<R>("ThreadSessionEntriesResult", field("threadId", &R::thread_id),
                               field("entries", &R::entries), field("leafId", &R::leaf_id),
                               field("nextCursor", &R::next_cursor));
}

struct TurnClearQueueResult {
  std::string turn_id;
  kelvo_api::backend::queue::BackendQueuedText cleared_queue;  // what was waiting and is now removed
  friend bool operator==(const TurnClearQueueResult&, const TurnClearQueueResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnClearQueueResult>) {
  using kelvo_base::field;
  return kelvo_base::record<TurnClearQueueResult>("TurnClearQueueResult",
                                                  field("turnId", &TurnClearQueueResult::turn_id),
                                                  field("clearedQueue", &TurnClearQueueResult::cleared_queue));
}

// Answer of "thread/queue_modes" and "thread/set_queue_modes": the modes after the call.
struct ThreadQueueModesResult {
  std::string thread_id;
  kelvo_api::backend::queue::BackendQueueModes modes;
  friend bool operator==(const ThreadQueueModesResult&, const ThreadQueueModesResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadQueueModesResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadQueueModesResult>("ThreadQueueModesResult",
                                                    field("threadId", &ThreadQueueModesResult::thread_id),
                                                    field("modes", &ThreadQueueModesResult::modes));
}

// Sent only when the input or the new size reached the backend session; a
// failure is answered with an error instead.
struct ThreadTerminalAck {
  bool ok = true;
  friend bool operator==(const ThreadTerminalAck&, const ThreadTerminalAck&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadTerminalAck>) {
  return kelvo_base::record<ThreadTerminalAck>("ThreadTerminalAck", kelvo_base::field("ok", &ThreadTerminalAck::ok));
}

}  // namespace kelvo_protocol
