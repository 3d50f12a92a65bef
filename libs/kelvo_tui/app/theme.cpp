/*
 * Builds the built-in theme in two steps: the background picks one of two palettes of indexed
 * colours, then the colour depth decides how the user message background is given, as RGB or as an
 * index. No other role depends on the depth. Roles that are not set here keep the defaults of
 * Theme.
 */
#include "kelvo_tui/app/theme.hpp"

#include "kelvo_tui/app/terminal_theme.hpp"

namespace kelvo_tui::app {

namespace {

Color ix(std::uint8_t i) { return Color::indexed(i); }

Theme dark_palette() {
  Theme t;
  t.commentary = ix(15);
  t.muted = ix(244);
  t.subtle = ix(245);
  t.accent = ix(212);
  t.accent_soft = ix(183);
  t.tool = ix(244);
  t.tool_secondary = ix(244);
  t.working = ix(15);
  t.working_sheen = ix(183);
  t.diff_added = ix(114);
  t.diff_added_bg = ix(22);
  t.diff_removed = ix(210);
  t.diff_removed_bg = ix(52);
  t.diff_gutter = ix(246);
  t.shell = ix(220);
  t.error = ix(196);
  t.border = ix(244);
  t.mode_default = ix(214);
  t.mode_accept_all = ix(40);
  t.mode_plan = ix(75);
  t.mode_bypass = ix(244);
  t.dialog = ix(62);
  t.dialog_key_bg = ix(238);
  t.selection_bg = ix(212);
  t.thinking = ix(220);
  return t;
}

Theme light_palette() {
  Theme t;
  t.commentary = ix(16);
  t.muted = ix(240);
  t.subtle = ix(240);
  t.accent = ix(198);
  t.accent_soft = ix(96);
  t.tool = ix(240);
  t.tool_secondary = ix(240);
  t.working = ix(16);
  t.working_sheen = ix(96);
  t.diff_added = ix(28);
  t.diff_added_bg = ix(194);
  t.diff_removed = ix(160);
  t.diff_removed_bg = ix(224);
  t.diff_gutter = ix(244);
  t.shell = ix(160);
  t.error = ix(160);
  t.border = ix(240);
  t.mode_default = ix(166);
  t.mode_accept_all = ix(28);
  t.mode_plan = ix(25);
  t.mode_bypass = ix(240);
  t.dialog = ix(62);
  t.dialog_key_bg = ix(252);
  t.selection_bg = ix(198);
  t.thinking = ix(130);
  return t;
}

}  // namespace

Theme Theme::builtin(std::optional<bool> dark_background, bool true_color) {
  // Matches only a background known to be light; testing `!dark_background` would be true for an
  // unknown one as well. Unknown goes on to the dark palette.
  if (dark_background == std::optional<bool>(false)) {
    Theme t = light_palette();
    t.user_message_bg = true_color ? Color::rgb(239, 239, 239) : ix(254);
    return t;
  }
  Theme t = dark_palette();
  // Tests that the answer is known, not what it is: a known light background has already returned,
  // so a value here is true. With an unknown background the role keeps its default, so no dark
  // block is painted on what may be a light screen.
  if (dark_background) t.user_message_bg = true_color ? Color::rgb(44, 44, 44) : ix(236);
  return t;
}

Theme Theme::for_terminal(const kelvo_config::EnvLookup& env) {
  return builtin(detect_dark_background(env), detect_terminal_color_depth(env));
}

}  // namespace kelvo_tui::app
