// Where threads and the code index live, the memory-backend check and the
// context planners.
#pragma once

#include <filesystem>

namespace kelvo_api::extension {
class ExtensionRegistryBuilder;
}  // namespace kelvo_api::extension

namespace kelvo_extension_host {

// Needs the code-index library; registers nothing until it exists.
void install_code_index_context_provider(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                                         const std::filesystem::path& workspace_root,
                                         const std::filesystem::path& home);

}  // namespace kelvo_extension_host
