// The Pi coding agent (`pi`) as an agent backend, and the extension that
// registers it ("kelvo-ext-pi-backend", backend "pi", capability
// "process.pi").
#pragma once

#include <memory>
#include <string>

#include "kelvo_api/backend.hpp"
#include "kelvo_api/extension.hpp"

namespace kelvo_ext_pi_backend {

class PiBackend final : public kelvo_api::backend::AgentBackend {
 public:
  // `program` is looked up on PATH when it holds no "/".
  explicit PiBackend(std::string program = "pi") : program_(std::move(program)) {}

  std::string id() const override { return "pi"; }
  bool has_terminal() const override { return false; }
  bool supports_thread_lifecycle() const override { return true; }
  // The saved thread with its history, read from Pi's session files; the
  // first form looks from the process's working folder.
  kelvo_base::Task<std::optional<kelvo_api::backend::BackendThreadSnapshot>> read_saved_thread(
      std::string thread_id) const override;
  kelvo_base::Task<std::optional<kelvo_api::backend::BackendThreadSummary>> read_saved_thread(
      std::filesystem::path workspace, std::string thread_id) const override;
  // With a thread id, Pi reopens the saved session's file in its own
  // working folder.
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect(
      kelvo_api::backend::BackendStart start) const override;
  // A new Pi thread from a saved one: forked at a user turn, or a whole
  // copy; only in bypass mode.
  kelvo_base::Task<kelvo_api::backend::BackendBranch> branch_thread(
      std::filesystem::path workspace, std::string thread_id, std::optional<std::string> entry_id,
      std::optional<kelvo_api::backend::PolicyMode> policy_mode) const override;
  kelvo_base::Task<std::unique_ptr<kelvo_api::backend::AgentBackendSession>> connect_ephemeral(
      kelvo_api::backend::BackendStart start) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendThreadSummary>> list_threads(
      std::string workspace, std::optional<std::size_t> limit) const override;
  kelvo_base::Task<std::vector<kelvo_api::backend::BackendModel>> list_models(std::string workspace) const override;

 private:
  std::string program_;
};

class PiBackendExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_ext_pi_backend
