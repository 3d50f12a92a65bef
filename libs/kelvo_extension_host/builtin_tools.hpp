// The two tool extensions of this library: the offline echo tools and the
// built-in coding tools (files, search, patch and commands in the workspace).
#pragma once

#include <filesystem>
#include <string>

#include "kelvo_api/extension.hpp"

namespace kelvo_extension_host::builtin_tools {

// "kelvo-ext-builtin-echo-tools".
class EchoToolsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

// "kelvo-ext-builtin-coding-tools".
class BuiltinCodingToolsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  BuiltinCodingToolsExtension(std::filesystem::path workspace_root, std::string command_shell, bool workspace_scope)
      : workspace_root_(std::move(workspace_root)),
        command_shell_(std::move(command_shell)),
        workspace_scope_(workspace_scope) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Fails with "workspace root does not exist: {root}" (the OS error as its
  // cause) when the root cannot be resolved; nothing is registered then.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::filesystem::path workspace_root_;
  std::string command_shell_;
  bool workspace_scope_;
};

// Echo tools, then the coding tools over the workspace root.
void install_builtin_tools(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                           const std::filesystem::path& workspace_root, bool workspace_scope,
                           std::string command_shell);

}  // namespace kelvo_extension_host::builtin_tools
