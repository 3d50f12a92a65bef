// The Codex app server (`codex app-server`) as an agent backend, and the
// extension that registers it ("kelvo-ext-codex-backend", backend "codex",
// capability "process.codex").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_codex_backend {

// "codex/openai/gpt-5.5" and "openai/gpt-5.5" -> "gpt-5.5"; "" for blank
// text. Throws for a reference of another built-in backend.
std::string normalize_codex_model_id(std::string_view model);

// The "approvalPolicy" of a policy mode, and its sandbox kind
// ("workspaceWrite", "readOnly", "dangerFullAccess").
const char* approval_policy(kelvo_api::backend::PolicyMode mode);
const char* sandbox_kind(kelvo_api::backend::PolicyMode mode);
// The hyphenated sandbox of a new thread ("workspace-write", ...).
const char* thread_sandbox(kelvo_api::backend::PolicyMode mode);

class CodexBackend final : public kelvo_api::backend::AgentBackend {
 public:
  explicit CodexBackend(std::string program = "codex") : program_(std::move(program)) {}

  std::string id() const override { return "codex"; }
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect(
      kelvo_api::backend::BackendStart start) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendThreadSummary>> list_threads(
      std::string workspace, std::optional<std::size_t> limit) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendModel>> list_models(std::string workspace) const override;

 private:
  std::string program_;
};

class CodexBackendExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_ext_codex_backend
