// Params and results of "command/exec" and the process methods
// ("processes/list", "processes/get", "processes/stop", "processes/stopAll",
// "processes/subscribe"). Keys are camelCase; a boolean left out is false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// command is the one key that must be given. The optionals have no skip_if_absent, so a record
// written with a command alone still carries processId, outputBytesCap, timeoutMs, cwd, env, size
// and sandboxPolicy, each as null.
struct CommandExecParams {
  // A list of strings and not one command line, so no splitting or quoting is done at this level.
  // The record sets no minimum length, and an empty list is read as such.
  std::vector<std::string> command;
  // May be absent here, whereas CommandExecOutputDeltaNotification requires a process id.
  std::optional<std::string> process_id;
  bool tty = false;
  bool stream_stdin = false;
  bool stream_stdout_stderr = false;
  // The cap and the flag that turns it off are separate keys, as are timeout_ms and
  // disable_timeout. A request can hold both at once, say outputBytesCap 1024 with
  // disableOutputCap true, and the record neither refuses that nor picks a winner. An absent cap
  // also differs from a cap of 0.
  std::optional<std::uint64_t> output_bytes_cap;
  bool disable_output_cap = false;
  bool disable_timeout = false;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> cwd;
  // Name to a string (set) or null (remove).
  std::optional<kelvo_base::Json> env;
  // size and sandbox_policy stay raw JSON, so a wrong shape is not caught when this record is
  // read; it has to be checked where the values are used.
  std::optional<kelvo_base::Json> size;
  std::optional<kelvo_base::Json> sandbox_policy;
  friend bool operator==(const CommandExecParams&, const CommandExecParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandExecParams>) {
  using kelvo_base::field;
  using P = CommandExecParams;
  return kelvo_base::record<P>(
      "CommandExecParams", field("command", &P::command), field("processId", &P::process_id),
      field("tty", &P::tty).with_default(), field("streamStdin", &P::stream_stdin).with_default(),
      field("streamStdoutStderr", &P::stream_stdout_stderr).with_default(),
      field("outputBytesCap", &P::output_bytes_cap),
      field("disableOutputCap", &P::disable_output_cap).with_default(),
      field("disableTimeout", &P::disable_timeout).with_default(),
      field("timeoutMs", &P::timeout_ms), field("cwd", &P::cwd), field("env", &P::env), field("size", &P::size),
      field("sandboxPolicy", &P::sandbox_policy));
}

struct CommandExecResponse {
  // Starts at 0, which by convention means success, so whoever builds the response must set it for
  // a command that failed. It is signed, so negative codes fit.
  std::int32_t exit_code = 0;
  // stdout and stderr are macros of <cstdio>, so members with those bare names could be rewritten
  // by the preprocessor. The wire keys are strings and keep the short names.
  std::string stdout_text;
  std::string stderr_text;
  // The two artifacts are independent: each is left out when absent, while the stdout and stderr
  // texts are written even when empty.
  std::optional<kelvo_api::artifacts::ContextArtifactDescriptor> stdout_artifact;
  std::optional<kelvo_api::artifacts::ContextArtifactDescriptor> stderr_artifact;
  friend bool operator==(const CommandExecResponse&, const CommandExecResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandExecResponse>) {
  using kelvo_base::field;
  using R = CommandExecResponse;
  return kelvo_base::record<R>("CommandExecResponse", field("exitCode", &R::exit_code),
                               field("stdout", &R::stdout_text), field("stderr", &R::stderr_text),
                               field("stdoutArtifact", &R::stdout_artifact).skip_if_absent(),
                               field("stderrArtifact", &R::stderr_artifact).skip_if_absent());
}

// Params of the notification "command/exec/outputDelta".
struct CommandExecOutputDeltaNotification {
  std::string process_id;
  std::string stream;  // "stdout" or "stderr"
  // Output can be arbitrary bytes, and a piece may end in the middle of a multi-byte character,
  // neither of which a JSON string can hold as it is. Base64 carries them at 4 characters for 3
  // bytes: "hi" and a newline become "aGkK". Decode each piece to bytes before joining pieces into
  // text.
  std::string delta_base64;
  bool cap_reached = false;
  friend bool operator==(const CommandExecOutputDeltaNotification&,
                         const CommandExecOutputDeltaNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CommandExecOutputDeltaNotification>) {
  using kelvo_base::field;
  using N = CommandExecOutputDeltaNotification;
  // No entry has a default or a skip rule, so capReached is written in each notification, false
  // included.
  return kelvo_base::record<N>("CommandExecOutputDeltaNotification", field("processId", &N::process_id),
                               field("stream", &N::stream), field("deltaBase64", &N::delta_base64),
                               field("capReached", &N::cap_reached));
}

struct ProcessesListParams {
  // An empty object is a full request and reads as false, so completed processes have to be asked
  // for.
  bool include_completed = false;
  friend bool operator==(const ProcessesListParams&, const ProcessesListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesListParams>) {
  return kelvo_base::record<ProcessesListParams>(
      "ProcessesListParams",
      kelvo_base::field("includeCompleted", &ProcessesListParams::include_completed).with_default());
}
struct ProcessesListResult {
  // The list sits under a key and is not the bare result, which leaves room for further keys
  // beside it.
  std::vector<kelvo_api::processes::ProcessDescriptor> processes;
  friend bool operator==(const ProcessesListResult&, const ProcessesListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesListResult>) {
  return kelvo_base::record<ProcessesListResult>("ProcessesListResult",
                                                 kelvo_base::field("processes", &ProcessesListResult::processes));
}

struct ProcessesGetParams {
  std::string process_id;
  // Left out when absent, so "no size given" stays distinct from a request for 0 bytes.
  std::optional<std::uint64_t> output_bytes;
  friend bool operator==(const ProcessesGetParams&, const ProcessesGetParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesGetParams>) {
  using kelvo_base::field;
  using P = ProcessesGetParams;
  return kelvo_base::record<P>("ProcessesGetParams", field("processId", &P::process_id),
                               field("outputBytes", &P::output_bytes).skip_if_absent());
}
struct ProcessesGetResult {
  // An absent process is shown by the missing key and not by null. output has no skip rule, so the
  // smallest answer is {"output": []}; a reader should test for the process and not for an empty
  // output.
  std::optional<kelvo_api::processes::ProcessDescriptor> process;
  std::vector<kelvo_api::processes::ProcessOutput> output;
  friend bool operator==(const ProcessesGetResult&, const ProcessesGetResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesGetResult>) {
  using kelvo_base::field;
  using R = ProcessesGetResult;
  return kelvo_base::record<R>("ProcessesGetResult", field("process", &R::process).skip_if_absent(),
                               field("output", &R::output));
}

struct ProcessesStopParams {
  std::string process_id;
  // Optional text, left out when absent; the process id alone makes a complete request.
  std::optional<std::string> reason;
  friend bool operator==(const ProcessesStopParams&, const ProcessesStopParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesStopParams>) {
  using kelvo_base::field;
  using P = ProcessesStopParams;
  return kelvo_base::record<P>("ProcessesStopParams", field("processId", &P::process_id),
                               field("reason", &P::reason).skip_if_absent());
}
struct ProcessesStopResult {
  // Nested under result and not merged into this object, the same type that ProcessesStopAllResult
  // holds as a list.
  kelvo_api::processes::ProcessStopResult result;
  friend bool operator==(const ProcessesStopResult&, const ProcessesStopResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesStopResult>) {
  return kelvo_base::record<ProcessesStopResult>("ProcessesStopResult",
                                                 kelvo_base::field("result", &ProcessesStopResult::result));
}

// Carries no process ids and no filter, so an empty object is already a complete request.
struct ProcessesStopAllParams {
  std::optional<std::string> reason;
  friend bool operator==(const ProcessesStopAllParams&, const ProcessesStopAllParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesStopAllParams>) {
  return kelvo_base::record<ProcessesStopAllParams>(
      "ProcessesStopAllParams", kelvo_base::field("reason", &ProcessesStopAllParams::reason).skip_if_absent());
}
struct ProcessesStopAllResult {
  // Written as [] when there is nothing to report, so a client can go through the list without
  // testing for the key.
  std::vector<kelvo_api::processes::ProcessStopResult> results;
  friend bool operator==(const ProcessesStopAllResult&, const ProcessesStopAllResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesStopAllResult>) {
  return kelvo_base::record<ProcessesStopAllResult>("ProcessesStopAllResult",
                                                    kelvo_base::field("results", &ProcessesStopAllResult::results));
}

struct ProcessesSubscribeResult {
  // Starts true, unlike the other booleans of this header, so an answer built without touching it
  // reports a subscription.
  bool subscribed = true;
  std::vector<std::string> event_kinds;
  friend bool operator==(const ProcessesSubscribeResult&, const ProcessesSubscribeResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProcessesSubscribeResult>) {
  using kelvo_base::field;
  using R = ProcessesSubscribeResult;
  // Neither key is ever skipped: a default-built answer is {"subscribed": true, "eventKinds": []}.
  return kelvo_base::record<R>("ProcessesSubscribeResult", field("subscribed", &R::subscribed),
                               field("eventKinds", &R::event_kinds));
}

}  // namespace kelvo_protocol
