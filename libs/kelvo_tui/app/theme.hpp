// The terminal UI's colour roles. Every colour the UI draws is named by one
// of these fields; a theme stylesheet lays its own values over the built-in
// palette chosen for the terminal.
#pragma once

#include <optional>

#include "kelvo_config/env.hpp"
#include "kelvo_term/style.hpp"
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_tui::app {

using kelvo_term::Color;

// A small flat value: copied into render calls and compared on every frame
// by layout caches, so it owns no memory.
struct Theme {
  bool hide_thinking = false;
  bool borders = true;
  Color text;
  Color text_strong;
  Color commentary;
  Color muted;
  Color subtle;
  Color accent;
  Color accent_soft;
  Color tool;
  Color tool_secondary;
  Color working;
  Color working_sheen;
  Color diff_added;
  Color diff_added_bg;
  Color diff_removed;
  Color diff_removed_bg;
  Color diff_gutter;
  Color shell;
  Color error;
  Color border;
  Color mode_default;
  Color mode_accept_all;
  Color mode_plan;
  Color mode_bypass;
  Color dialog;
  Color dialog_bg;
  Color dialog_shadow;
  Color dialog_key_bg;
  Color selection_fg;
  Color selection_bg;
  Color thinking;
  Color user_message_bg;
  std::optional<Color> background;
  kelvo_term::BorderType border_shape = kelvo_term::BorderType::Rounded;

  friend bool operator==(const Theme&, const Theme&) = default;

  // The built-in palette for a background that is dark (true), light (false)
  // or unknown, and a terminal that shows 24-bit colour or not.
  static Theme builtin(std::optional<bool> dark_background, bool true_color);

  // The built-in palette for the terminal the process runs in; asks the
  // environment (and tmux) on every call, so call it once per build.
  static Theme for_terminal(const kelvo_config::EnvLookup& env = kelvo_config::process_env());
};

}  // namespace kelvo_tui::app
