// Params of "review/start"; the other records of the code-review methods
// ("review/publish", "review/publishers/list") are in params.hpp and vcs.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/review.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/json_record.hpp"
// ReviewPublishParams; ReviewStartResult and ReviewPublishersListResult.
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/vcs.hpp"

namespace kelvo_protocol {

// Inline waits for the review's findings; detached answers at once and the
// findings arrive as "review/completed".
enum class ReviewDelivery : std::uint8_t { Inline, Detached };
constexpr auto json_enum(kelvo_base::JsonTag<ReviewDelivery>) {
  return kelvo_base::enum_names<ReviewDelivery>("ReviewDelivery",
                                                {{ReviewDelivery::Inline, "inline"}, {ReviewDelivery::Detached, "detached"}});
}

struct ReviewStartParams {
  std::string thread_id;
  kelvo_api::review::ReviewTarget target;  // default: the uncommitted changes
  ReviewDelivery delivery = ReviewDelivery::Inline;
  std::optional<kelvo_api::review::ReviewDestination> publish;
  friend bool operator==(const ReviewStartParams&, const ReviewStartParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewStartParams>) {
  using kelvo_base::field;
  using P = ReviewStartParams;
  return kelvo_base::record<P>("ReviewStartParams", field("threadId", &P::thread_id),
                               field("target", &P::target).with_default(),
                               field("delivery", &P::delivery).with_default(),
                               field("publish", &P::publish).skip_if_absent());
}

}  // namespace kelvo_protocol
