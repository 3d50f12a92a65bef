// The findings of the last code review of the main thread, as the review
// panel keeps them, and their text for the timeline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kelvo_api/review.hpp"

namespace kelvo_tui::app {

struct ReviewPanelState {
  std::string review_id;
  kelvo_api::review::ReviewOutput output;  // every finding kept
  std::size_t selected = 0;                // the focus, at the top at first

  static ReviewPanelState make(std::string review_id, kelvo_api::review::ReviewOutput output) {
    return ReviewPanelState{std::move(review_id), std::move(output), 0};
  }
};

// "Review of {label}", then one entry per finding, or "No findings.".
std::string findings_transcript(std::string_view label, const kelvo_api::review::ReviewOutput& output);

}  // namespace kelvo_tui::app
