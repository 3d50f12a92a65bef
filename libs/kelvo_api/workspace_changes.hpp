// Workspace change observations: after a tool call has run, the runtime
// compares the workspace's version-control status with the one it captured
// before the call and records the files whose state changed.
//
// An observation is the payload of the "workspace/changeObserved" event and
// is listed by the app server, so its form is stored and wire format. Keys
// are camelCase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::workspace_changes {

enum class WorkspaceChangeStatus : std::uint8_t { Modified, Added, Deleted, Renamed, Untracked };
constexpr auto json_enum(kelvo_base::JsonTag<WorkspaceChangeStatus>) {
  using S = WorkspaceChangeStatus;
  return kelvo_base::enum_names<S>("WorkspaceChangeStatus", {{S::Modified, "modified"},
                                                             {S::Added, "added"},
                                                             {S::Deleted, "deleted"},
                                                             {S::Renamed, "renamed"},
                                                             {S::Untracked, "untracked"}});
}

// How the change was found. One way so far: reconciling version-control
// status before and after the call.
enum class WorkspaceChangeSource : std::uint8_t { VersionControlReconciled };
constexpr auto json_enum(kelvo_base::JsonTag<WorkspaceChangeSource>) {
  return kelvo_base::enum_names<WorkspaceChangeSource>(
      "WorkspaceChangeSource", {{WorkspaceChangeSource::VersionControlReconciled, "versionControlReconciled"}});
}

// How sure the attribution of the change to the call is. Changes seen after
// a call may also come from elsewhere (an editor, another process).
enum class WorkspaceChangeConfidence : std::uint8_t { ObservedAfterTool };
constexpr auto json_enum(kelvo_base::JsonTag<WorkspaceChangeConfidence>) {
  return kelvo_base::enum_names<WorkspaceChangeConfidence>(
      "WorkspaceChangeConfidence", {{WorkspaceChangeConfidence::ObservedAfterTool, "observedAfterTool"}});
}

struct WorkspaceObservedFile {
  std::string path;
  std::optional<std::string> old_path;  // the previous path of a renamed file
  WorkspaceChangeStatus status = WorkspaceChangeStatus::Modified;
  std::uint32_t additions = 0;  // lines added
  std::uint32_t deletions = 0;  // lines deleted
  bool binary = false;
  friend bool operator==(const WorkspaceObservedFile&, const WorkspaceObservedFile&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceObservedFile>) {
  using kelvo_base::field;
  using F = WorkspaceObservedFile;
  return kelvo_base::record<F>("WorkspaceObservedFile", field("path", &F::path),
                               field("oldPath", &F::old_path).skip_if_absent(), field("status", &F::status),
                               field("additions", &F::additions), field("deletions", &F::deletions),
                               field("binary", &F::binary).with_default());
}

struct WorkspaceChangeObservation {
  std::string id;
  std::string thread_id;
  std::string turn_id;
  std::string tool_call_id;  // the call after which the change was seen
  std::string tool_name;
  WorkspaceChangeSource source = WorkspaceChangeSource::VersionControlReconciled;
  std::optional<std::string> provider_id;  // the version-control provider that reported the files
  WorkspaceChangeConfidence confidence = WorkspaceChangeConfidence::ObservedAfterTool;
  std::vector<WorkspaceObservedFile> files;
  kelvo_base::DateTime created_at;
  friend bool operator==(const WorkspaceChangeObservation&, const WorkspaceChangeObservation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceChangeObservation>) {
  using kelvo_base::field;
  using O = WorkspaceChangeObservation;
  return kelvo_base::record<O>("WorkspaceChangeObservation", field("id", &O::id), field("threadId", &O::thread_id),
                               field("turnId", &O::turn_id), field("toolCallId", &O::tool_call_id),
                               field("toolName", &O::tool_name), field("source", &O::source),
                               field("providerId", &O::provider_id).skip_if_absent(),
                               field("confidence", &O::confidence), field("files", &O::files),
                               field("createdAt", &O::created_at));
}

}  // namespace kelvo_api::workspace_changes
