// Pi's native session entries as the contract's records: the projection of
// a "get_entries" answer, one page at a time.
#pragma once

#include <cstddef>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend::session_entries {

namespace se = kelvo_api::backend::session_entries;

// At most `limit` entries of Pi's answer data; throws kelvo_base::Error.
se::BackendSessionEntries project(const kelvo_base::Json& data, std::size_t limit);
se::BackendSessionEntry entry(const kelvo_base::Json& value);
// The branch points of a "get_fork_messages" answer.
std::vector<kelvo_api::backend::BackendBranchPoint> branch_points(const kelvo_base::Json& data);

}  // namespace kelvo_ext_pi_backend::session_entries
