// The answer of "turn/follow_up": which turn the input joined and whether it
// was queued or handled at once.
#pragma once

#include <string>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct TurnFollowUpResult {
  std::string turn_id;
  kelvo_api::backend::QueuedInputDisposition disposition = kelvo_api::backend::QueuedInputDisposition::Queued;
  friend bool operator==(const TurnFollowUpResult&, const TurnFollowUpResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnFollowUpResult>) {
  using kelvo_base::field;
  using R = TurnFollowUpResult;
  return kelvo_base::record<R>("TurnFollowUpResult", field("turnId", &R::turn_id),
                               field("disposition", &R::disposition));
}

}  // namespace kelvo_protocol
