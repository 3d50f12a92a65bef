// What the workspace's files share about saved drafts.
#pragma once

#include "kelvo_desktop/model/session.hpp"

namespace kelvo_desktop::model {

// Whether a saved tab holds a draft worth keeping (text or pictures).
inline bool has_draft(const SavedTab& t) { return !t.draft.empty() || !t.images.empty(); }

}  // namespace kelvo_desktop::model
