// Workspace forks: second working copies of a project folder in which an
// agent can work without touching the source (a git worktree, a
// copy-on-write snapshot, or any kind an extension provides).
//
// Every kind is a ForkProvider, registered in the extension registry and
// found by the id of its descriptor; the runtime creates and removes forks
// only through it. A `WorkspaceFork` is stored in a thread's metadata,
// carried by the thread-forked event and written as the ownership record of
// a git-worktree fork, so its JSON form is a stored format. Keys are
// camelCase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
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
// "Active", "Removed", "Missing": the name shown where a status is printed
// in a message rather than serialised.
std::string_view debug_name(ForkStatus status) noexcept;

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

// ---------------------------------------------------------------------------
// Providers

// What a provider can do; all eight are required when read.
struct ForkCapabilities {
  bool create = false;
  bool list = false;
  bool remove = false;
  bool resume = false;
  bool diff_summary = false;
  bool merge_back = false;
  bool copy_on_write = false;
  bool remote_compute = false;
  friend bool operator==(const ForkCapabilities&, const ForkCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForkCapabilities>) {
  using kelvo_base::field;
  using C = ForkCapabilities;
  return kelvo_base::record<C>("ForkCapabilities", field("create", &C::create), field("list", &C::list),
                               field("remove", &C::remove), field("resume", &C::resume),
                               field("diffSummary", &C::diff_summary), field("mergeBack", &C::merge_back),
                               field("copyOnWrite", &C::copy_on_write), field("remoteCompute", &C::remote_compute));
}

struct ForkProviderDescriptor {
  std::string id;  // "git-worktree", "vorn"
  std::string display_name;
  ForkCapabilities capabilities;
  friend bool operator==(const ForkProviderDescriptor&, const ForkProviderDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ForkProviderDescriptor>) {
  using kelvo_base::field;
  return kelvo_base::record<ForkProviderDescriptor>(
      "ForkProviderDescriptor", field("id", &ForkProviderDescriptor::id),
      field("displayName", &ForkProviderDescriptor::display_name),
      field("capabilities", &ForkProviderDescriptor::capabilities));
}

// The provider callers use when a request names none and no default is
// configured.
inline constexpr std::string_view kDefaultForkProviderId = "git-worktree";

// Where a spawned agent works: in its caller's workspace or in a fork of its
// own. Read from the agent-spawning tool's `workspace_isolation` argument.
enum class AgentWorkspaceIsolation { Shared, Worktree };
constexpr auto json_enum(kelvo_base::JsonTag<AgentWorkspaceIsolation>) {
  return kelvo_base::enum_names<AgentWorkspaceIsolation>(
      "AgentWorkspaceIsolation",
      {{AgentWorkspaceIsolation::Shared, "shared"}, {AgentWorkspaceIsolation::Worktree, "worktree"}});
}

// Who asks for a fork, for providers that care; thread forks say so, the
// forks methods leave it unset.
enum class ForkOrigin : std::uint8_t { ThreadFork };

// What create_fork is given; no JSON form.
struct ForkRequest {
  std::filesystem::path source_workspace;  // absolute
  std::optional<std::string> name;         // the provider picks one when none ("fork" for git worktrees)
  std::optional<ForkOwnership> ownership;  // set when a thread or agent makes the fork
  kelvo_base::JsonObject provider_config;  // provider-specific settings, e.g. "baseDir"
  bool allow_dirty_source = false;         // fork a source with uncommitted changes
  std::optional<ForkOrigin> origin;        // providers may ignore it
  friend bool operator==(const ForkRequest&, const ForkRequest&) = default;
};

struct RemoveForkResult {
  std::string fork_id;
  std::filesystem::path workspace;  // the removed fork's workspace
  bool removed = false;             // the provider removed it
  friend bool operator==(const RemoveForkResult&, const RemoveForkResult&) = default;
};

// One kind of fork. Shared; operations may run concurrently. The
// asynchronous operations throw kelvo_base::Error.
class ForkProvider {
 public:
  virtual ~ForkProvider() = default;

  // Cheap: called whenever a caller needs the id or the capabilities.
  virtual ForkProviderDescriptor descriptor() const = 0;
  // Makes the fork: status "active", providerId the descriptor's id.
  virtual kelvo_base::Task<WorkspaceFork> create_fork(ForkRequest request) const = 0;
  // The forks of `source_workspace` the provider knows.
  virtual kelvo_base::Task<std::vector<WorkspaceFork>> list_forks(std::filesystem::path source_workspace) const = 0;
  // The fork's current record; a fork whose folder is gone may come back
  // with status "missing".
  virtual kelvo_base::Task<WorkspaceFork> resume_fork(std::string fork_id) const = 0;
  // Removes the fork. `confirm_workspace` is the path the caller asserts to
  // be the fork's workspace; a provider may refuse unless it names exactly
  // that workspace (see same_path_components).
  virtual kelvo_base::Task<RemoveForkResult> remove_fork(std::string fork_id,
                                                         std::filesystem::path confirm_workspace) const = 0;
};

using ForkProviderList = std::vector<std::shared_ptr<const ForkProvider>>;

// Whether two paths name the same location component by component: repeated
// and trailing separators and "." components do not count, anything else
// (case, "..", symlinks) does.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Refuses a request whose source workspace is not absolute ("fork source
// workspace must be an absolute path: <path>") or whose name is longer than
// 100 bytes or blank ("fork names must be 1-100 characters"), in that order.
// Throws kelvo_base::Error.
void check_fork_request(const ForkRequest& request);

// Checks the request, finds the provider with `provider_id` among
// `providers` (registration order) and checks that it can create forks, then
// creates the fork through it; the provider's result or failure comes back
// unchanged. Throws kelvo_base::Error:
//   "fork provider <id> is not installed (available: <ids joined by ", " or none>)"
//   "fork provider "<id>" does not support creation" (the id quoted)
kelvo_base::Task<WorkspaceFork> create_fork_with(ForkProviderList providers, std::string provider_id,
                                                 ForkRequest request);

// Refuses to remove, at the thread level, a fork whose stored record is no
// longer "active": "fork <id> was already removed". Throws
// kelvo_base::Error.
void check_fork_still_active(const WorkspaceFork& stored);

// Whether a thread is running a turn now.
using ActiveTurnProbe = std::function<bool(std::string_view thread_id)>;

// Removes a fork through `provider`. For "git-worktree" the fork is first
// looked up (a failure fails the removal) and refused while its owner thread
// runs a turn: "cannot remove a worktree while its owner thread <id> has an
// active turn". Throws kelvo_base::Error.
kelvo_base::Task<RemoveForkResult> remove_fork_with(std::shared_ptr<const ForkProvider> provider, std::string fork_id,
                                                    std::filesystem::path confirm_workspace,
                                                    ActiveTurnProbe has_active_turn);

}  // namespace kelvo_api::forks
