// The computer-use extension: checks the [cua] settings, registers the cua_*
// tools and the policy that asks before desktop input and forbids it in
// Plan mode.
#pragma once

#include <memory>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_config/cua.hpp"
#include "kelvo_ext_cua/transport.hpp"

namespace kelvo_ext_cua {

class CuaPolicy final : public kelvo_api::context::PolicyContributor {
 public:
  std::string id() const override { return "cua"; }
  kelvo_base::Task<kelvo_api::context::PolicyVote> review_tool(kelvo_api::context::PolicyReview review) const override;
};

class CuaExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit CuaExtension(kelvo_config::CuaConfig config, std::shared_ptr<const CuaTransport> transport = nullptr)
      : config_(std::move(config)), transport_(std::move(transport)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Throws kelvo_base::Error with the settings check's message.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  kelvo_config::CuaConfig config_;
  std::shared_ptr<const CuaTransport> transport_;
};

}  // namespace kelvo_ext_cua
