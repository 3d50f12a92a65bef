// Core event payloads of the waits of a turn on somebody outside the
// runtime (an approval, a tool call the client executes, answers to
// questions) and of the turn's verification gate. A request and its
// resolution carry the same "approval_id" or "request_id"; "tool_id" is the
// id of the tool call. Lists of a thread's pending ApprovalRequested and
// UserInputRequested records are plain JSON arrays of them, oldest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {

// What approving a call would let it do, for the prompt that asks. Every
// part is optional: a call shows what it has.
struct ApprovalSubject {
  std::optional<std::string> command;  // the command a process call runs
  std::optional<std::string> cwd;      // the folder it runs in
  std::vector<std::string> paths;      // the files a write or patch touches
  std::optional<std::string> diff;     // the change, as far as it is known before the call runs
  std::optional<std::string> server;   // an MCP tool's server
  std::optional<std::string> tool;     // the tool's own name on that server
  std::optional<kelvo_base::Json> arguments;       // an extension tool's arguments
  std::optional<std::string> requester_thread_id;  // a sub-agent or team member asking
  std::optional<std::string> requester;            // its name
  friend bool operator==(const ApprovalSubject&, const ApprovalSubject&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApprovalSubject>) {
  using kelvo_base::field;
  using E = ApprovalSubject;
  return kelvo_base::record<E>(
      "ApprovalSubject", field("command", &E::command).skip_if_absent(), field("cwd", &E::cwd).skip_if_absent(),
      field("paths", &E::paths).with_default().skip_if_empty(), field("diff", &E::diff).skip_if_absent(),
      field("server", &E::server).skip_if_absent(), field("tool", &E::tool).skip_if_absent(),
      field("arguments", &E::arguments).skip_if_absent(),
      field("requester_thread_id", &E::requester_thread_id).skip_if_absent(),
      field("requester", &E::requester).skip_if_absent());
}

// The policy asks the user to approve a tool call.
struct ApprovalRequested {
  std::string thread_id;
  std::string turn_id;
  std::string approval_id;
  std::string tool_id;
  std::string tool_name;
  std::optional<std::string> reason;  // written as null when absent
  kelvo_base::DateTime timestamp;
  std::optional<ApprovalSubject> subject{};  // left out when absent (older records have none)
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApprovalRequested>) {
  using kelvo_base::field;
  using E = ApprovalRequested;
  return kelvo_base::record<E>("ApprovalRequested", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("approval_id", &E::approval_id), field("tool_id", &E::tool_id),
                               field("tool_name", &E::tool_name), field("reason", &E::reason),
                               field("timestamp", &E::timestamp), field("subject", &E::subject).skip_if_absent())
      .objects_only();
}

struct ApprovalResolved {
  std::string thread_id;
  std::string turn_id;
  std::string approval_id;
  std::string tool_id;
  std::string tool_name;
  bool approved = false;  // the call was allowed
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ApprovalResolved&, const ApprovalResolved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApprovalResolved>) {
  using kelvo_base::field;
  using E = ApprovalResolved;
  return kelvo_base::record<E>("ApprovalResolved", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("approval_id", &E::approval_id), field("tool_id", &E::tool_id),
                               field("tool_name", &E::tool_name), field("approved", &E::approved),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// A tool call handed to the client to execute.
struct ExternalToolCallRequested {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  std::string tool_id;
  std::string tool_name;
  kelvo_base::Json arguments;  // carried unchanged; null is arguments too
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ExternalToolCallRequested&, const ExternalToolCallRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExternalToolCallRequested>) {
  using kelvo_base::field;
  using E = ExternalToolCallRequested;
  return kelvo_base::record<E>("ExternalToolCallRequested", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("request_id", &E::request_id),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name),
                               field("arguments", &E::arguments), field("timestamp", &E::timestamp))
      .objects_only();
}

// How the wait for an external call ended. The stored spelling of TimedOut
// is camelCase beside the lower-case others; only these exact texts read.
enum class ExternalToolCallOutcome : std::uint8_t {
  Resolved,  // the client returned a result
  TimedOut,  // no result within the external-tool time-out
  Cancelled  // the pending call was cancelled
};
constexpr auto json_enum(kelvo_base::JsonTag<ExternalToolCallOutcome>) {
  using O = ExternalToolCallOutcome;
  return kelvo_base::enum_names<O>("ExternalToolCallOutcome",
                                   {{O::Resolved, "resolved"}, {O::TimedOut, "timedOut"}, {O::Cancelled, "cancelled"}});
}

struct ExternalToolCallResolved {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  std::string tool_id;
  std::string tool_name;
  ExternalToolCallOutcome outcome = ExternalToolCallOutcome::Resolved;
  bool is_error = false;  // the result is an error
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ExternalToolCallResolved&, const ExternalToolCallResolved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExternalToolCallResolved>) {
  using kelvo_base::field;
  using E = ExternalToolCallResolved;
  return kelvo_base::record<E>("ExternalToolCallResolved", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("request_id", &E::request_id),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name),
                               field("outcome", &E::outcome), field("is_error", &E::is_error),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// The model asked the user questions; their form is the asking tool's.
struct UserInputRequested {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  kelvo_base::Json questions;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const UserInputRequested&, const UserInputRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UserInputRequested>) {
  using kelvo_base::field;
  using E = UserInputRequested;
  return kelvo_base::record<E>("UserInputRequested", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("request_id", &E::request_id), field("questions", &E::questions),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

struct UserInputResolved {
  std::string thread_id;
  std::string turn_id;
  std::string request_id;
  kelvo_base::Json answers;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const UserInputResolved&, const UserInputResolved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UserInputResolved>) {
  using kelvo_base::field;
  using E = UserInputResolved;
  return kelvo_base::record<E>("UserInputResolved", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("request_id", &E::request_id), field("answers", &E::answers),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// The verification records write their four lists in full, [] when empty,
// and require them on read.
struct VerificationRequired {
  std::string thread_id;
  std::string turn_id;
  std::string reason;
  std::vector<std::string> changed_files;
  std::vector<std::string> tool_evidence;
  std::vector<std::string> tests_run;
  std::vector<std::string> open_gaps;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const VerificationRequired&, const VerificationRequired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VerificationRequired>) {
  using kelvo_base::field;
  using E = VerificationRequired;
  return kelvo_base::record<E>("VerificationRequired", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("reason", &E::reason),
                               field("changed_files", &E::changed_files), field("tool_evidence", &E::tool_evidence),
                               field("tests_run", &E::tests_run), field("open_gaps", &E::open_gaps),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

struct VerificationCompleted {
  std::string thread_id;
  std::string turn_id;
  bool passed = false;
  std::vector<std::string> changed_files;
  std::vector<std::string> tool_evidence;
  std::vector<std::string> tests_run;
  std::vector<std::string> open_gaps;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const VerificationCompleted&, const VerificationCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VerificationCompleted>) {
  using kelvo_base::field;
  using E = VerificationCompleted;
  return kelvo_base::record<E>("VerificationCompleted", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("passed", &E::passed),
                               field("changed_files", &E::changed_files), field("tool_evidence", &E::tool_evidence),
                               field("tests_run", &E::tests_run), field("open_gaps", &E::open_gaps),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

struct VerificationSkipped {
  std::string thread_id;
  std::string turn_id;
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const VerificationSkipped&, const VerificationSkipped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VerificationSkipped>) {
  using kelvo_base::field;
  using E = VerificationSkipped;
  return kelvo_base::record<E>("VerificationSkipped", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("reason", &E::reason),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::core_events
