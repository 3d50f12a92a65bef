// What a session panel is asked to do, by the terminal's keys and the
// desktop's commands alike: each panel carries these out itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvo_term/event.hpp"
#include "kelvo_term/text_edit.hpp"
#include "kelvo_tui/app/timeline/interaction.hpp"

namespace kelvo_tui::app {

// How a panel is asked to move: its arrows, pages and ends, and Next and
// Previous (Tab and Shift+Tab). What each does is the panel's own (a
// selection, a scroll, a pane).
enum class PanelMove : std::uint8_t { Up, Down, Left, Right, PageUp, PageDown, Home, End, Next, Previous };

// What a panel is asked, by its keys or the desktop's commands: a move,
// its accept (Return) or close (Escape), its step back (Backspace), the
// submit of a multi-line answer (F2), or the shortcut of a character (with
// Shift or not).
struct PanelOp {
  enum class Kind : std::uint8_t { Move, Accept, Close, Back, Submit, Shortcut };
  Kind kind = Kind::Accept;
  PanelMove move = PanelMove::Down;
  char32_t shortcut = 0;
  bool shift = false;
  friend bool operator==(const PanelOp&, const PanelOp&) = default;
};

// The operation an option standing for one of the panel's keys names, by
// that key's name ("y", "Enter", "F2",
// "Up", "Space"); none for a name that is none of a panel's.
std::optional<PanelOp> panel_option_op(std::string_view key);

// What a move is to a timeline with the key focus (its arrows, ends and
// pages); none for the sideways and focus moves, which it leaves.
std::optional<timeline::TimelineKey> timeline_step_of_move(PanelMove direction);
// The caret's move a move is in a text field; none for the page and focus
// moves, which move no caret.
std::optional<kelvo_term::TextEdit> text_edit_of_move(PanelMove direction);

}  // namespace kelvo_tui::app
