// Whether a request's transcript still begins with items a request writer
// kept from an earlier request.
#pragma once

#include <span>

#include "kelvo_api/transcript_items.hpp"

namespace kelvo_api::transcript {

// Whether `transcript` begins with `items`: told by its buffer when `source`
// (a mark of it) vouches for them, else item by item, and then `source` is
// marked anew so that the next look is told by the buffer again.
inline bool begins_with(const SharedItems& transcript, std::span<const TranscriptItem> items,
                        SharedItems::Mark& source) {
  if (items.size() > transcript.size()) return false;
  if (transcript.holds_unchanged(source, items.size())) return true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!(items[i] == transcript[i])) return false;
  }
  source = transcript.mark();
  return true;
}

}  // namespace kelvo_api::transcript
