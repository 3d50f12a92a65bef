// The window's numbers as pure functions: sidebar width and slide, the
// thread peek, the tab bar's room and texts, the pane command buttons, the
// switcher and thread dialog boxes and the picker popup's placement.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/pane_layout.hpp"

namespace kelvo_desktop::model {

using Instant = std::chrono::steady_clock::time_point;

constexpr float kTabBarHeight = 48;
constexpr float kRowHeight = 30;  // every thread-sidebar row

// The docked thread pane: 23 % of the window, within 218..274 px.
float sidebar_width(float window_width);

// The sidebar's slide: 160 ms, cubic ease-out from the start value.
struct SidebarMotion {
  Instant start;
  float value = 0;
};
struct Slide {
  float fraction = 0;
  bool running = false;  // another frame is wanted
};
Slide sidebar_slide(bool open, const std::optional<SidebarMotion>& motion, Instant now);

// The thread peek's animation: shows in 140 ms, hides in 100 ms.
struct Peek {
  std::optional<Instant> start;
  float start_value = 0;
  bool shown = false;
  float progress(Instant now) const;
  void transition(bool show, Instant now, bool animations_off);
};
struct PeekFrame {
  float left = 0;            // the floating pane wrapper's left inset
  float right = 0;           // and right inset
  float opacity = 1;         // of the floating pane
  float handle_opacity = 1;  // of the "Preview threads" handle
};
PeekFrame peek_frame(float progress);
// The floating thread pane: 92 px (126 with a load error) and 30 px a row up
// to 11 rows, or one row's height without rows.
float floating_pane_height(std::size_t rows, bool has_error);

// The window's background: the active theme's, else #1A1917.
Rgba window_background(const std::optional<TermColor>& theme_background);

// The tab bar's room.
enum class BarControls : std::uint8_t { ThreadsOnly, ThreadsAndNew, WithSwitcher, All };
struct BarLayout {
  float available = 0;
  bool split_room = false;  // the split buttons fit (54 px reserved)
  float w = 0;
  BarControls controls = BarControls::ThreadsOnly;
  float reserved = 0;
  float tab_width = 0;      // 112..228 px
  float tab_min_width = 0;  // tab_width below 144 px, else 144
};
BarLayout bar_layout(float viewport_width, float window_controls_width, bool fps_shown, bool translucent,
                     bool active_project_split);
// The first window's place on a screen whose available area is given (all
// in logical pixels): the wanted size where it fits, else as much of the
// area as it takes, centred in the area.
struct WindowPlace {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};
WindowPlace first_window_place(WindowPlace area, int width, int height);
// The strip's horizontal scroll offset that brings the tab spanning
// [tab_left, tab_right) into the strip's view [view_left, view_right) with
// the least movement (positions as drawn at `offset`), within 0..max_offset.
// A tab wider than the view shows its start.
float strip_reveal_offset(float offset, float max_offset, float view_left, float view_right, float tab_left,
                          float tab_right);
// Ctrl+1..8 for the first eight projects, Ctrl+9 for the last one from the
// ninth on.
std::optional<int> shortcut_number(std::size_t index, std::size_t count);
// A project tab's description (also its tooltip).
std::string project_tab_description(std::string_view detail, std::optional<std::string_view> label_name,
                                    bool bookmarked, std::optional<std::string_view> alert, bool working,
                                    std::optional<int> shortcut);

// The pane command buttons, with the Linux shortcut spellings.
struct PaneCommand {
  std::string_view icon;       // "SplitRight", "SplitDown", "Expand", "Collapse", "Close"
  std::string_view label;      // also the element id and accessible name
  std::string_view shortcut;   // shown: "Ctrl+D"
  std::string_view binding;    // announced: "Control+D"
  std::string tooltip() const;  // the label, three spaces and the shortcut
};
std::vector<PaneCommand> pane_commands(bool zoomed);

// The switcher dialog: 540 px wide; 103 px high without choices, else
// 67 + 36 a choice up to 8.
float switcher_height(std::size_t choices);
std::string_view switcher_placeholder(int screen, bool computesdk_key_known);

// The composer's picker popup over the window.
struct PickerPlacement {
  float width = 0;
  float left = 0;
  bool below = false;
  float top = 0;     // below: from the area under the tab bar
  float bottom = 0;  // above: from the window's bottom
  float height = 0;
};
PickerPlacement picker_popup(std::string_view name, std::optional<std::size_t> items, float window_width,
                             float window_height, const Rect& anchor);

// Text that must fit: cut after `max_chars` characters with an ellipsis.
std::string ellipsize(std::string_view text, std::size_t max_chars);
// Composed or pasted text without C0 and C1 control characters (line feeds
// and tabs stay when `keep_newlines`).
std::string strip_controls(std::string_view text, bool keep_newlines);

}  // namespace kelvo_desktop::model
