// Workspace forks made by vorn, an outside copy-on-write snapshot tool. The
// provider copies nothing itself: it runs the tool with fixed arguments
// ("init", "create <name> --dest <dir>", "list", "remove <path>") and reads
// what it prints. A fork's id is its workspace path.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_ext_fork_vorn {

struct VornConfig {
  std::string program = "vorn";          // looked up on PATH without a "/"
  std::optional<std::string> forks_dir;  // none: ".kelvo/vorn-forks" in the source

  // KELVO_VORN_BIN when set, else "vorn"; no forks folder.
  static VornConfig defaults();
};

// One failed tool step: "vorn <code>: <message>", or with a path
// "vorn <code> (<path>): <message>". Codes: binary_missing, command_failed,
// parse_failed, confirmation_mismatch.
kelvo_base::Error vorn_error(std::string_view code, std::string message, std::optional<std::string> path);

class VornForkProvider final : public kelvo_api::forks::ForkProvider {
 public:
  explicit VornForkProvider(VornConfig config) : config_(std::move(config)) {}
  kelvo_api::forks::ForkProviderDescriptor descriptor() const override;
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> create_fork(kelvo_api::forks::ForkRequest request) const override;
  kelvo_base::Task<std::vector<kelvo_api::forks::WorkspaceFork>> list_forks(
      std::filesystem::path source_workspace) const override;
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> resume_fork(std::string fork_id) const override;
  kelvo_base::Task<kelvo_api::forks::RemoveForkResult> remove_fork(
      std::string fork_id, std::filesystem::path confirm_workspace) const override;

 private:
  VornConfig config_;
};

class VornForkExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit VornForkExtension(VornConfig config = VornConfig::defaults()) : config_(std::move(config)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  VornConfig config_;
};

}  // namespace kelvo_ext_fork_vorn
