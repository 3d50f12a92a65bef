// Turn usage accounting: the token reports of a turn's inference rounds added
// up (only the last report of a round counts, since providers report growing
// totals), charged to the goals of the thread and its team ancestors exactly
// once, and recorded in the thread's stored totals exactly once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_core/goals/controller.hpp"

namespace kelvo_core::goals {

using kelvo_api::inference_events::TokenUsage;

// Adds one round's report to the totals; a report without a context size
// gets max(prompt + completion, total) as its context size (unless that is 0).
void fold_round(TokenUsage& totals, TokenUsage report);

// One per running turn; the fields are guarded by `mutex`.
struct TurnUsageAccounting {
  kelvo_base::AsyncMutex mutex;
  TokenUsage totals;                  // rounds already closed
  std::optional<TokenUsage> pending;  // the latest report of the current round
  bool has_usage = false;
  bool terminal_recorded = false;
  std::map<std::string, std::uint32_t, std::less<>> synced_tokens;  // thread id -> total charged

  // A new round starts: the pending report closes the last one.
  void begin_inference();
  void record_report(TokenUsage usage);
  // Nothing until some usage was reported.
  std::optional<TokenUsage> snapshot() const;
};

// Charges what each thread of the chain (the turn's thread, then its team
// ancestors) has not yet been charged for this turn. The caller holds the
// accounting's mutex. A failure leaves that thread (and the rest) to the
// next call.
kelvo_base::Task<void> sync_turn_goal_usage_unshielded(TurnUsageAccounting& accounting,
                                                       std::shared_ptr<RuntimeGoalController> controller,
                                                       TeamParentLookup parent_of, std::string thread_id,
                                                       std::string turn_id);

}  // namespace kelvo_core::goals
