// Remote runners: execution environments outside the agent's process (a
// Docker container, the local Unix workspace) in which a thread's commands
// run and its workspace files are read and written.
//
// A RemoteRunnerProvider (one per kind of runner, registered by id in the
// extension registry) makes RemoteRunnerSessions (one per live environment).
// The records say where a thread's runner lives (a destination), what is
// placed into it, the persisted identity of a live session, a thread's
// binding to a runner and what a provider can do. Destinations, session
// states and bindings are stored in a thread's metadata, so their JSON forms
// are stored formats. Keys are snake_case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::remote_runner {

namespace detail {
// Paths are written as text; one that is not valid UTF-8 cannot be written.
kelvo_base::Json write_path_text(const std::string& path);
std::string read_path_text(const kelvo_base::Json& json);
kelvo_base::Json write_path_list(const std::vector<std::string>& paths);
std::vector<std::string> read_path_list(const kelvo_base::Json& json);
}  // namespace detail

// A file or folder copied from the host into the runner.
struct RunnerManifestEntry {
  std::string source;  // path on the host
  std::string target;  // path inside the runner
  bool writable = false;
  friend bool operator==(const RunnerManifestEntry&, const RunnerManifestEntry&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerManifestEntry>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerManifestEntry>(
      "RunnerManifestEntry",
      field("source", &RunnerManifestEntry::source).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("target", &RunnerManifestEntry::target).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("writable", &RunnerManifestEntry::writable));
}

enum class RunnerMountKind { S3, Gcs, R2, AzureBlob, BoxStorage, ProviderNative };
constexpr auto json_enum(kelvo_base::JsonTag<RunnerMountKind>) {
  return kelvo_base::enum_names<RunnerMountKind>("RunnerMountKind", {{RunnerMountKind::S3, "s3"},
                                                                     {RunnerMountKind::Gcs, "gcs"},
                                                                     {RunnerMountKind::R2, "r2"},
                                                                     {RunnerMountKind::AzureBlob, "azure_blob"},
                                                                     {RunnerMountKind::BoxStorage, "box_storage"},
                                                                     {RunnerMountKind::ProviderNative, "provider_native"}});
}

// Names a secret that the runner provider resolves; never the secret itself.
struct RunnerSecretRef {
  std::string id;
  friend bool operator==(const RunnerSecretRef&, const RunnerSecretRef&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerSecretRef>) {
  return kelvo_base::record<RunnerSecretRef>("RunnerSecretRef", kelvo_base::field("id", &RunnerSecretRef::id));
}

struct RunnerMountIntent {
  RunnerMountKind kind = RunnerMountKind::ProviderNative;
  std::string uri;
  std::optional<RunnerSecretRef> credentials;
  friend bool operator==(const RunnerMountIntent&, const RunnerMountIntent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerMountIntent>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerMountIntent>(
      "RunnerMountIntent",
      field("kind", &RunnerMountIntent::kind),
      field("uri", &RunnerMountIntent::uri),
      field("credentials", &RunnerMountIntent::credentials).skip_if_absent());
}

// Storage mounted into the runner.
struct RunnerMount {
  std::string name;
  std::string path;  // inside the runner
  bool read_only = false;
  // A mount stored without an intent is the provider's own kind of storage.
  RunnerMountIntent intent;
  friend bool operator==(const RunnerMount&, const RunnerMount&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerMount>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerMount>(
      "RunnerMount",
      field("name", &RunnerMount::name),
      field("path", &RunnerMount::path).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("read_only", &RunnerMount::read_only),
      field("intent", &RunnerMount::intent).with_default());
}

// What is placed into a runner.
struct RunnerManifest {
  std::vector<RunnerManifestEntry> entries;
  std::vector<RunnerMount> mounts;
  friend bool operator==(const RunnerManifest&, const RunnerManifest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerManifest>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerManifest>("RunnerManifest",
                                            field("entries", &RunnerManifest::entries).with_default(),
                                            field("mounts", &RunnerManifest::mounts).with_default());
}

// Where a thread's runner lives.
struct RunnerDestination {
  std::string id;
  std::string provider_id;
  kelvo_base::Json config;  // provider-specific settings
  RunnerManifest default_manifest;
  friend bool operator==(const RunnerDestination&, const RunnerDestination&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerDestination>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerDestination>(
      "RunnerDestination",
      field("id", &RunnerDestination::id),
      field("provider_id", &RunnerDestination::provider_id),
      field("config", &RunnerDestination::config).with_default(),
      field("default_manifest", &RunnerDestination::default_manifest).with_default());
}

struct RunnerSnapshotRef {
  std::string provider_id;
  std::string snapshot_id;
  kelvo_base::Json metadata;
  friend bool operator==(const RunnerSnapshotRef&, const RunnerSnapshotRef&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerSnapshotRef>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerSnapshotRef>("RunnerSnapshotRef",
                                               field("provider_id", &RunnerSnapshotRef::provider_id),
                                               field("snapshot_id", &RunnerSnapshotRef::snapshot_id),
                                               field("metadata", &RunnerSnapshotRef::metadata).with_default());
}

// The persisted identity of a live session: what a later process resumes or
// rejoins it from.
struct RunnerSessionState {
  std::string provider_id;
  std::string session_id;
  std::string destination_id;
  std::optional<RunnerSnapshotRef> snapshot;
  kelvo_base::Json metadata;  // provider-specific
  friend bool operator==(const RunnerSessionState&, const RunnerSessionState&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerSessionState>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerSessionState>("RunnerSessionState",
                                                field("provider_id", &RunnerSessionState::provider_id),
                                                field("session_id", &RunnerSessionState::session_id),
                                                field("destination_id", &RunnerSessionState::destination_id),
                                                field("snapshot", &RunnerSessionState::snapshot),
                                                field("metadata", &RunnerSessionState::metadata).with_default());
}

// A thread bound to a runner.
struct ThreadRunnerBinding {
  RunnerDestination destination;
  std::string workspace;                // the thread's workspace inside the runner
  std::vector<std::string> read_roots;  // paths the thread may read outside it
  friend bool operator==(const ThreadRunnerBinding&, const ThreadRunnerBinding&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadRunnerBinding>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadRunnerBinding>(
      "ThreadRunnerBinding",
      field("destination", &ThreadRunnerBinding::destination),
      field("workspace", &ThreadRunnerBinding::workspace).with_codec(&detail::write_path_text, &detail::read_path_text),
      field("read_roots", &ThreadRunnerBinding::read_roots)
          .with_default()
          .with_codec(&detail::write_path_list, &detail::read_path_list));
}

// ---------------------------------------------------------------------------
// Capabilities

// Which kinds of storage a runner can mount; each false when missing.
struct RunnerMountCapabilities {
  bool s3 = false;
  bool gcs = false;
  bool r2 = false;
  bool azure_blob = false;
  bool box_storage = false;
  bool provider_native = false;

