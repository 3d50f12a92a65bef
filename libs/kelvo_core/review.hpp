// The [review] settings the runtime keeps for the reviews it starts.
#pragma once

#include <optional>
#include <string>

namespace kelvo_core::review {

struct RuntimeReviewConfig {
  std::optional<std::string> default_publisher;  // publisher id used when a review names none
  std::optional<std::string> model;              // model of review turns
  friend bool operator==(const RuntimeReviewConfig&, const RuntimeReviewConfig&) = default;
};

}  // namespace kelvo_core::review
