/*
 * Folds one contributor's vote into the decision so far; the order of the tests gives denial
 * precedence over approval, and approval over running.
 */
#include "kelvo_api/policy_mode_gate.hpp"

#include <utility>

namespace kelvo_api::context {

using policy_mode::PolicyDecision;

PolicyDecision merge_policy_decision(PolicyDecision current, std::string_view contributor_id, const PolicyVote& vote) {
  if (current.is_denied()) return current;
  if (const auto* deny = std::get_if<PolicyVote::Deny>(&vote.value)) {
    std::string reason = "policy contributor ";
    reason.append(contributor_id).append(" denied tool call: ").append(deny->reason);
    return PolicyDecision::Denied{std::move(reason)};
  }
  if (current.is_requires_approval()) return current;
  if (const auto* ask = std::get_if<PolicyVote::RequireApproval>(&vote.value)) {
    return PolicyDecision::RequiresApproval{ask->reason};
  }
  if (current.is_auto_approved()) return current;
  // Here current is Allowed and the vote is Abstain or Allow, so an Allow vote cannot lift a
  // stricter decision.
  return PolicyDecision::Allowed{};
}

}  // namespace kelvo_api::context
