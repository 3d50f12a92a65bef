// A long thread's turn lifecycle snapshot, taken in parts at once: reading
// each of thousands of stored records took as long as the snapshot's
// callers (a look at the thread, a turn's start) waited for it.
#pragma once

#include <cstddef>
#include <vector>

#include "kelvo_api/extension_state.hpp"
#include "kelvo_api/lifecycle.hpp"

namespace kelvo_core::runtime {

// kelvo_api::lifecycle::turn_lifecycle_snapshot of `states`, from the
// snapshots of `parts` runs of them in order, taken on threads of their
// own (the first on the caller's): a turn's newest record of the later run
// wins on the same instant, as the later record does. Fewer parts where
// `states` are few. `states` is only read.
kelvo_api::lifecycle::TurnLifecycleSnapshot snapshot_in_parts(
    const std::vector<kelvo_api::extension_state::ExtensionStateRecord>& states, std::size_t parts);

}  // namespace kelvo_core::runtime
