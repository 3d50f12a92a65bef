/*
 * Adds up a turn's token reports by inference round and turns the sum into goal charges. Each
 * report replaces the pending one until begin_inference folds it into the totals; snapshot folds
 * it into a copy, so a reading in mid-round counts the round without closing it. The sync compares
 * that reading with synced_tokens to find what each thread still owes.
 */
#include "kelvo_core/goals/usage_accounting.hpp"

#include <algorithm>
#include <limits>

namespace kelvo_core::goals {

void fold_round(TokenUsage& totals, TokenUsage report) {
  if (!report.context_tokens) {
    // Summed in 64 bits, as two 32-bit counts could wrap. With prompt 900, completion 100 and
    // total 1200, the context becomes 1200.
    const std::uint64_t sum = std::uint64_t{report.prompt_tokens} + report.completion_tokens;
    const std::uint32_t capped =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t context = std::max(capped, report.total_tokens);
    if (context != 0) report.context_tokens = context;
  }
  totals.add_assign(report);
}

void TurnUsageAccounting::begin_inference() {
  if (!pending) return;
  fold_round(totals, std::move(*pending));
  pending.reset();
}

void TurnUsageAccounting::record_report(TokenUsage usage) {
  pending = std::move(usage);
  has_usage = true;
}

std::optional<TokenUsage> TurnUsageAccounting::snapshot() const {
  if (!has_usage) return std::nullopt;
  TokenUsage out = totals;
  if (pending) fold_round(out, *pending);
  return out;
}

kelvo_base::Task<void> sync_turn_goal_usage_unshielded(TurnUsageAccounting& accounting,
                                                       std::shared_ptr<RuntimeGoalController> controller,
                                                       TeamParentLookup parent_of, std::string thread_id,
                                                       std::string turn_id) {
  if (!controller) co_return;
  const std::optional<TokenUsage> usage = accounting.snapshot();
  const std::uint32_t total = usage ? usage->total_tokens : 0;
  if (total == 0) co_return;
  const std::vector<std::string> chain = goal_ancestry(thread_id, parent_of);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto found = accounting.synced_tokens.find(chain[i]);
    const std::uint32_t already = found == accounting.synced_tokens.end() ? 0 : found->second;
    // With 500 charged and a total of 800, the delta is 300; a lower total refunds nothing.
    if (already >= total) continue;
    const std::int64_t delta = static_cast<std::int64_t>(total) - already;
    if (i == 0) {
      auto charge = controller->record_turn_usage(chain[i], turn_id, delta);
      co_await std::move(charge);
    } else {
      auto charge = controller->record_descendant_usage(chain[i], delta);
      co_await std::move(charge);
    }
    // Noted only after the charge succeeded, so a charge that throws is tried again by the next
    // sync.
    accounting.synced_tokens[chain[i]] = total;
  }
}

}  // namespace kelvo_core::goals
