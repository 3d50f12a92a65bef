/*
 * Builds the plain text of a finished review, one block per finding with its priority tag and
 * title, followed by the location and body when they are not empty.
 */
#include "kelvo_tui/app/review_panel.hpp"

namespace kelvo_tui::app {

std::string findings_transcript(std::string_view label, const kelvo_api::review::ReviewOutput& output) {
  std::string text = "Review of " + std::string(label);
  if (output.findings.empty()) return text + "\nNo findings.";
  for (const auto& finding : output.findings) {
    const char* priorities[] = {"P0", "P1", "P2", "P3"};
    text += "\n\n[" + std::string(priorities[static_cast<std::size_t>(finding.priority) & 3]) + "] " +
            std::string(finding.display_title());
    const auto& where = finding.code_location;
    if (!where.absolute_file_path.empty()) {
      text += "\n" + where.absolute_file_path + ":" + std::to_string(where.line_range.start);
      // The end is added only when it lies after the start: 12 to 18 gives ":12-18", 12 to 12
      // gives ":12".
      if (where.line_range.end > where.line_range.start) text += "-" + std::to_string(where.line_range.end);
    }
    if (!finding.body.empty()) text += "\n" + finding.body;
  }
  return text;
}

}  // namespace kelvo_tui::app
