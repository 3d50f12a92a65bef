#include "kelvo_extension_host/builtin_tools.hpp"


#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_tools/tool_set.hpp"
#include "kelvo_tools/workspace.hpp"

namespace kelvo_extension_host::builtin_tools {

namespace ext = kelvo_api::extension;

ext::ExtensionManifest EchoToolsExtension::manifest() const {
  return ext::ExtensionManifest::builder("kelvo-ext-builtin-echo-tools", "Built-in Echo Tools", "0.1.0")
      .description("Offline echo tool provider")
      .provides({ext::ServiceKind::ToolProvider, "builtin-echo"})
      .build();
}

void EchoToolsExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(kelvo_tools::echo_tool_contributor());
}

ext::ExtensionManifest BuiltinCodingToolsExtension::manifest() const {
  auto manifest = ext::ExtensionManifest::builder("kelvo-ext-builtin-coding-tools", "Built-in Coding Tools", "0.1.0")
                      .description("Workspace file, search, patch, and command tools")
                      .provides({ext::ServiceKind::ToolProvider, "builtin-coding-tools"})
                      .build();
  for (const char* capability : {"fs.read.workspace", "fs.write.workspace", "process.spawn.shell"}) {
    manifest.required_capabilities.push_back({capability, std::nullopt});
  }
  return manifest;
}

void BuiltinCodingToolsExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(kelvo_tools::BuiltinCodingToolsContributor::new_with_path_scope_and_shell(
      workspace_root_, workspace_scope_ ? kelvo_tools::ToolPathScope::Workspace : kelvo_tools::ToolPathScope::Global,
      command_shell_));
}

void install_builtin_tools(ext::ExtensionRegistryBuilder& builder, const std::filesystem::path& workspace_root,
                           bool workspace_scope, std::string command_shell) {
  builder.install(EchoToolsExtension{});
  builder.install(BuiltinCodingToolsExtension(workspace_root, std::move(command_shell), workspace_scope));
}

}  // namespace kelvo_extension_host::builtin_tools
