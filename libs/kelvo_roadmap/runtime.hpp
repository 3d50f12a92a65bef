// The stateful side of roadmaps for one workspace: opening, validating and
// checking off documents, attaching worker threads to tasks, keeping the
// working state of the document in hand in the state store, and recording
// one event per change for the owner to publish. No locks: the owner
// serialises calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_roadmap/document.hpp"
#include "kelvo_roadmap/store.hpp"

namespace kelvo_roadmap::runtime {

enum class RoadmapEventKind : std::uint8_t {
  Opened,
  Updated,
  TaskFocused,
  TaskChecked,
  ThreadAttached,
  ThreadSpawned,
  Validated,
  ModeChanged,
};
// "opened", "updated", "task_focused", ...: the name it is published under.
std::string_view event_name(RoadmapEventKind kind) noexcept;

struct RoadmapEvent {
  std::filesystem::path path;
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  kelvo_base::DateTime timestamp;
  RoadmapEventKind kind = RoadmapEventKind::Opened;
};

// "task not found: <id>" unless the document has a task of that id.
void ensure_task(const Document& document, std::string_view task_id);
// The path of the saved state; "roadmap state missing" without one.
std::filesystem::path attachment_path(const store::RoadmapStateStore& store);

class RoadmapRuntime {
 public:
  RoadmapRuntime(std::filesystem::path workspace_root, std::filesystem::path state_root);

  const std::filesystem::path& workspace_root() const noexcept { return workspace_; }
  std::filesystem::path roadmap_folder() const { return workspace_ / "roadmap"; }
  const store::RoadmapStateStore& state_store() const noexcept { return store_; }
  // Every event recorded so far, oldest first.
  const std::vector<RoadmapEvent>& events() const noexcept { return events_; }

  std::vector<DocumentSummary> list_roadmaps() const;
  // Relative paths are taken from the workspace root; the result must be a
  // ".md" file directly in the roadmap folder.
  std::filesystem::path resolve_roadmap_path(const std::filesystem::path& path) const;
  Document read_document(const std::filesystem::path& file) const;
  RoadmapState state_for(const Document& document) const;
  void save_state(const RoadmapState& state) const;
  void emit(RoadmapEventKind kind, std::filesystem::path path, std::optional<std::string> task_id = std::nullopt,
            std::optional<std::string> thread_id = std::nullopt);

  Document open_roadmap(const std::filesystem::path& path);
  // Non-blank evidence is kept in the state under the task id.
  void set_roadmap_task(const std::filesystem::path& path, std::string_view task_id, bool checked,
                        std::string_view evidence = {});
  void record_mode_changed(const std::filesystem::path& path);
  ValidationResult validate_roadmap(const std::filesystem::path& path);
  std::vector<ThreadAttachment> list_roadmap_threads(const std::filesystem::path& path) const;
  ThreadAttachment attach_roadmap_thread(const std::filesystem::path& path, std::string_view task_id,
                                         std::string_view thread_id, std::optional<std::string> title = std::nullopt);
  ThreadAttachment spawn_roadmap_thread(const std::filesystem::path& path, std::string_view task_id);

 private:
  std::filesystem::path workspace_;
  store::RoadmapStateStore store_;
  std::vector<RoadmapEvent> events_;
};

}  // namespace kelvo_roadmap::runtime