  // Whether mounts of `kind` are supported.
  bool supports(RunnerMountKind kind) const noexcept;

  friend bool operator==(const RunnerMountCapabilities&, const RunnerMountCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerMountCapabilities>) {
  using kelvo_base::field;
  using M = RunnerMountCapabilities;
  return kelvo_base::record<M>("RunnerMountCapabilities", field("s3", &M::s3).with_default(),
                               field("gcs", &M::gcs).with_default(), field("r2", &M::r2).with_default(),
                               field("azure_blob", &M::azure_blob).with_default(),
                               field("box_storage", &M::box_storage).with_default(),
                               field("provider_native", &M::provider_native).with_default());
}

// What a runner provider can do. The first six are required when read; the
// later additions read as false when missing, so that older records stay
// readable.
struct RunnerCapabilities {
  bool command_exec = false;
  bool file_read = false;
  bool file_write = false;
  bool port_preview = false;
  bool snapshots = false;
  bool cancellation = false;
  bool artifact_export = false;
  RunnerMountCapabilities mounts;
  bool pausable = false;
  bool detachable = false;
  friend bool operator==(const RunnerCapabilities&, const RunnerCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerCapabilities>) {
  using kelvo_base::field;
  using C = RunnerCapabilities;
  return kelvo_base::record<C>(
      "RunnerCapabilities", field("command_exec", &C::command_exec), field("file_read", &C::file_read),
      field("file_write", &C::file_write), field("port_preview", &C::port_preview), field("snapshots", &C::snapshots),
      field("cancellation", &C::cancellation), field("artifact_export", &C::artifact_export).with_default(),
      field("mounts", &C::mounts).with_default(), field("pausable", &C::pausable).with_default(),
      field("detachable", &C::detachable).with_default());
}

// A port of the runner made reachable from the host.
struct RunnerPortResult {
  std::uint16_t port = 0;
  std::optional<std::string> url;
  friend bool operator==(const RunnerPortResult&, const RunnerPortResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerPortResult>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnerPortResult>("RunnerPortResult", field("port", &RunnerPortResult::port),
                                              field("url", &RunnerPortResult::url));
}

// The answer of a runner whose ports are reachable on the host's loopback
// interface under the same number: "http://127.0.0.1:<port>".
RunnerPortResult loopback_port_result(std::uint16_t port);

// ---------------------------------------------------------------------------
// Commands and leases (no JSON forms)

struct RunnerCommandRequest {
  // A limit the caller asks for; runners may ignore it, so every caller also
  // applies its own time-out.
  std::optional<std::uint64_t> timeout_ms;
  std::string command_id;  // e.g. "workspace-backend" for the tools' shell
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // name, value
  std::optional<std::string> cwd;  // inside the runner; the workspace root when none
  friend bool operator==(const RunnerCommandRequest&, const RunnerCommandRequest&) = default;
};

struct RunnerCommandResult {
  std::string command_id;  // the request's
  // Named apart from the <cstdio> macros; bytes that are not UTF-8 replaced.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none when the process did not exit normally (a signal)
  friend bool operator==(const RunnerCommandResult&, const RunnerCommandResult&) = default;
};

// What read_file_within found: the file's bytes, or only its size when it is
// larger than the caller takes.
struct RunnerBoundedRead {
  std::string bytes;
  std::optional<std::uint64_t> too_large;  // the file's size, above the limit; nothing read
  friend bool operator==(const RunnerBoundedRead&, const RunnerBoundedRead&) = default;
};

// What acquire_workspace_execution_lease is asked for.
struct WorkspaceExecutionLeaseRequest {
  std::optional<std::uint64_t> max_hold_ms;  // the longest the holder may keep the lease
  std::string lease_id;                      // a new version 4 UUID per execution
  std::uint64_t wait_ms = 0;                 // how long the caller waits for the lease
  friend bool operator==(const WorkspaceExecutionLeaseRequest&, const WorkspaceExecutionLeaseRequest&) = default;
};

// The lease request for one tool execution. `seconds_left` is the whole
// seconds until the turn's deadline (at least 1 while it is ahead, 0 once it
// has passed; none without a deadline): the holder may keep the lease a
// minute beyond the deadline, and the wait is the time left, between 1 ms
// and a minute. Without a deadline there is no hold limit and the wait is a
// minute.
WorkspaceExecutionLeaseRequest workspace_execution_lease_request(std::optional<std::uint64_t> seconds_left,
                                                                 std::string lease_id);

// A reservation of a session's workspace for one tool execution.
class RemoteWorkspaceExecutionLease {
 public:
  virtual ~RemoteWorkspaceExecutionLease() = default;

