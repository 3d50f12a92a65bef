/*
 * Computes sizes, positions, animation values and short texts for the window from plain arguments.
 * Time is passed in as `now`, so the same input gives the same frame. Only Peek holds state:
 * transition() records where an animation starts and progress() derives the current value, which
 * peek_frame() turns into insets and opacities. The text helpers at the end walk UTF-8 by
 * character and step over invalid bytes one or more at a time, so they always reach the end.
 */
#include "kelvo_desktop/model/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model {

namespace {
float seconds_since(Instant start, Instant now) {
  return std::chrono::duration<float>(now - start).count();
}
}  // namespace

float sidebar_width(float window_width) { return std::clamp(window_width * 0.23F, 218.0F, 274.0F); }

Slide sidebar_slide(bool open, const std::optional<SidebarMotion>& motion, Instant now) {
  const float target = open ? 1.0F : 0.0F;
  if (!motion) return Slide{target, false};
  const float t = std::clamp(seconds_since(motion->start, now) / 0.16F, 0.0F, 1.0F);
  // The share of the way still to go. Opening from 0, after 80 ms t is 0.5, this is 0.125 and the
  // fraction is 0.875.
  const float eased = (1 - t) * (1 - t) * (1 - t);
  const float fraction = target + (motion->value - target) * eased;
  // Running until the time is up, not merely while strictly between 0 and
  // 1: a frame drawn at the very instant of the toggle shows 0 and must not
  // end the slide before it starts.
  return Slide{fraction, t < 1 && fraction != target};
}

float Peek::progress(Instant now) const {
  if (!start) return shown ? 1.0F : 0.0F;
  const float a = start_value;
  const float t = std::max(0.0F, seconds_since(*start, now)) / (shown ? 0.14F : 0.10F);
  // `start` stays set after the animation has ended, so the final value has to come from here.
  if (t >= 1) return shown ? 1.0F : 0.0F;
  // Showing eases out from the start value to 1; hiding, below, follows a smoothstep from it down
  // to 0.
  if (shown) return 1 - (1 - a) * (1 - t) * (1 - t) * (1 - t);
  return a * (1 - t * t * (3 - 2 * t));
}

void Peek::transition(bool show, Instant now, bool animations_off) {
  // A repeated request must not restart an animation that is under way.
  if (show == shown) return;
  if (animations_off) {
    start.reset();
    start_value = 0;
  } else {
    // Read before `start` and `shown` change, because progress() depends on both. A peek reversed
    // 70 ms into showing from 0 starts hiding at 0.875 instead of jumping to 1.
    start_value = progress(now);
    start = now;
  }
  shown = show;
}

PeekFrame peek_frame(float p) {
  // The two insets always add up to 16, so the pane keeps its width while it moves: from -300 and
  // 316 at p = 0 to 6 and 10 at p = 1.
  return PeekFrame{6 - 306 * (1 - p), 306 * (1 - p) + 10, 0.55F + 0.45F * p, 1 - p};
}

float floating_pane_height(std::size_t rows, bool has_error) {
  const float base = has_error ? 126.0F : 92.0F;
  if (rows == 0) return base + kRowHeight;
  return base + kRowHeight * static_cast<float>(std::min<std::size_t>(rows, 11));
}

Rgba window_background(const std::optional<TermColor>& theme_background) {
  if (!theme_background || std::holds_alternative<term_color::Reset>(*theme_background)) return rgb_hex(0x1A1917);
  return rgb_hex(term_color_rgb(*theme_background, 0x1A1917));
}

WindowPlace first_window_place(WindowPlace area, int width, int height) {
  WindowPlace out;
  // At least 1 px, even when the area is empty.
  out.width = std::max(1, std::min(width, area.width));
  out.height = std::max(1, std::min(height, area.height));
  // area.x is added because a screen's area need not start at 0. A width of 1200 in an area of
  // 1920 leaves 360 on each side.
  out.x = area.x + (area.width - out.width) / 2;
  out.y = area.y + (area.height - out.height) / 2;
  return out;
}

