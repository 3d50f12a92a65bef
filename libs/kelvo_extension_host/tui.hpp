// The built-in status-line segments and command-palette sources, entered
// into the registry by one extension so that they are declared like any
// other service.
#pragma once

#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tui_status.hpp"

namespace kelvo_extension_host::tui {

// The seven palette sources, highest priority first.
std::vector<kelvo_api::tui_status::PaletteSourceDescriptor> built_in_palette_sources();
// One StatusSegment service per segment, then one PaletteSource per source.
std::vector<kelvo_api::extension::ProvidedService> built_in_tui_services(
    std::vector<kelvo_api::tui_status::StatusSegment> segments,
    std::vector<kelvo_api::tui_status::PaletteSourceDescriptor> sources);

// "kelvo-ext-default-tui".
class DefaultTuiExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_extension_host::tui
