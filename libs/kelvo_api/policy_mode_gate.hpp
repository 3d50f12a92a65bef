// The interfaces through which tool calls are judged: the policy gate, which
// turns one call and a mode into a PolicyDecision, and the policy
// contributors that extensions register to add their own votes; with the
// records that pass between them and the rule that folds a vote into the
// gate's decision.
//
// Kept apart from policy_mode.hpp because the tool records carry a
// PolicyMode: this header needs them, that one must not.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::context {

// What a contributor is given: the call, shared with every other reader (its
// arguments may be tens of megabytes; a rewrite of the call is a new one), and
// its own copies of the execution context the call would run with and of the
// mode in force. Never null when a contributor is asked.
struct PolicyReview {
  std::shared_ptr<const tools::ToolCall> call;
  tools::ToolExecutionContext context;
  policy_mode::PolicyMode mode = policy_mode::PolicyMode::Default;
};

// A contributor's answer.
struct PolicyVote {
  // No change to the decision.
  struct Abstain {
    friend bool operator==(const Abstain&, const Abstain&) = default;
  };
  // No change either; the text is dropped.
  struct Allow {
    std::optional<std::string> reason;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // An allowed or auto-approved call must wait for the user; the text, if
  // any, becomes the decision's reason.
  struct RequireApproval {
    std::optional<std::string> reason;
    friend bool operator==(const RequireApproval&, const RequireApproval&) = default;
  };
  // The call is refused.
  struct Deny {
    std::string reason;
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  using Variant = std::variant<Abstain, Allow, RequireApproval, Deny>;

  Variant value;

  PolicyVote() noexcept = default;  // Abstain
  template <class A>
    requires std::is_constructible_v<Variant, A&&> && (!std::is_same_v<std::remove_cvref_t<A>, PolicyVote>)
  PolicyVote(A&& alternative) : value(std::forward<A>(alternative)) {}  // implicit: each variant converts

  friend bool operator==(const PolicyVote&, const PolicyVote&) = default;
};

// Decides tool calls under a mode. Shared by every turn: implementations
// must be safe to call from several threads at once.
class PolicyGate {
 public:
  virtual ~PolicyGate() = default;
  // The verdict on `call` under `mode`. Never fails.
  virtual policy_mode::PolicyDecision decide(const tools::ToolCall& call, policy_mode::PolicyMode mode) const = 0;
};

// An extension's say on tool calls, registered through the extension
// registry builder and asked in registration order. Called concurrently
// from turn tasks on any worker thread.
class PolicyContributor {
 public:
  virtual ~PolicyContributor() = default;
  // Names the contributor in denial reasons, e.g. "plan-mode".
  virtual std::string id() const = 0;
  // The contributor's vote on one call. A failure (a thrown
  // kelvo_base::Error) ends the whole decision with that failure.
  virtual kelvo_base::Task<PolicyVote> review_tool(PolicyReview review) const = 0;
};

// Folds one contributor's vote into the decision so far. A denial is final
// and the first one's reason survives; otherwise a call that already waits
// for approval keeps its first reason:
//   current Denied                      -> unchanged
//   vote Deny(text)                     -> Denied("policy contributor <id> denied tool call: <text>")
//   current RequiresApproval            -> unchanged
//   vote RequireApproval(text)          -> RequiresApproval(text)
//   current AutoApproved                -> unchanged
//   otherwise                           -> Allowed
policy_mode::PolicyDecision merge_policy_decision(policy_mode::PolicyDecision current,
                                                  std::string_view contributor_id, const PolicyVote& vote);

}  // namespace kelvo_api::context