float strip_reveal_offset(float offset, float max_offset, float view_left, float view_right, float tab_left,
                          float tab_right) {
  float delta = 0;
  if (tab_left < view_left) {
    delta = tab_left - view_left;
  } else if (tab_right > view_right) {
    // The smaller step wins, so the tab's start is never pushed out of view. With a view of 0..300
    // and a tab at 250..650 it scrolls by 250, not 350.
    delta = std::min(tab_right - view_right, tab_left - view_left);
  }
  // The inner max keeps the upper bound from falling below 0, for which std::clamp is undefined.
  return std::clamp(offset + delta, 0.0F, std::max(0.0F, max_offset));
}

BarLayout bar_layout(float viewport_width, float window_controls_width, bool fps_shown, bool translucent,
                     bool active_project_split) {
  BarLayout b;
  b.available = viewport_width - window_controls_width - 8 - (fps_shown ? 76.0F : 0.0F) - (translucent ? 16.0F : 0.0F);
  b.split_room = b.available >= 385 && !active_project_split;
  // The control steps below are chosen from what is left after the split buttons. An available
  // width of 400 has room for them, leaves 346, selects WithSwitcher and gives tabs of 346 - 166 =
  // 180.
  b.w = b.available - (b.split_room ? 54.0F : 0.0F);
  if (b.w >= 488) {
    b.controls = BarControls::All;
    b.reserved = 270;
  } else if (b.w >= 308) {
    b.controls = BarControls::WithSwitcher;
    b.reserved = 166;
  } else if (b.w >= 250) {
    b.controls = BarControls::ThreadsAndNew;
    b.reserved = 112;
  } else {
    b.controls = BarControls::ThreadsOnly;
    b.reserved = 78;
  }
  b.tab_width = std::clamp(b.w - b.reserved, 112.0F, 228.0F);
  b.tab_min_width = std::min(b.tab_width, 144.0F);
  return b;
}

std::optional<int> shortcut_number(std::size_t index, std::size_t count) {
  if (index < 8) return static_cast<int>(index) + 1;
  // Reached from the ninth project on: of 12 projects, index 11 gets 9 and indices 8 to 10 get
  // nothing.
  if (index + 1 == count) return 9;
  return std::nullopt;
}

std::string project_tab_description(std::string_view detail, std::optional<std::string_view> label_name,
                                    bool bookmarked, std::optional<std::string_view> alert, bool working,
                                    std::optional<int> shortcut) {
  std::string out(detail);
  const std::string_view sep = " \u00b7 ";
  if (label_name) out.append(sep).append(*label_name).append(" label");
  if (bookmarked) out.append(sep).append("Bookmarked");
  // An alert takes the place of "Working"; the two are never shown together.
  if (alert) {
    out.append(sep).append(*alert);
  } else if (working) {
    out.append(sep).append("Working");
  }
  if (shortcut) out.append(sep).append("Ctrl+").append(std::to_string(*shortcut));
  return out;
}

std::string PaneCommand::tooltip() const { return std::string(label) + "   " + std::string(shortcut); }

std::vector<PaneCommand> pane_commands(bool zoomed) {
  return {
      {"SplitRight", "Split Right", "Ctrl+D", "Control+D"},
      {"SplitDown", "Split Down", "Ctrl+Shift+D", "Control+Shift+D"},
      zoomed ? PaneCommand{"Collapse", "Restore Panes", "Ctrl+Shift+Enter", "Control+Shift+Enter"}
             : PaneCommand{"Expand", "Zoom Pane", "Ctrl+Shift+Enter", "Control+Shift+Enter"},
      {"Close", "Close Pane", "Ctrl+W", "Control+W"},
  };
}

float switcher_height(std::size_t choices) {
  if (choices == 0) return 103;
  return 67 + 36 * static_cast<float>(std::min<std::size_t>(choices, 8));
}

