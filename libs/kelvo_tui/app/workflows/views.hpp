// Drawing of the workflow runs: the overlay (approval prompt, run list, run
// detail), the suggestion line above the composer and the progress panel.
// Pure drawing over WorkflowUiState; nothing here changes the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/workflows/state.hpp"

namespace kelvo_tui::app::workflows {

// Whether render_overlay draws anything: a pending approval or an open page.
bool overlay_shown(const WorkflowUiState& state);

// The approval prompt when one is pending, else the open page (the list or
// a run's detail), centred over `area`.
void render_overlay(const WorkflowUiState& state, kelvo_term::Buffer& buf, kelvo_term::Rect area,
                    const Theme& theme);
// One row of the run list: status word, short id, title (highlighted when
// selected) and the phase and agent counts.
kelvo_term::Line workflow_summary_row(const WorkflowRunSummary& summary, bool selected, const Theme& theme);
// " workflow trigger Enter plans a workflow · Esc ignores once".
kelvo_term::Paragraph trigger_line(const Theme& theme);

// The detail page of one run: usage, phases, a window of 8 agents and the
// selected row's details.
void render_detail(kelvo_term::Buffer& buf, kelvo_term::Rect area, const WorkflowUiState& state,
                   std::string_view run_id, const Theme& theme);

// The progress panel of progress_run() for a rectangle of `area`'s size: a
// bordered two-column table from 96 columns and 2 rows, else one line.
kelvo_term::Paragraph progress_panel(const WorkflowUiState& state, kelvo_term::Rect area, const Theme& theme);
// "59s", "1m0s", "1h30m".
std::string elapsed_label(std::uint64_t ms);
// "<hidden> <label>" padded to `width`, or `width` blanks when nothing is hidden.
std::string overflow_cell(std::size_t total, std::size_t shown, std::size_t width, std::string_view label);
// The current phase's agents (all agents when it has none), not yet
// started first, then by start time; ties keep their stored order.
std::vector<const WorkflowAgentRun*> agents_for_progress(const WorkflowRun& run, const WorkflowPhase* current);

}  // namespace kelvo_tui::app::workflows
