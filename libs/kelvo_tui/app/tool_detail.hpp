// The tool detail view: one tool call of the timeline shown in full (its
// command, arguments and output) in a read-only modal with scrolling,
// panning and line wrapping; on the desktop an option panel with the same
// content.
#pragma once

#include <cstdint>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/scroll_accel.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/interaction.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {

struct ToolDetailModal {
  timeline::ToolDetail detail;
  ScrollAccelState wheel;
  std::uint16_t scroll = 0;  // first shown body line
  std::uint16_t pan = 0;     // first shown column while not wrapping
  bool wrap = true;
  bool output_only = false;

  ToolDetailModal(timeline::ToolDetail shown, float scroll_speed, bool scroll_acceleration);

  // False when the view is to close.
  bool handle_key(const kelvo_term::KeyEvent& key);
  // Scrolls or pans the body; its other moves do nothing.
  void move(PanelMove direction);
  // k and j scroll, o toggles the output alone, w the wrapping.
  void shortcut(char32_t key);
  void toggle_output_only();
  void toggle_wrap();
  // Wheel steps scroll the body; always true.
  bool handle_mouse(kelvo_term::MouseEvent::Kind kind, Instant now);
  // A newer copy of the same call; the position, wrap and mode stay.
  void update_detail(timeline::ToolDetail newer) { detail = std::move(newer); }
  NativePanel native() const;
};

// Draws the view centred over `area`.
void render_tool_detail_modal(kelvo_term::Buffer& buf, kelvo_term::Rect area, const ToolDetailModal& modal,
                              const Theme& theme);

}  // namespace kelvo_tui::app