std::string_view switcher_placeholder(int screen, bool computesdk_key_known) {
  switch (screen) {
    case 0: return "Search projects, threads, commands, SSH hosts or paste a folder path";
    case 1: return "Search bookmarked projects";
    case 2: return "Sandboxes \u203a Lumo \u00b7 Search machines and actions";
    case 3:
      return computesdk_key_known ? "Sandboxes \u203a ComputeSDK \u00b7 Search sandboxes and actions"
                                  : "ComputeSDK \u203a API key \u00b7 Copy your key, then choose an action";
    case 4: return "Sandboxes \u00b7 Search providers";
    case 5: return "Clone current GitHub project \u00b7 SSH alias or user@host";
    case 6: return "Sandboxes \u203a Project setup";
    case 7: return "SSH alias or ssh://user@host/path";
    case 8: return "Search themes";
    default: return "";
  }
}

PickerPlacement picker_popup(std::string_view name, std::optional<std::size_t> items, float window_width,
                             float window_height, const Rect& anchor) {
  PickerPlacement p;
  const float base = name == "effort" ? 256.0F : name == "models" ? 328.0F : 370.0F;
  p.width = std::min(window_width - 24, base);
  const bool modes = name == "modes";
  const float start = modes ? anchor.x : anchor.x + anchor.w - p.width;
  // The left margin is applied last and so wins when the window is too narrow for both margins.
  p.left = std::max(std::min(start, window_width - p.width - 12), 12.0F);
  const float above = anchor.y - 58;
  const float below = window_height - (anchor.y + anchor.h) - 10;
  // Opens below only when there is less than 300 above and more room below; otherwise it stays
  // above.
  p.below = above < 300 && above < below;
  const float room = std::max((p.below ? below : above) - 7, 0.0F);
  if (p.below) {
    // `top` counts from under the tab bar while the anchor is in window coordinates, hence the
    // subtraction.
    p.top = std::max(anchor.y + anchor.h - kTabBarHeight + 7, 0.0F);
  } else {
    p.bottom = std::max(window_height - anchor.y + 7, 0.0F);
  }
  if (modes) {
    p.height = std::min(room, 274.0F);
  } else {
    // Only whole rows count: a room of 300 fits floor(240 / 34) = 7, so 20 items give a height of
    // 60 + 34 * 7 = 298.
    const float rows = std::clamp(std::floor((room - 60) / 34), 1.0F, 9.0F);
    // An unknown or zero count takes one and a half rows, a height of 111 where there is room.
    const float n = items && *items > 0 ? static_cast<float>(*items) : 1.5F;
    p.height = std::min(room, 60 + 34 * std::min(n, rows));
  }
  return p;
}

std::string ellipsize(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < max_chars) {
    pos += std::max<std::size_t>(1, kelvo_base::decode_utf8(text, pos).length);
    ++chars;
  }
  // The whole text fits within the limit and is returned unchanged.
  if (pos >= text.size()) return std::string(text);
  if (max_chars == 0) return "\u2026";
  // Room for the ellipsis itself: drop the last kept character.
  std::size_t cut = 0;
  // Counts again from the start and stops one character earlier: "abcdef" with a limit of 4
  // becomes "abc" and the ellipsis.
  std::size_t kept = 0;
  while (kept + 1 < max_chars) {
    cut += std::max<std::size_t>(1, kelvo_base::decode_utf8(text, cut).length);
    ++kept;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string strip_controls(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = kelvo_base::decode_utf8(text, pos);
    const std::size_t len = std::max<std::size_t>(1, c.length);
    const char32_t v = c.value;
    // Tests the decoded character, not the bytes, since 0x80 to 0x9F also occur as continuation
    // bytes of ordinary characters.
    const bool control = v < 0x20 || v == 0x7F || (v >= 0x80 && v <= 0x9F);
    // A carriage return isn't exempt, so CR LF becomes a plain line feed.
    const bool kept_space = keep_newlines && (v == U'\n' || v == U'\t');
    // Invalid UTF-8 is dropped along with the controls.
    if (c.valid && (!control || kept_space)) out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

}  // namespace kelvo_desktop::model