  // Completes only once the lease has been lost, with the reason when one is
  // known. Cancellable.
  virtual kelvo_base::Task<std::optional<kelvo_base::Error>> wait_lost() = 0;
  // Gives the lease back. Called at most once; the lease is only destroyed
  // afterwards. Throws kelvo_base::Error.
  virtual kelvo_base::Task<void> release() = 0;
};

// Why a tool call in a runner workspace failed over its lease; the code is
// what the tool call reports beside the message.
enum class WorkspaceLeaseFailure : std::uint8_t {
  Unavailable,    // "workspace_execution_lease_unavailable": not granted in time, or refused
  Lost,           // "workspace_execution_lease_lost": lost while the tool ran
  ReleaseFailed,  // "workspace_execution_lease_release_failed": could not be given back
};

class WorkspaceLeaseError : public kelvo_base::Error {
 public:
  WorkspaceLeaseError(WorkspaceLeaseFailure failure, std::string message);
  WorkspaceLeaseFailure failure() const noexcept { return failure_; }
  std::string_view code() const noexcept;

 private:
  WorkspaceLeaseFailure failure_;
};

// ---------------------------------------------------------------------------
// Sessions and providers

// One live runner environment. Shared by the thread's tools, its tasks and
// the runtime; operations may be called concurrently. Asynchronous
// operations throw kelvo_base::Error. Paths given to read_file and
// write_file are relative to the session's workspace, and a path that
// leaves it is refused.
class RemoteRunnerSession {
 public:
  virtual ~RemoteRunnerSession() = default;

