// Processes the system owns on behalf of its users (commands of the app
// server's command execution, background process tasks, shell-tool commands,
// commands on remote runners): how one is described, listed, stopped and
// reported, the one-line command summary with secrets redacted, and the two
// interfaces between process owners and the process registry.
//
// JSON keys are camelCase; optional fields are left out when absent.
//
// Command lines travel to clients and land in event logs, so whatever a
// registry stores in `command` and `command_summary` must already be
// redacted: registries store redact_command(command) and
// command_summary(command), never the arguments as run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::processes {

// Who started a process.
enum class ProcessOrigin : std::uint8_t { CommandExec, BackgroundTask, ShellTool, RemoteRunner };
constexpr auto json_enum(kelvo_base::JsonTag<ProcessOrigin>) {
  using O = ProcessOrigin;
  return kelvo_base::enum_names<O>("ProcessOrigin", {{O::CommandExec, "command_exec"},
                                                     {O::BackgroundTask, "background_task"},
                                                     {O::ShellTool, "shell_tool"},
                                                     {O::RemoteRunner, "remote_runner"}});
}

// ---------------------------------------------------------------------------
// ProcessState: "starting", "running", "stopping" (live); {"exited":
// {"exitCode": n|null}}, {"failed": {"error": "..."}}, "stopped" (terminal).
// The states without data also read as {"name": null}.

struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
// A stop was requested and is under way.
struct Stopping {
  friend bool operator==(const Stopping&, const Stopping&) = default;
};
// Ended by itself; no code when none is known (always written, as null).
struct Exited {
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const Exited&, const Exited&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Exited>) {
  return kelvo_base::record<Exited>("ProcessState::Exited", kelvo_base::field("exitCode", &Exited::exit_code))
      .struct_variant();
}
// Could not be started, or broke down.
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Failed>) {
  return kelvo_base::record<Failed>("ProcessState::Failed", kelvo_base::field("error", &Failed::error))
      .struct_variant();
}
// Ended because a stop was requested.
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

using ProcessState = std::variant<Starting, Running, Stopping, Exited, Failed, Stopped>;
constexpr auto json_variant(kelvo_base::JsonTag<ProcessState>) {
  return kelvo_base::externally_tagged<ProcessState>(
      "ProcessState", {"starting", "running", "stopping", "exited", "failed", "stopped"});
}

// Starting, running or stopping.
bool is_live(const ProcessState& state) noexcept;
// Exited, failed or stopped: nothing moves a process out of these.
inline bool is_terminal(const ProcessState& state) noexcept { return !is_live(state); }

// ---------------------------------------------------------------------------
// Records

