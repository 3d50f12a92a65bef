// The desktop's side of mentions: installed plugins offered beside files.
#pragma once

#include <vector>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_tui/app/mention/model.hpp"

namespace kelvo_tui::app::mention {

// One "@plugin-id" candidate per installed plugin id (the first record of
// an id wins), in the records' order.
std::vector<MentionCandidate> plugin_candidates(std::vector<kelvo_api::marketplace::InstalledPluginRecord> records);

}  // namespace kelvo_tui::app::mention
