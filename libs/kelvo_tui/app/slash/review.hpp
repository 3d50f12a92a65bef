// /review's argument grammar and the labels of review targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_api/review.hpp"

namespace kelvo_tui::app::slash {

struct ReviewCommandArgs {
  std::optional<std::string> publish;
  kelvo_api::review::ReviewTarget target;
  friend bool operator==(const ReviewCommandArgs&, const ReviewCommandArgs&) = default;
};

// "[--base <branch>] [--commit <sha>] [--uncommitted] [--publish <id>]
// [instructions]"; the error message of the first fault otherwise.
std::variant<ReviewCommandArgs, std::string> parse_review_args(std::string_view text);

std::string target_label(const kelvo_api::review::ReviewTarget& target);

}  // namespace kelvo_tui::app::slash
