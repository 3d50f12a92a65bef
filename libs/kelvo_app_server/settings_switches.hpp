// Process-wide settings switches that no other library holds yet.
#pragma once

#include <atomic>

namespace kelvo_app_server {

// Whether the workspace search index is on ("settings/set_search_index");
// starts at the configuration's default.
std::atomic<bool>& search_index_switch();

}  // namespace kelvo_app_server
