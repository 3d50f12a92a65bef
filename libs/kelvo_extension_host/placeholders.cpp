#include "kelvo_extension_host/placeholders.hpp"

#include <utility>

#include "kelvo_api/registry.hpp"

namespace kelvo_extension_host::placeholders {

namespace ext = kelvo_api::extension;

ext::ExtensionManifest PlaceholderExtension::manifest() const {
  return ext::ExtensionManifest::builder(id_, name_, "0.1.0").description(description_).build();
}

void PlaceholderExtension::install(ext::ExtensionRegistryBuilder&) const {}

CuaExtension::CuaExtension(kelvo_config::CuaConfig config)
    : PlaceholderExtension("kelvo-ext-cua", "Computer Use", "Computer-use tools"), config_(std::move(config)) {}

void CuaExtension::install(ext::ExtensionRegistryBuilder&) const { config_.validate(); }

}  // namespace kelvo_extension_host::placeholders
