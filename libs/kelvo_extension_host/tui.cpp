/*
 * Supplies the default status segments and palette sources, and enters them through one extension.
 * manifest() declares their ids as services and install() registers the full descriptors; both
 * draw on the same two list functions, so what is declared matches what is registered.
 */
#include "kelvo_extension_host/tui.hpp"

#include <utility>

#include "kelvo_api/registry.hpp"

namespace kelvo_extension_host::tui {

namespace ext = kelvo_api::extension;
namespace ts = kelvo_api::tui_status;

std::vector<ts::PaletteSourceDescriptor> built_in_palette_sources() {
  return {{"commands", "Commands", 100}, {"threads", "Threads", 90},  {"agents", "Agents", 80},
          {"models", "Models", 70},      {"modes", "Modes", 60},      {"workflow-imports", "Workflow Imports", 55},
          {"media", "Media", 50}};
}

// Takes both lists by value so that the ids can be moved out; titles, priorities and other fields
// are dropped.
std::vector<ext::ProvidedService> built_in_tui_services(std::vector<ts::StatusSegment> segments,
                                                        std::vector<ts::PaletteSourceDescriptor> sources) {
  std::vector<ext::ProvidedService> services;
  services.reserve(segments.size() + sources.size());
  for (ts::StatusSegment& segment : segments) {
    services.push_back({ext::ServiceKind::StatusSegment, std::move(segment.id)});
  }
  for (ts::PaletteSourceDescriptor& source : sources) {
    services.push_back({ext::ServiceKind::PaletteSource, std::move(source.id)});
  }
  return services;
}

ext::ExtensionManifest DefaultTuiExtension::manifest() const {
  auto builder = ext::ExtensionManifest::builder("kelvo-ext-default-tui", "Default TUI Surfaces", "0.1.0")
                     .description("Built-in status line and command palette sources");
  for (ext::ProvidedService& service : built_in_tui_services(ts::built_in_status_segments(), built_in_palette_sources())) {
    // provides() is called on an rvalue, so its result must be assigned back before the next
    // round.
    builder = std::move(builder).provides(std::move(service));
  }
  return std::move(builder).build();
}

// The lists are built afresh for each call, which lets the loops move elements out without
// affecting a later manifest() or install().
void DefaultTuiExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  for (ts::StatusSegment& segment : ts::built_in_status_segments()) builder.status_segment(std::move(segment));
  for (ts::PaletteSourceDescriptor& source : built_in_palette_sources()) builder.palette_source(std::move(source));
}

}  // namespace kelvo_extension_host::tui
