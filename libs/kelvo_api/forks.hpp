// Workspace fork records: a second working copy of a project folder as a
// fork provider reports it. A `WorkspaceFork` is stored in a thread's
// metadata and carried by the thread-forked event, so its JSON form is a
// stored format. Keys are camelCase.
#pragma once

#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::forks {

namespace detail {
// Paths are written as text; one that is not valid UTF-8 cannot be written.
kelvo_base::Json write_path_text(const std::string& path);
std::string read_path_text(const kelvo_base::Json& json);
}  // namespace detail

// Which threads a fork belongs to.
struct ForkOwnership {
  std::optional<std::string> creator_thread_id;  // the thread that asked for the fork
  std::optional<std::string> owner_thread_id;    // the thread that works in it
  friend bool operator==(const ForkOwnership&, const ForkOwnership&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForkOwnership>) {
  using kelvo_base::field;
  return kelvo_base::record<ForkOwnership>(
      "ForkOwnership",
      field("creatorThreadId", &ForkOwnership::creator_thread_id).skip_if_absent(),
      field("ownerThreadId", &ForkOwnership::owner_thread_id).skip_if_absent());
}

// Where a fork came from.
struct ForkProvenance {
  std::optional<std::string> branch;         // the fork's own branch
  std::optional<std::string> source_branch;  // the branch of the source
  std::optional<std::string> source_commit;  // the commit the fork started from
  std::optional<std::string> snapshot_id;    // the snapshot it was made from
  std::optional<std::string> session_id;     // the session that holds it
  kelvo_base::DateTime created_at;
  friend bool operator==(const ForkProvenance&, const ForkProvenance&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForkProvenance>) {
  using kelvo_base::field;
  return kelvo_base::record<ForkProvenance>(
      "ForkProvenance",
      field("branch", &ForkProvenance::branch).skip_if_absent(),
      field("sourceBranch", &ForkProvenance::source_branch).skip_if_absent(),
      field("sourceCommit", &ForkProvenance::source_commit).skip_if_absent(),
      field("snapshotId", &ForkProvenance::snapshot_id).skip_if_absent(),
      field("sessionId", &ForkProvenance::session_id).skip_if_absent(),
      field("createdAt", &ForkProvenance::created_at));
}

enum class ForkStatus {
  Active,   // the fork exists and can be used
  Removed,  // the fork was removed
  Missing,  // known, but its workspace folder no longer exists
};
constexpr auto json_enum(kelvo_base::JsonTag<ForkStatus>) {
  return kelvo_base::enum_names<ForkStatus>(
      "ForkStatus",
      {{ForkStatus::Active, "active"}, {ForkStatus::Removed, "removed"}, {ForkStatus::Missing, "missing"}});
}

enum class ForkCleanupPolicy {
  Explicit,        // stays until removed on request
  AutoOnTaskExit,  // removed when the task that owns it exits
};
constexpr auto json_enum(kelvo_base::JsonTag<ForkCleanupPolicy>) {
  return kelvo_base::enum_names<ForkCleanupPolicy>(
      "ForkCleanupPolicy",
      {{ForkCleanupPolicy::Explicit, "explicit"}, {ForkCleanupPolicy::AutoOnTaskExit, "auto_on_task_exit"}});
}

// One fork as its provider reports it.
struct WorkspaceFork {
  std::string id;  // the provider's fork id
  std::optional<ForkOwnership> ownership;
  std::string provider_id;
  std::string source_workspace;  // path the fork was made from
  std::string workspace;         // the fork's own workspace folder
  ForkStatus status = ForkStatus::Active;
  ForkProvenance provenance;
  ForkCleanupPolicy cleanup = ForkCleanupPolicy::Explicit;
  kelvo_base::Json metadata;  // provider-specific; null when there is none
  friend bool operator==(const WorkspaceFork&, const WorkspaceFork&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceFork>) {
  using kelvo_base::field;
  return kelvo_base::record<WorkspaceFork>(
      "WorkspaceFork",
      field("id", &WorkspaceFork::id),
      field("ownership", &WorkspaceFork::ownership).skip_if_absent(),
      field("providerId", &WorkspaceFork::provider_id),
      field("sourceWorkspace", &WorkspaceFork::source_workspace)
          .with_codec(&detail::write_path_text, &detail::read_path_text),
      field("workspace", &WorkspaceFork::workspace).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("status", &WorkspaceFork::status),
      field("provenance", &WorkspaceFork::provenance),
      field("cleanup", &WorkspaceFork::cleanup).with_default(),
      field("metadata", &WorkspaceFork::metadata).with_default());
}

}  // namespace kelvo_api::forks
