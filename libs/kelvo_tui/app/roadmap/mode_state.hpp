// Roadmap mode's state: the project's roadmap documents, the plan that is
// loaded with its validation findings, the focused pane, task and worker,
// and the option panel the desktop draws for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_roadmap/document.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app::roadmap {

// In cycle order.
enum class RoadmapPaneFocus : std::uint8_t { Plans, Tasks, Task, Agents, Validation, Activity };
std::string_view pane_label(RoadmapPaneFocus focus);

// The path under `project_root` when it lies there (else whole), with "/".
std::string rel(const std::filesystem::path& project_root, const std::filesystem::path& path);

// The plan path "/roadmap <word>" names: "roadmap/…" unchanged, else under
// roadmap/, with ".md" added when missing.
std::string roadmap_slash_path(std::string_view word);

class RoadmapModeState {
 public:
  std::vector<kelvo_roadmap::DocumentSummary> documents;
  std::vector<kelvo_roadmap::ThreadAttachment> threads;
  std::vector<kelvo_roadmap::Diagnostic> diagnostics;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> plan_path;
  std::optional<kelvo_roadmap::Document> document;
  std::optional<std::string> focused_task_id;
  std::optional<std::string> selected_thread_id;
  std::uint16_t task_scroll = 0;
  std::uint16_t validation_scroll = 0;
  std::uint16_t activity_scroll = 0;
  RoadmapPaneFocus focus = RoadmapPaneFocus::Tasks;

  // On `plan` ("02-storage", "02-storage.md" or "roadmap/02-storage.md"), or
  // the first document without one. Throws on a listing, read or parse
  // failure and on a plan outside roadmap/*.md.
  static RoadmapModeState load(const std::filesystem::path& project_root, const std::optional<std::string>& plan);
  // What the application installs when loading failed.
  static RoadmapModeState empty(std::optional<std::string> requested_plan);

  // The plan's file name, or "select".
  std::string label() const;
  // Past the end: nothing. A failed read leaves the state as it was.
  void select_plan_at(std::size_t index);
  RoadmapPaneFocus focus_next_pane();
  RoadmapPaneFocus focus_previous_pane();
  // Never wraps; a negative step moves one plan back.
  std::optional<std::string> focus_plan_by_delta(std::int64_t delta);
  std::optional<std::string> focus_next_plan() { return focus_plan_by_delta(1); }
  std::optional<std::string> focus_previous_plan() { return focus_plan_by_delta(-1); }
  // Never wrap.
  std::optional<std::string> focus_next_task();
  std::optional<std::string> focus_previous_task();
  // Wrap at both ends.
  std::optional<std::string> select_next_thread();
  std::optional<std::string> select_previous_thread();
  std::optional<std::string> focused_task_heading() const;
  // Unchecked tasks no known worker holds, in document order, at most `limit`.
  std::vector<std::string> fan_out_task_ids(std::size_t limit) const;
  void validate_selected_document();
  NativePanel native_panel(const std::deque<std::string>& recent_events) const;
  // The user's request wrapped in the orchestrator's roadmap context.
  std::string prompt_context(std::string_view request) const;
  // Only a plan choice can fail (it throws).
  void select_native(std::size_t index);

 private:
  void take_document(kelvo_roadmap::Document document);
  std::optional<std::string> move_task(bool forward);
  std::optional<std::string> move_thread(bool forward);
};

}  // namespace kelvo_tui::app::roadmap
