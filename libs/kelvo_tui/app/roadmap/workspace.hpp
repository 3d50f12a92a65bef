// The roadmap workspace: the whole frame while roadmap mode is on. A
// two-row header, a key footer and six panes (plans, tasks, the focused
// task, workers, validation findings, activity), each drawn anew from the
// mode state every frame; nothing here changes the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/time.hpp"
#include "kelvo_roadmap/document.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/roadmap/mode_state.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::roadmap {

// What the render root tells the workspace about the UI, every frame.
struct WorkspaceStatus {
  std::string model;
  // "roadmap ready", "Working" or "Compacting context".
  std::string activity = "roadmap ready";
  std::string spinner;
  bool running = false;
  // For the workers' ages.
  kelvo_base::DateTime now;
};

// The conversation's rows for the activity pane: lines that are wrapped at
// the pane's width when drawn, and the rows the timeline's own window skips.
struct ActivityText {
  std::vector<kelvo_term::Line> lines;
  std::size_t skip = 0;
};

// Lengths here count terminal cells: the panes are laid out in columns.
std::size_t cell_count(std::string_view text);
// Cut to at most `limit` cells between whole graphemes, the last one "…"
// when anything was cut.
std::string clip(std::string_view text, std::size_t limit);
// `width` cells of "█" and "░", the filled ones rounded up; empty for a
// total or width of 0.
std::string progress_bar(std::size_t done, std::size_t total, std::size_t width);
// The title without " Implementation Plan", else the file stem, else "untitled".
std::string plan_display_title(const kelvo_roadmap::DocumentSummary& summary);

kelvo_term::Paragraph header(const RoadmapModeState& state, const Theme& theme, const WorkspaceStatus& status,
                             std::uint16_t width);
kelvo_term::Paragraph footer(const Theme& theme, std::uint16_t width);
// One worker row; `width` is the inner width of the workers pane.
kelvo_term::Line worker_row(const kelvo_roadmap::ThreadAttachment& attachment, bool selected, bool last,
                            std::size_t width, const Theme& theme, const kelvo_base::DateTime& now);

// The frame of one pane.
kelvo_term::Block panel(std::string title, const Theme& theme, bool focused);
// One line for each of the first 8 findings.
std::vector<kelvo_term::Line> validation_gate(const std::vector<kelvo_roadmap::Diagnostic>& findings,
                                              const Theme& theme);

// Which items of a list pane `height` rows high show, around item `selected`,
// and how many are hidden above and below (each then shown as a row).
struct VisibleWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t above = 0;
  std::size_t below = 0;
};
VisibleWindow visible_window(std::size_t items, std::size_t selected, std::size_t height);

// Where the activity pane's text goes inside `area` (borders off).
kelvo_term::Rect activity_inner_area(kelvo_term::Rect area);

void render_roadmap_workspace(kelvo_term::Buffer& buf, kelvo_term::Rect area, const RoadmapModeState& state,
                              const Theme& theme, const WorkspaceStatus& status, const ActivityText& activity);

}  // namespace kelvo_tui::app::roadmap
