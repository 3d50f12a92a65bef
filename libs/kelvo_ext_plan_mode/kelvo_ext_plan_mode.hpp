// Plan mode's way out: the `exit_plan_mode` tool, with which the model
// submits its plan and asks the user to leave plan mode, and a neutral
// policy contributor named "plan-mode". The tool changes no mode itself:
// the runtime turns its `policy_exit_plan_request` result into a pending
// plan exit that the user resolves.
#pragma once

#include "kelvo_api/extension.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_ext_plan_mode/exit_plan_tool.hpp"

namespace kelvo_ext_plan_mode {

// Votes on nothing: plan mode's denials come from the policy gate itself.
class PlanModePolicyContributor final : public kelvo_api::context::PolicyContributor {
 public:
  std::string id() const override { return "plan-mode"; }
  kelvo_base::Task<kelvo_api::context::PolicyVote> review_tool(kelvo_api::context::PolicyReview review) const override;
};

class PlanModeExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_ext_plan_mode
