// History turns: the finished view of one turn that a thread store's history
// index keeps and pages out (`ThreadHistoryTurn`), and one page of a thread's
// history (`ThreadHistoryPage`).
//
// The index stores every turn in this JSON form, so it is a file format:
// snake_case keys, all always written (absent values as null), in
// declaration order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::thread::history {

enum class ThreadHistoryTurnStatus { InProgress, Completed, Failed, Interrupted };
constexpr auto json_enum(kelvo_base::JsonTag<ThreadHistoryTurnStatus>) {
  using S = ThreadHistoryTurnStatus;
  return kelvo_base::enum_names<S>("ThreadHistoryTurnStatus", {{S::InProgress, "inProgress"},
                                                              {S::Completed, "completed"},
                                                              {S::Failed, "failed"},
                                                              {S::Interrupted, "interrupted"}});
}

struct ThreadHistoryTurn {
  std::string turn_id;
  kelvo_base::DateTime created_at;
  std::optional<kelvo_base::DateTime> completed_at;  // absent while the turn runs
  ThreadHistoryTurnStatus status = ThreadHistoryTurnStatus::InProgress;
  std::optional<std::string> error;  // why a failed turn failed
  std::optional<inference_events::TokenUsage> usage;
  std::optional<std::string> finish_reason;
  std::vector<ThreadItem> items;
  friend bool operator==(const ThreadHistoryTurn&, const ThreadHistoryTurn&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadHistoryTurn>) {
  using kelvo_base::field;
  using T = ThreadHistoryTurn;
  // "completed_at" must be present (null for a running turn) so that a
  // truncated record is not mistaken for an open turn; the other optional
  // keys may be missing.
  return kelvo_base::record<T>("ThreadHistoryTurn",
                               field("turn_id", &T::turn_id),
                               field("created_at", &T::created_at),
                               field("completed_at", &T::completed_at).required_key(),
                               field("status", &T::status),
                               field("error", &T::error),
                               field("usage", &T::usage),
                               field("finish_reason", &T::finish_reason),
                               field("items", &T::items));
}

// One page of a thread's history, as a thread store answers a history read.
struct ThreadHistoryPage {
  ThreadMetadata thread;
  std::vector<ThreadHistoryTurn> turns;
  std::optional<std::string> before;  // pass as `before` for the next, older page; absent on the oldest

  // Whether older history remains.
  bool has_more() const noexcept { return before.has_value(); }

  friend bool operator==(const ThreadHistoryPage&, const ThreadHistoryPage&) = default;
};

}  // namespace kelvo_api::thread::history
