// project_thread_item_events of some of the events: a reader that needs the
// items of a few turns or ids folds only their events, in place.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "kelvo_api/thread_projection.hpp"

namespace kelvo_api::thread::projection {

// The fold of only the events for which `keep` holds (none copied); a null
// `keep` folds them all.
std::vector<ThreadItemTurnRecord> project_thread_item_events_where(
    std::span<const ThreadItemEvent> events, const std::function<bool(const ThreadItemEvent&)>& keep);

}  // namespace kelvo_api::thread::projection
