// The orchestrator's board of a roadmap: every document with its counts, one
// selected document broken into per-task controls with worker prompts, and
// the next thing to do. Computed from the files and the saved state; writes
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_roadmap/document.hpp"

namespace kelvo_roadmap::control {

// Each value pairs with a fixed JSON word in json_enum below, so the enumerators can be reordered
// freely while the quoted words are what readers of the JSON depend on.
enum class RoadmapTaskStatus : std::uint8_t { Done, Ready, Assigned, Pending };
// Kept in the same namespace as the enum so that argument-dependent lookup through JsonTag can
// find it; the json_record functions below rely on the same rule.
constexpr auto json_enum(kelvo_base::JsonTag<RoadmapTaskStatus>) {
  using S = RoadmapTaskStatus;
  return kelvo_base::enum_names<S>("RoadmapTaskStatus",
                                   {{S::Done, "done"}, {S::Ready, "ready"}, {S::Assigned, "assigned"},
                                    {S::Pending, "pending"}});
}

// Carries the fields of Task except body_range, and adds what the board knows beyond the file:
// status, attached threads, an action and a prompt.
struct RoadmapTaskControl {
  std::string id;
  std::string heading;
  bool checked = false;
  std::uint64_t line = 0;
  std::uint64_t level = 0;
  // Names Pending explicitly because Done is the enum's zero value, so a zeroed status would read
  // as finished work.
  RoadmapTaskStatus status = RoadmapTaskStatus::Pending;
  std::vector<std::string> paths;
  std::vector<std::string> run_blocks;
  std::vector<ThreadAttachment> threads;
  // Empty optionals mean there is no action or prompt for this task, which is distinct from an
  // empty string.
  std::optional<std::string> recommended_action;
  std::optional<std::string> dispatch_prompt;
  friend bool operator==(const RoadmapTaskControl&, const RoadmapTaskControl&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapTaskControl>) {
  using kelvo_base::field;
  using T = RoadmapTaskControl;
  // The keys are listed by hand: a member added to the struct but not here still counts in
  // operator== yet never reaches the JSON.
  return kelvo_base::record<T>(
      "RoadmapTaskControl", field("id", &T::id), field("heading", &T::heading), field("checked", &T::checked),
      field("line", &T::line), field("level", &T::level), field("status", &T::status), field("paths", &T::paths),
      field("run_blocks", &T::run_blocks), field("threads", &T::threads),
      field("recommended_action", &T::recommended_action), field("dispatch_prompt", &T::dispatch_prompt));
}

struct RoadmapDocumentControl {
  std::string path;  // relative to the workspace
  std::string title;
  std::string goal;
  std::uint64_t checked_tasks = 0;
  std::uint64_t unchecked_tasks = 0;
  std::optional<std::string> focused_task_id;
  // RoadmapState keeps a primary and an attached thread id apart; the board has room for one id at
  // most.
  std::optional<std::string> selected_thread_id;
  std::vector<RoadmapTaskControl> tasks;
  // An attachment's task_id is optional, so this list can also hold threads that belong to no
  // single task.
  std::vector<ThreadAttachment> threads;
  std::vector<Diagnostic> diagnostics;
  friend bool operator==(const RoadmapDocumentControl&, const RoadmapDocumentControl&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapDocumentControl>) {
  using kelvo_base::field;
  using D = RoadmapDocumentControl;
  return kelvo_base::record<D>(
      "RoadmapDocumentControl", field("path", &D::path), field("title", &D::title), field("goal", &D::goal),
      field("checked_tasks", &D::checked_tasks), field("unchecked_tasks", &D::unchecked_tasks),
      field("focused_task_id", &D::focused_task_id), field("selected_thread_id", &D::selected_thread_id),
      field("tasks", &D::tasks), field("threads", &D::threads), field("diagnostics", &D::diagnostics));
}

struct RoadmapControlSnapshot {
  std::vector<DocumentSummary> documents;
  // Empty when no document is selected; the listing and the totals stand on their own without it.
  std::optional<RoadmapDocumentControl> selected;
  std::uint64_t total_checked_tasks = 0;
  std::uint64_t total_unchecked_tasks = 0;
  // A plain string, unlike the optional per-task recommended_action, so there is no separate
  // "none" value to test for.
  std::string next_action;
  friend bool operator==(const RoadmapControlSnapshot&, const RoadmapControlSnapshot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapControlSnapshot>) {
  using kelvo_base::field;
  using S = RoadmapControlSnapshot;
  return kelvo_base::record<S>("RoadmapControlSnapshot", field("documents", &S::documents),
                               field("selected", &S::selected), field("total_checked_tasks", &S::total_checked_tasks),
                               field("total_unchecked_tasks", &S::total_unchecked_tasks),
                               field("next_action", &S::next_action));
}

// Takes both roots on each call and returns the board by value, so the caller owns a copy that
// later file changes do not touch.
RoadmapControlSnapshot build_control_snapshot(const std::filesystem::path& workspace,
                                              const std::filesystem::path& state_root,
                                              const std::optional<std::string>& plan);
// Expects a file path, not a plan name; a short name such as "01-core" has to go through
// resolve_plan_path first.
RoadmapDocumentControl build_document_control(const std::filesystem::path& workspace,
                                              const std::filesystem::path& state_root,
                                              const std::filesystem::path& file);
// "01-core", "01-core.md" and "roadmap/01-core.md" all name roadmap/01-core.md;
// anything else fails with "plan must resolve under roadmap/*.md".
std::filesystem::path resolve_plan_path(const std::filesystem::path& workspace, std::string_view plan);
// The selection is optional, so this can be asked with only the unchecked total known.
std::string next_action(const std::optional<RoadmapDocumentControl>& selected, std::uint64_t total_unchecked);
// The path comes in separately because Document::path is whatever the parser was given and may be
// absolute.
std::string dispatch_prompt_with_path(const Document& document, const Task& task, std::string_view rel_path);
// The path without the workspace in front, with forward slashes.
std::string rel(const std::filesystem::path& workspace, const std::filesystem::path& path);

}  // namespace kelvo_roadmap::control
