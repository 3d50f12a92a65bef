// The three panels that can stand between the timeline and the composer:
// the event log (the newest status messages), the bar of files and images
// attached to the prompt being written, and the follow-up inputs queued
// while a turn runs. The last two carry small buttons whose rectangles the
// frame leaves for the mouse.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/hits.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::frame {

// The newest 6 messages, oldest first, under an " events " rule; "No events
// yet." when there are none.
kelvo_term::Paragraph event_log_panel(const std::deque<std::string>& recent_events, const Theme& theme);

// One attachment as the bar shows it: its label and, for a file, its path.
struct AttachmentRow {
  std::string label;
  std::optional<std::string> path;  // none for a saved image
  bool marked = false;              // the next Backspace removes it
};
// The last 3 attachments under an " attached images " rule, then a
// "+N more image(s)" line. A marked row is drawn selected, with a hint that
// Backspace again removes it.
kelvo_term::Paragraph attachments_panel(const std::vector<AttachmentRow>& attachments, const Theme& theme);
// Draws the "[x]" of each attachment shown in `band`; the rectangles, for the mouse.
std::vector<ImageRemoveButton> draw_attachment_buttons(kelvo_term::Buffer& buf, kelvo_term::Rect band,
                                                       std::size_t attachments, const Theme& theme);

// The heading, the first 3 of the prompts shown and a line counting the rest.
kelvo_term::Paragraph queued_inputs_panel(const std::vector<std::string>& prompts, const Theme& theme);
// The queued prompt a button acts on, by its position in the whole queue.
using HoveredQueuedButton = std::pair<std::size_t, QueuedPromptButton::Kind>;
// Draws the "edit", "steer" and "del" buttons of the rows shown in `band`.
// `positions` are the shown prompts' positions in the whole local queue; the
// returned buttons carry those positions in `row`.
std::vector<QueuedPromptButton> draw_queued_buttons(kelvo_term::Buffer& buf, kelvo_term::Rect band,
                                                    const std::vector<std::size_t>& positions,
                                                    const std::optional<HoveredQueuedButton>& hovered,
                                                    const Theme& theme);

}  // namespace kelvo_tui::app::frame
