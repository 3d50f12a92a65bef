/*
 * Connects the desktop tools to the host: one part registers them, the other votes on calls to
 * them. Installation checks the settings, then adds the tool contributor and finally the policy.
 * The vote depends only on the tool's name and the policy mode, never on the call's arguments.
 */
#include "kelvo_ext_cua/extension.hpp"

#include "kelvo_api/registry.hpp"
#include "kelvo_ext_cua/executor.hpp"
#include "kelvo_ext_cua/specs.hpp"

namespace kelvo_ext_cua {

namespace ctx = kelvo_api::context;
namespace ext = kelvo_api::extension;
using kelvo_api::policy_mode::PolicyMode;

kelvo_base::Task<ctx::PolicyVote> CuaPolicy::review_tool(ctx::PolicyReview review) const {
  const std::string& name = review.call->name;
  // The prefix test must come first, because substr throws std::out_of_range when the name is
  // shorter than the prefix.
  if (!name.starts_with(kToolPrefix) || !specs::is_input(std::string_view(name).substr(kToolPrefix.size()))) {
    co_return ctx::PolicyVote::Abstain{};
  }
  switch (review.mode) {
    case PolicyMode::Default: co_return ctx::PolicyVote::RequireApproval{"operate the thread's remote desktop"};
    case PolicyMode::Plan: co_return ctx::PolicyVote::Deny{"desktop input is disabled in Plan mode"};
    // Leaves the switch for the same abstention that non-input tools get.
    case PolicyMode::AcceptAll:
    case PolicyMode::Bypass: break;
  }
  co_return ctx::PolicyVote::Abstain{};
}

ext::ExtensionManifest CuaExtension::manifest() const {
  return ext::ExtensionManifest::builder("kelvo-ext-cua", "Cua Desktop Computer Use", "0.1.0")
      .description("Observe and operate the thread's runner desktop or an explicitly selected local macOS desktop.")
      .provides(ext::ProvidedService{ext::ServiceKind::ToolProvider, "cua"})
      .provides(ext::ProvidedService{ext::ServiceKind::PolicyContributor, "cua"})
      .build();
}

void CuaExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  // Runs before any registration, so settings that make it throw leave the builder untouched.
  config_.validate();
  auto contributor = transport_ ? std::make_shared<CuaToolContributor>(config_, transport_)
                                : std::make_shared<CuaToolContributor>(config_);
  builder.tool_contributor(std::move(contributor));
  builder.policy_contributor(std::make_shared<CuaPolicy>());
}

}  // namespace kelvo_ext_cua
