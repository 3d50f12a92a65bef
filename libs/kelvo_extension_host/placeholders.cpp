/*
 * Builds each placeholder's manifest from its constructor's strings and declares no provided
 * services, in step with an install that registers nothing.
 */
#include "kelvo_extension_host/placeholders.hpp"

#include <utility>

#include "kelvo_api/registry.hpp"

namespace kelvo_extension_host::placeholders {

namespace ext = kelvo_api::extension;

ext::ExtensionManifest PlaceholderExtension::manifest() const {
  return ext::ExtensionManifest::builder(id_, name_, "0.1.0").description(description_).build();
}

void PlaceholderExtension::install(ext::ExtensionRegistryBuilder&) const {}

}  // namespace kelvo_extension_host::placeholders
