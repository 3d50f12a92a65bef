// The composer's look and size, and the small widgets around it: queued
// follow-up lines with their buttons, the attachments bar's remove
// buttons, the copied notice and the voice "transcribing..." line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_term/widgets/textarea.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/frame/hits.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::frame {

// Built anew for every frame.
struct ComposerStyle {
  kelvo_api::policy_mode::PolicyMode policy_mode = kelvo_api::policy_mode::PolicyMode::Default;
  // "Ultra", "Agent Swarm", "Ultra · Agent Swarm" or none.
  std::optional<std::string> mode_label;
  // The model's display name and reasoning setting.
  std::string composer_label;
  Theme theme;
  // The composer's text starts with "!".
  bool shell_mode = false;
};

// "Approve", "Accept All" or "Plan" (with " - " and the name when one is
// given); for bypass the name alone, or nothing.
std::string composer_mode_label(kelvo_api::policy_mode::PolicyMode mode, const std::optional<std::string>& name);
// The composer's left bar: `shell` in shell mode, else the policy mode's colour
// (`accent` for bypass).
kelvo_term::Color composer_border_color(const ComposerStyle& style);

// Sets the text area's colours and placeholder for this frame.
void apply_composer_style(kelvo_term::TextArea& composer, const ComposerStyle& style);
// Rows the composer asks for at `width` columns: its wrapped text plus 3 rows
// of padding, between 4 and 9.
std::uint16_t composer_height(const kelvo_term::TextArea& composer, std::uint16_t width);
// Draws the composer with its bar, padding and status row; sets the frame's
// cursor when `show_cursor`.
void render_composer(kelvo_term::Frame& frame, kelvo_term::Rect area, kelvo_term::TextArea& composer,
                     const ComposerStyle& style, const std::vector<std::string>& hints, bool show_cursor);

// 0 when hidden; else the lines plus 2, between 3 and 8.
std::uint16_t event_log_height(bool shown, std::uint16_t lines);

// "↳ ", the prompt cut to 72 characters, "  #" and its position.
kelvo_term::Line queued_prompt_line(std::size_t index, std::string_view text, const Theme& theme);

// Labels "edit", "steer" and "del".
std::string_view queued_button_label(QueuedPromptButton::Kind kind);
std::vector<QueuedPromptButton> queued_prompt_buttons(kelvo_term::Rect band, std::size_t prompts);

// 0 without attachments; else the count plus a heading row, between 2 and 4.
std::uint16_t image_attachment_height(std::size_t attachments);
std::vector<ImageRemoveButton> image_attachment_remove_buttons(kelvo_term::Rect bar, std::size_t attachments);

// The row above the composer, right-aligned, for "Copied to clipboard".
std::optional<kelvo_term::Rect> copied_helper_area(kelvo_term::Rect composer);
kelvo_term::Paragraph copied_helper_widget(const Theme& theme);
kelvo_term::Paragraph voice_transcribing_widget(const Theme& theme, WorkingSpinner spinner, std::uint64_t tick);

}  // namespace kelvo_tui::app::frame