  // The current persisted identity; immediate.
  virtual RunnerSessionState state() const = 0;
  // A granted lease, or null when no reservation is needed (the default).
  virtual kelvo_base::Task<std::unique_ptr<RemoteWorkspaceExecutionLease>> acquire_workspace_execution_lease(
      WorkspaceExecutionLeaseRequest request);
  // Default: does nothing and gives the current state.
  virtual kelvo_base::Task<RunnerSessionState> pause();
  // Default: does nothing and gives the current state.
  virtual kelvo_base::Task<RunnerSessionState> resume();
  // Leaves the environment running without this process and gives the state
  // to rejoin it from. Default: "runner detach is not supported by this
  // provider".
  virtual kelvo_base::Task<RunnerSessionState> detach();
  // Runs the command to completion.
  virtual kelvo_base::Task<RunnerCommandResult> run_command(RunnerCommandRequest request) = 0;
  // Stops the command started under `command_id` (the request's); true when
  // one was stopped. Default false.
  virtual kelvo_base::Task<bool> cancel_command(std::string command_id);
  // The file's bytes.
  virtual kelvo_base::Task<std::string> read_file(std::string path) = 0;
  // read_file for a caller that refuses a file above `limit` bytes, in one
  // step for a session where each step is a round trip: a file whose size
  // cannot be told is read whole. Default: none, and the caller asks for
  // the size apart.
  virtual kelvo_base::Task<std::optional<RunnerBoundedRead>> read_file_within(std::string path, std::uint64_t limit);
  // Writes the whole file.
  virtual kelvo_base::Task<void> write_file(std::string path, std::string contents) = 0;
  virtual kelvo_base::Task<RunnerPortResult> expose_port(std::uint16_t port) = 0;
  // The artifact's bytes, copied out of the runner. Default: "runner artifact
  // export is not supported by this provider".
  virtual kelvo_base::Task<std::string> export_artifact(std::string path);
  // None when the provider cannot snapshot.
  virtual kelvo_base::Task<std::optional<RunnerSnapshotRef>> snapshot() = 0;
  // Ends the environment.
  virtual kelvo_base::Task<void> close() = 0;
};

// Whose an environment that outlives its process is: the thread store whose
// thread it serves (the store's local folder) and that thread.
struct RunnerOwner {
  std::string store;
  std::string thread_id;
  friend bool operator==(const RunnerOwner&, const RunnerOwner&) = default;
};

// An environment a provider keeps outside this process (a container, say),
// as kept_sessions lists it.
struct KeptRunnerSession {
  std::string session_id;  // what end_kept_session ends
  std::string thread_id;   // its owner's thread
  friend bool operator==(const KeptRunnerSession&, const KeptRunnerSession&) = default;
};

// One kind of runner. Shared; operations may run concurrently. The first
// four are immediate and cheap; the others throw kelvo_base::Error.
class RemoteRunnerProvider {
 public:
  virtual ~RemoteRunnerProvider() = default;