// One registered process, as the registry lists it.
struct ProcessDescriptor {
  std::string process_id;  // unique in the registry
  ProcessOrigin origin = ProcessOrigin::CommandExec;
  ProcessState state;
  std::vector<std::string> command;  // program first, redacted (see the top of this file)
  std::string command_summary;       // command_summary(command)
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> pid;  // when local and known
  std::optional<std::string> task_id;  // the owning background task
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> runner_destination_id;
  std::optional<std::string> runner_session_id;
  bool stoppable = false;  // whether the owner can stop it on request; false once ended
  kelvo_base::DateTime started_at;
  kelvo_base::DateTime updated_at;  // last change of state or output tail
  std::optional<std::string> stdout_tail;
  std::optional<std::string> stderr_tail;
  friend bool operator==(const ProcessDescriptor&, const ProcessDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessDescriptor>) {
  using kelvo_base::field;
  using D = ProcessDescriptor;
  return kelvo_base::record<D>(
      "ProcessDescriptor", field("processId", &D::process_id), field("origin", &D::origin),
      field("state", &D::state), field("command", &D::command), field("commandSummary", &D::command_summary),
      field("cwd", &D::cwd).skip_if_absent(), field("pid", &D::pid).skip_if_absent(),
      field("taskId", &D::task_id).skip_if_absent(), field("threadId", &D::thread_id).skip_if_absent(),
      field("turnId", &D::turn_id).skip_if_absent(),
      field("runnerDestinationId", &D::runner_destination_id).skip_if_absent(),
      field("runnerSessionId", &D::runner_session_id).skip_if_absent(), field("stoppable", &D::stoppable),
      field("startedAt", &D::started_at), field("updatedAt", &D::updated_at),
      field("stdoutTail", &D::stdout_tail).skip_if_absent(), field("stderrTail", &D::stderr_tail).skip_if_absent());
}

// Which stream a piece of output belongs to; shared with background tasks.
enum class TaskOutputStream : std::uint8_t { Stdout, Stderr, Log };
constexpr auto json_enum(kelvo_base::JsonTag<TaskOutputStream>) {
  using S = TaskOutputStream;
  return kelvo_base::enum_names<S>("TaskOutputStream", {{S::Stdout, "stdout"}, {S::Stderr, "stderr"}, {S::Log, "log"}});
}

// One chunk of output of a registered process; also the payload of
// "process.output".
struct ProcessOutput {
  std::string process_id;
  TaskOutputStream stream = TaskOutputStream::Stdout;
  std::string chunk;
  std::uint64_t dropped_bytes = 0;  // output dropped before this chunk, in no chunk
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;  // when the chunk was produced
  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessOutput>) {
  using kelvo_base::field;
  using O = ProcessOutput;
  return kelvo_base::record<O>("ProcessOutput", field("processId", &O::process_id), field("stream", &O::stream),
                               field("chunk", &O::chunk), field("droppedBytes", &O::dropped_bytes).with_default(),
                               field("threadId", &O::thread_id).skip_if_absent(),
                               field("turnId", &O::turn_id).skip_if_absent(), field("timestamp", &O::timestamp));
}

// The answer to a stop request for one process.
struct ProcessStopResult {
  std::string process_id;
  bool stopped = false;                      // whether the request was carried out
  std::optional<ProcessDescriptor> process;  // the record afterwards, when the process is known
  friend bool operator==(const ProcessStopResult&, const ProcessStopResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessStopResult>) {
  using kelvo_base::field;
  using R = ProcessStopResult;
  return kelvo_base::record<R>("ProcessStopResult", field("processId", &R::process_id),
                               field("stopped", &R::stopped), field("process", &R::process).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Event payloads. ProcessStopping carries only the id (it is published
// before the owner acts); the others carry the whole record after the change.

// "process.started"
struct ProcessStarted {
  ProcessDescriptor process;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ProcessStarted&, const ProcessStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessStarted>) {
  using kelvo_base::field;
  return kelvo_base::record<ProcessStarted>("ProcessStarted", field("process", &ProcessStarted::process),
                                            field("timestamp", &ProcessStarted::timestamp));
}

// "process.exited"; unlike the exited state, no code leaves the key out.
struct ProcessExited {
  ProcessDescriptor process;
  std::optional<std::int32_t> exit_code;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ProcessExited&, const ProcessExited&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessExited>) {
  using kelvo_base::field;
  using E = ProcessExited;
  return kelvo_base::record<E>("ProcessExited", field("process", &E::process),
                               field("exitCode", &E::exit_code).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "process.stopping"
struct ProcessStopping {
  std::string process_id;
  std::optional<std::string> reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ProcessStopping&, const ProcessStopping&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessStopping>) {
  using kelvo_base::field;
  using E = ProcessStopping;
  return kelvo_base::record<E>("ProcessStopping", field("processId", &E::process_id),
                               field("reason", &E::reason).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "process.stopped"
struct ProcessStopped {
  ProcessDescriptor process;
  std::optional<std::string> reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ProcessStopped&, const ProcessStopped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessStopped>) {
  using kelvo_base::field;
  using E = ProcessStopped;
  return kelvo_base::record<E>("ProcessStopped", field("process", &E::process),
                               field("reason", &E::reason).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "process.failed"
struct ProcessFailed {
  ProcessDescriptor process;
  std::string error;  // also held in the failed state
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ProcessFailed&, const ProcessFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessFailed>) {
  using kelvo_base::field;
  using E = ProcessFailed;
  return kelvo_base::record<E>("ProcessFailed", field("process", &E::process), field("error", &E::error),
                               field("timestamp", &E::timestamp));
}

// ---------------------------------------------------------------------------
// Command display and redaction

inline constexpr std::string_view kRedacted = "<redacted>";

// Whether an argument looks like it carries a secret: its ASCII-lower-cased
// text contains "token", "secret", "password", "passwd", "passphrase",
// "apikey", "api_key", "api-key", "authorization", "bearer", "credential",
// "cookie", "key=" or "key:" as a plain substring, or it is a URL with a user
// part ("https://user:pw@host", and "https://<token>@host", where the user
// itself is the credential).
bool is_secret_like(std::string_view argument);

// The display form of one argument:
// - secret-like with an "=" whose name part before it is a plain name
//   (ASCII letters, digits, "-", "_", "."): that name, exactly as written,
//   and "=<redacted>" ("--password=x" -> "--password=<redacted>");
// - a URL with a user part: the URL with the user part replaced by
//   "<redacted>";
// - any other secret-like argument: "<redacted>";
// - else, when it holds Unicode white space: kelvo_base::debug_quote form;
// - else unchanged.
// Long arguments are never cut. Never fails.
std::string redact_command_part(std::string_view argument);

// The command line with the secrets of each argument redacted as above (but
// not quoted), and with the value after a secret-like flag hidden: an
// argument that is secret-like, holds no "=" and starts with "-" or ends
// with ":" ("--password", "X-Api-Key:"), or is the word "bearer", makes the
// next argument "<redacted>" unless that one starts with "-" itself. The
// list keeps one element per argument. This is the form a registry keeps in
// ProcessDescriptor::command.
std::vector<std::string> redact_command(std::span<const std::string> command);

// One line for display: redact_command, then redact_command_part on every
// element, joined with single spaces. An empty list gives "". Never fails.
std::string command_summary(std::span<const std::string> command);

// ---------------------------------------------------------------------------
// Interfaces

// How the registry asks a process owner to stop one process. Shared and
// callable from any thread.
class ProcessStopper {
 public:
  virtual ~ProcessStopper() = default;

  // Hands the request on to the owner, which then ends the process and
  // reports the end through mark_process_stopped (or exited / failed).
  // Throws kelvo_base::Error when the request could not be handed over.
  virtual kelvo_base::Task<void> stop(std::optional<std::string> reason) = 0;
};

// How a process owner reports to the process registry. Shared and callable
// from any thread; implementations serialise their changes, and every
// operation completes once the change is applied and its event published.
class ProcessRegistrySink {
 public:
  virtual ~ProcessRegistrySink() = default;

  // Stores the record under its id (replacing one with the same id), with
  // `command` redacted and `command_summary` made from it, keeps the
  // stopper, sets updated_at (and a future started_at) to now, publishes
  // "process.started" and returns the record as stored. Never fails.
  virtual kelvo_base::Task<ProcessDescriptor> register_process(ProcessDescriptor process,
                                                               std::shared_ptr<ProcessStopper> stopper) = 0;

  // Keeps the chunk (bounded retention), renews the stdout or stderr tail,
  // publishes "process.output". Throws kelvo_base::Error for an unknown id.
  virtual kelvo_base::Task<void> append_process_output(ProcessOutput output) = 0;

  // A live process becomes exited / failed / stopped: stoppable false,
  // updated_at now, stopper released, and "process.exited" /
  // "process.failed" / "process.stopped" published with the record as it
  // then stands. A process already in a terminal state keeps it. Throw
  // kelvo_base::Error for an unknown id, changing nothing.
  virtual kelvo_base::Task<void> mark_process_exited(std::string process_id, std::optional<std::int32_t> exit_code) = 0;
  virtual kelvo_base::Task<void> mark_process_failed(std::string process_id, std::string error) = 0;
  virtual kelvo_base::Task<void> mark_process_stopped(std::string process_id, std::optional<std::string> reason) = 0;
};

}  // namespace kelvo_api::processes
