/*
 * Folds the runner's state string into a coarser phase and joins it to the destination id with
 * colons.
 */
#include "kelvo_tui/app/runner.hpp"

#include <string_view>

namespace kelvo_tui::app {

std::string runner_status_label(const std::optional<kelvo_protocol::RunnerStatus>& runner) {
  if (!runner) return "runner:local";
  const std::string& state = runner->state;
  // Stays in place when no branch below matches, so an unknown state reads as failed.
  std::string_view phase = "failed";
  if (state == "active") {
    phase = "active";
  } else if (state == "paused" || state == "resumable") {
    phase = "resumable";
  } else if (state == "connecting" || state == "configured") {
    phase = "connecting";
  }
  std::string out = "runner:";
  out += runner->destination_id;
  out += ':';
  out += phase;
  return out;
}

}  // namespace kelvo_tui::app
