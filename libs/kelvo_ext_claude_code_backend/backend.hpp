// The interactive Claude Code program as an agent backend ("claude-code"),
// and the extension that registers it ("kelvo-ext-claude-code-backend",
// capability "process.claude-code-terminal"). Threads are kept in a store
// of the backend's own (see store.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_ext_claude_code_backend/store.hpp"

namespace kelvo_ext_claude_code_backend {

// `program` as a shell finds it: a name without "/" is searched on PATH.
std::filesystem::path resolve_program(const std::string& program);

class ClaudeCodeBackend final : public kelvo_api::backend::AgentBackend {
 public:
  ClaudeCodeBackend(std::optional<std::string> program, std::filesystem::path root)
      : program_(std::move(program)), store_(std::make_shared<store::Store>(std::move(root))) {}

  std::string id() const override { return "claude-code"; }
  bool has_terminal() const override { return true; }
  bool supports_thread_lifecycle() const override { return true; }
  // Nothing saved is read without a session: both forms give none.
  using kelvo_api::backend::AgentBackend::read_saved_thread;
  kelvo_base::Task<std::optional<kelvo_api::backend::BackendThreadSnapshot>> read_saved_thread(
      std::string thread_id) const override;
  kelvo_base::Task<kelvo_api::backend::BackendBranch> branch_thread(
      std::filesystem::path workspace, std::string thread_id, std::optional<std::string> entry_id,
      std::optional<kelvo_api::backend::PolicyMode> policy_mode) const override;
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect(
      kelvo_api::backend::BackendStart start) const override;
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect_ephemeral(
      kelvo_api::backend::BackendStart start) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendThreadSummary>> list_threads(
      std::string workspace, std::optional<std::size_t> limit) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendModel>> list_models(std::string workspace) const override;

 private:
  std::filesystem::path program() const;

  std::optional<std::string> program_;
  std::shared_ptr<const store::Store> store_;
};

class ClaudeCodeBackendExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  // `root`: the thread store ("claude-code-threads" under the configuration
  // folder).
  explicit ClaudeCodeBackendExtension(std::filesystem::path root) : root_(std::move(root)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Reads KELVO_CLAUDE_CODE_CLI_PATH for the program.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo_ext_claude_code_backend
