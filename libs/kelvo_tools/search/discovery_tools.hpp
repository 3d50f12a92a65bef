// The lazy capability catalogue as the model browses it: discovery.list,
// discovery.search and discovery.read over the catalogue files that the
// extension host writes ("index.json" and the detail files beside it), and
// the per-thread promotion records that reading an item leaves.
//
// Nothing is cached: each call resolves the folders from the environment and
// reads the catalogue anew, so a rebuilt catalogue is seen by the next call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/tools.hpp"

namespace kelvo_tools::discovery {

// KELVO_DISCOVERY_CATALOG_DIR as is, else KELVO_CONFIG_DIR/discovery, else
// KELVO_DATA_DIR/discovery, else ~/.kelvo/discovery; throws "could not
// resolve home directory" when none applies.
std::filesystem::path catalog_root();
// KELVO_DISCOVERY_STATE_DIR as is, else <config or data dir>/threads/
// discovery-state, else ~/.kelvo/threads/discovery-state.
std::filesystem::path state_root();

// The catalogue, or none when index.json does not exist. Throws "could not
// read discovery catalog <path>" or "invalid discovery catalog <path>" with
// the cause as the inner message.
std::optional<kelvo_api::discovery::DiscoveryCatalog> load_catalog();

// The successful answer of a tool when there is no catalogue yet: it tells
// the model not to retry.
kelvo_api::tools::ToolResult unavailable_catalog(kelvo_api::tools::ToolCall call, std::string_view retrieval_mode);

// discovery.list, discovery.search, then discovery.read.
void register_tools(kelvo_api::tools::ToolRegistry& registry);

}  // namespace kelvo_tools::discovery
