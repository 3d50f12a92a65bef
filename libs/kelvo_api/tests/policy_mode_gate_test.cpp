/*
 * Checks how policy contributors' votes change the decision on a tool call. A decision goes into
 * merge_policy_decision together with a contributor's id and vote, and the result can go back in
 * as the current decision for the next vote. The first two tests feed it hand-made votes; the last
 * gets its votes by running a contributor's coroutine on a runtime, then folds them the same way.
 * Expected values are compared whole, so the wording of a denial is part of what is checked.
 */
#include "kelvo_api/policy_mode_gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"

namespace kelvo_api::context {
namespace {

using policy_mode::PolicyDecision;
using policy_mode::PolicyMode;

TEST(MergePolicyDecision, FoldsEachVoteIntoTheDecision) {
  const PolicyDecision allowed = PolicyDecision::Allowed{};
  const PolicyDecision asks = PolicyDecision::RequiresApproval{"side-effecting tool call"};
  const PolicyDecision auto_approved = PolicyDecision::AutoApproved{"*"};
  const PolicyDecision denied = PolicyDecision::Denied{"write-like tool calls are denied in the active policy mode"};
  const PolicyVote abstain = PolicyVote::Abstain{};
  const PolicyVote allow = PolicyVote::Allow{"fine"};
  const PolicyVote require = PolicyVote::RequireApproval{"operate the thread's remote desktop"};
  const PolicyVote require_silent = PolicyVote::RequireApproval{};
  const PolicyVote deny = PolicyVote::Deny{"desktop input is disabled in Plan mode"};
  // The merge rewords a denial: the id passed to it and the vote's own reason are set into one
  // sentence, so id cua and the reason in deny give this text.
  const PolicyDecision denied_by_cua =
      PolicyDecision::Denied{"policy contributor cua denied tool call: desktop input is disabled in Plan mode"};

  struct Case {
    const char* name;
    PolicyDecision current;
    PolicyVote vote;
    PolicyDecision expected;
  };
  // The rows keep one order of strength: denied beats approval, and approval beats auto-approval
  // and allowed. A decision that already asks keeps its first reason, while auto-approval loses
  // its matched rule once a vote requires approval.
  const Case cases[] = {
      {"denied stays against a deny", denied, deny, denied},
      {"denied stays against approval", denied, require, denied},
      {"deny overrides allowed", allowed, deny, denied_by_cua},
      {"deny overrides approval", asks, deny, denied_by_cua},
      {"deny overrides auto-approval", auto_approved, deny, denied_by_cua},
      {"approval keeps its first reason", asks, require, asks},
      {"approval stays on abstain", asks, abstain, asks},
      {"require turns allowed into approval", allowed, require,
       PolicyDecision::RequiresApproval{"operate the thread's remote desktop"}},
      {"require turns auto-approval into approval", auto_approved, require_silent, PolicyDecision::RequiresApproval{}},
      {"auto-approval stays on allow", auto_approved, allow, auto_approved},
      {"auto-approval stays on abstain", auto_approved, abstain, auto_approved},
      {"allowed stays on allow", allowed, allow, allowed},
      {"allowed stays on abstain", allowed, abstain, allowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_policy_decision(c.current, "cua", c.vote), c.expected) << c.name;
  }
}

TEST(MergePolicyDecision, FirstDenialReasonSurvivesASequenceOfVotes) {
  PolicyDecision d = PolicyDecision::AutoApproved{"shell"};
  const std::pair<const char*, PolicyVote> votes[] = {
      {"plan-mode", PolicyVote::Abstain{}},
      {"first", PolicyVote::RequireApproval{"look"}},
      {"second", PolicyVote::Deny{"no"}},
      {"third", PolicyVote::Deny{"never"}},
  };
  // AutoApproved stays through the abstain, becomes RequiresApproval with look, then Denied by
  // second. The vote from third finds a denial in place and changes nothing, so its reason is not
  // in the final text.
  for (const auto& [id, vote] : votes) d = merge_policy_decision(d, id, vote);
  EXPECT_EQ(d, PolicyDecision(PolicyDecision::Denied{"policy contributor second denied tool call: no"}));
}

// A contributor in the shape the computer-use extension has.
class DesktopInputContributor final : public PolicyContributor {
 public:
  std::string id() const override { return "cua"; }
  kelvo_base::Task<PolicyVote> review_tool(PolicyReview review) const override {
    // rfind with start position 0 can only match at the front, so this is a prefix test. It comes
    // before the mode checks, which is why shell gets an abstain even in Plan mode.
    if (review.call->name.rfind("cua_", 0) != 0) co_return PolicyVote::Abstain{};
    if (review.mode == PolicyMode::Plan) co_return PolicyVote::Deny{"desktop input is disabled in Plan mode"};
    if (review.mode == PolicyMode::Default)
      co_return PolicyVote::RequireApproval{"operate the thread's remote desktop"};
    co_return PolicyVote::Abstain{};
  }
};

TEST(PolicyContributor, VotesAreAwaitedAndFolded) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  std::shared_ptr<PolicyContributor> contributor = std::make_shared<DesktopInputContributor>();
  auto decide = [&](std::string tool, PolicyMode mode) {
    PolicyReview review{std::make_shared<const tools::ToolCall>(
                            tools::ToolCall{"c1", std::move(tool), kelvo_base::Json::object(), "{}", "t", "u"}),
                        tools::ToolExecutionContext{}, mode};
    PolicyVote vote = runtime.block_on(contributor->review_tool(std::move(review)));
    return merge_policy_decision(PolicyDecision::Allowed{}, contributor->id(), vote);
  };
  EXPECT_EQ(decide("cua_click", PolicyMode::Plan),
            PolicyDecision(PolicyDecision::Denied{
                "policy contributor cua denied tool call: desktop input is disabled in Plan mode"}));
  EXPECT_EQ(decide("cua_click", PolicyMode::Default),
            PolicyDecision(PolicyDecision::RequiresApproval{"operate the thread's remote desktop"}));
  // Bypass reaches the final abstain, which leaves the starting Allowed as it was.
  EXPECT_TRUE(decide("cua_click", PolicyMode::Bypass).is_allowed());
  EXPECT_TRUE(decide("shell", PolicyMode::Plan).is_allowed());
  runtime.stop();
}

}  // namespace
}  // namespace kelvo_api::context