  // "docker", "unix-local".
  virtual std::string id() const = 0;
  virtual RunnerCapabilities capabilities() const = 0;
  // How the user sets the runner up. Default none.
  virtual std::optional<std::string> setup_hint() const;
  // The working folder of new sessions. Default none.
  virtual std::optional<std::string> default_working_directory() const;
  virtual kelvo_base::Task<std::shared_ptr<RemoteRunnerSession>> create_session(RunnerDestination destination) const = 0;
  // Checks a destination before any session is made for it.
  virtual kelvo_base::Task<void> validate_destination(RunnerDestination destination) const = 0;
  // Reattaches to the environment the state names.
  virtual kelvo_base::Task<std::shared_ptr<RemoteRunnerSession>> resume_session(RunnerSessionState state) const = 0;
  // Default: resume_session.
  virtual kelvo_base::Task<std::shared_ptr<RemoteRunnerSession>> rejoin_session(RunnerSessionState state) const;

  // Environments that outlive the process that started them: a runtime
  // lists those of its own store and ends the ones whose threads the store
  // no longer holds, which a process killed before it could end them leaves
  // behind.
  //
  // create_session, the environment marked as `owner`'s (unmarked when the
  // owner's store is empty). Default: create_session.
  virtual kelvo_base::Task<std::shared_ptr<RemoteRunnerSession>> create_owned_session(RunnerDestination destination,
                                                                                      RunnerOwner owner) const;
  // The environments marked as the store `store`'s, running or not.
  // Default: none.
  virtual kelvo_base::Task<std::vector<KeptRunnerSession>> kept_sessions(std::string store) const;
  // Ends one of them; one gone already counts as ended. Default: nothing.
  virtual kelvo_base::Task<void> end_kept_session(KeptRunnerSession session) const;
};

// Runs one tool execution in the session's workspace under an execution
// lease. The lease is awaited for at most `request.wait_ms`; a session that
// grants none lets the tool run without one. With a lease the tool runs
// until it ends or the lease is lost (the tool is then cancelled); once it
// has ended the lease is released, waiting at most a minute, and a failed or
// late release replaces the tool's outcome. The tool's own failure comes
// back unchanged otherwise. Throws WorkspaceLeaseError for the lease's
// failures. Cancelling the call cancels the tool without releasing.
kelvo_base::Task<void> run_with_workspace_execution_lease(std::shared_ptr<RemoteRunnerSession> session,
                                                          WorkspaceExecutionLeaseRequest request,
                                                          kelvo_base::Task<void> tool);

// Refuses a destination whose default manifest mounts anything but the
// provider's own storage: "<runner> runner only supports provider-native
// mounts" (runner "docker" or "unix-local", say). Throws kelvo_base::Error.
void require_provider_native_mounts(const RunnerDestination& destination, std::string_view runner);

// What the app server asks of a provider before pausing or detaching a
// session.
enum class RunnerControl : std::uint8_t { Pause, Detach };
// Refuses unless the provider's `pausable` (or `detachable`) capability is
// set: "remote runner provider <id> does not support pausing" (or
// "detaching"). Throws kelvo_base::Error.
void require_runner_control(const RemoteRunnerProvider& provider, RunnerControl control);

// The workspace of the runner session bound to a thread, carried in the tool
// context of that thread's calls. Immutable; shared.
class RemoteWorkspace {
 public:
  RemoteWorkspace(std::string root, std::vector<std::string> read_roots,
                  std::shared_ptr<RemoteRunnerSession> session);

  // The absolute project path inside the runner.
  const std::string& root() const noexcept { return root_; }
  // Paths outside the workspace that the thread may read.
  const std::vector<std::string>& read_roots() const noexcept { return read_roots_; }
  const std::shared_ptr<RemoteRunnerSession>& session() const noexcept { return session_; }

 private:
  std::string root_;
  std::vector<std::string> read_roots_;
  std::shared_ptr<RemoteRunnerSession> session_;
};

}  // namespace kelvo_api::remote_runner
