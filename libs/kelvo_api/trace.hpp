// Sub-agent traces: the summary that names one child run and follows its
// state, the items of what the child does, and the `SubagentTraceSink` to
// which a dispatcher reports them.
//
// Trace records have camelCase keys; the fields inside trace items are
// snake_case. The event payloads at the end (snake_case) are what the
// runtime's sink publishes for each sink operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/subagents/dispatcher_enums.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::trace {

// The turn on whose behalf a child runs.
struct ParentTurnRef {
  std::string thread_id;
  std::string turn_id;
  friend bool operator==(const ParentTurnRef&, const ParentTurnRef&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ParentTurnRef>) {
  using kelvo_base::field;
  return kelvo_base::record<ParentTurnRef>("ParentTurnRef", field("threadId", &ParentTurnRef::thread_id),
                                           field("turnId", &ParentTurnRef::turn_id));
}

enum class SubagentTraceStatus : std::uint8_t { Queued, Running, WaitingForApproval, Completed, Failed, Cancelled };
constexpr auto json_enum(kelvo_base::JsonTag<SubagentTraceStatus>) {
  using S = SubagentTraceStatus;
  return kelvo_base::enum_names<S>("SubagentTraceStatus", {{S::Queued, "queued"},
                                                           {S::Running, "running"},
                                                           {S::WaitingForApproval, "waiting_for_approval"},
                                                           {S::Completed, "completed"},
                                                           {S::Failed, "failed"},
                                                           {S::Cancelled, "cancelled"}});
}

enum class SubagentDestinationKind : std::uint8_t { InProcess, LocalWorktree, RemoteRunner };
constexpr auto json_enum(kelvo_base::JsonTag<SubagentDestinationKind>) {
  using K = SubagentDestinationKind;
  return kelvo_base::enum_names<K>(
      "SubagentDestinationKind",
      {{K::InProcess, "in_process"}, {K::LocalWorktree, "local_worktree"}, {K::RemoteRunner, "remote_runner"}});
}

// Where a child runs. Runs inside the runtime are labelled "in-process".
struct SubagentDestination {
  SubagentDestinationKind kind = SubagentDestinationKind::InProcess;
  std::string label;                         // shown for the place
  std::optional<std::string> path;           // the destination's folder
  std::optional<std::string> provider_id;    // the service of a remote destination
  std::optional<std::string> destination_id; // the destination within that service

  // The place of a run inside the runtime.
  static SubagentDestination in_process() { return {SubagentDestinationKind::InProcess, "in-process", {}, {}, {}}; }

  friend bool operator==(const SubagentDestination&, const SubagentDestination&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentDestination>) {
  using kelvo_base::field;
  using D = SubagentDestination;
  return kelvo_base::record<D>("SubagentDestination", field("kind", &D::kind), field("label", &D::label),
                               field("path", &D::path).skip_if_absent(),
                               field("providerId", &D::provider_id).skip_if_absent(),
                               field("destinationId", &D::destination_id).skip_if_absent());
}

// The current picture of one child run (one trace per run).
struct SubagentTraceSummary {
  std::string trace_id;
  ParentTurnRef parent;
  std::string child_thread_id;
  std::string child_turn_id;
  std::string title;  // the request's description
  std::string role;   // the requested sub-agent type, else the one the dispatcher chose
  std::optional<std::string> model;
  std::optional<subagents::dispatcher::SubagentLane> lane;
  SubagentTraceStatus status = SubagentTraceStatus::Queued;
  std::uint64_t elapsed_ms = 0;  // since the dispatch began
  std::optional<inference_events::TokenUsage> usage;
  std::optional<SubagentDestination> destination;
  std::optional<std::string> latest_activity;
  std::optional<std::string> error_summary;
  std::optional<subagents::dispatcher::SubagentExitReason> exit_reason;  // once the run has ended
  friend bool operator==(const SubagentTraceSummary&, const SubagentTraceSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceSummary>) {
  using kelvo_base::field;
  using S = SubagentTraceSummary;
  return kelvo_base::record<S>(
      "SubagentTraceSummary", field("traceId", &S::trace_id), field("parent", &S::parent),
      field("childThreadId", &S::child_thread_id), field("childTurnId", &S::child_turn_id),
      field("title", &S::title), field("role", &S::role), field("model", &S::model).skip_if_absent(),
      field("lane", &S::lane).skip_if_absent(), field("status", &S::status), field("elapsedMs", &S::elapsed_ms),
      field("usage", &S::usage).skip_if_absent(), field("destination", &S::destination).skip_if_absent(),
      field("latestActivity", &S::latest_activity).skip_if_absent(),
      field("errorSummary", &S::error_summary).skip_if_absent(),
      field("exitReason", &S::exit_reason).skip_if_absent());
}

// A text of a trace item that may have been cut: `text` is then its first
// part and `next_offset`, when the rest can be fetched, where it continues.
struct PagedTraceText {
  std::string text;
  bool truncated = false;
  std::optional<std::uint64_t> next_offset;
  friend bool operator==(const PagedTraceText&, const PagedTraceText&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PagedTraceText>) {
  using kelvo_base::field;
  using P = PagedTraceText;
  return kelvo_base::record<P>("PagedTraceText", field("text", &P::text),
                               field("truncated", &P::truncated).with_default(),
                               field("nextOffset", &P::next_offset).skip_if_absent());
}

// ---------------------------------------------------------------------------
// SubagentTraceItem: one event inside a child run, tagged by "type"
// ("message", "reasoning", "toolCall", "toolResult", "status").

// A message of the child's conversation.
struct Message {
  std::string role;
  PagedTraceText content;
  friend bool operator==(const Message&, const Message&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Message>) {
  using kelvo_base::field;
  return kelvo_base::record<Message>("SubagentTraceItem::Message", field("role", &Message::role),
                                     field("content", &Message::content))
      .struct_variant();
}

struct Reasoning {
  PagedTraceText content;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Reasoning>) {
  return kelvo_base::record<Reasoning>("SubagentTraceItem::Reasoning",
                                       kelvo_base::field("content", &Reasoning::content))
      .struct_variant();
}

struct ToolCall {
  std::string tool_id;  // the call's id
  std::string tool_name;
  kelvo_base::Json input;  // the JSON arguments; a missing key reads as null
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCall>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolCall>("SubagentTraceItem::ToolCall", field("tool_id", &ToolCall::tool_id),
                                      field("tool_name", &ToolCall::tool_name),
                                      field("input", &ToolCall::input).with_default())
      .struct_variant();
}

struct ToolResult {
  std::string tool_id;  // the call this answers
  bool is_error = false;
  PagedTraceText output;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolResult>("SubagentTraceItem::ToolResult", field("tool_id", &ToolResult::tool_id),
                                        field("is_error", &ToolResult::is_error),
                                        field("output", &ToolResult::output))
      .struct_variant();
}

// A change of state, with an optional note.
struct Status {
  SubagentTraceStatus status = SubagentTraceStatus::Queued;
  std::optional<std::string> detail;
  friend bool operator==(const Status&, const Status&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Status>) {
  using kelvo_base::field;
  return kelvo_base::record<Status>("SubagentTraceItem::Status", field("status", &Status::status),
                                    field("detail", &Status::detail).skip_if_absent())
      .struct_variant();
}

using SubagentTraceItem = std::variant<Message, Reasoning, ToolCall, ToolResult, Status>;
constexpr auto json_variant(kelvo_base::JsonTag<SubagentTraceItem>) {
  return kelvo_base::internally_tagged<SubagentTraceItem>(
      "SubagentTraceItem", "type", {"message", "reasoning", "toolCall", "toolResult", "status"});
}

// One new item of a trace.
struct SubagentTraceDelta {
  std::string trace_id;
  ParentTurnRef parent;
  SubagentTraceItem item;
  friend bool operator==(const SubagentTraceDelta&, const SubagentTraceDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceDelta>) {
  using kelvo_base::field;
  using D = SubagentTraceDelta;
  return kelvo_base::record<D>("SubagentTraceDelta", field("traceId", &D::trace_id), field("parent", &D::parent),
                               field("item", &D::item));
}

// ---------------------------------------------------------------------------
// Sink

// Where a dispatcher reports the traces of the children it runs. One sink
// serves every child of a turn, so every operation may be called from
// several tasks at once; the calls of one trace come one at a time, in
// lifecycle order: trace_created (status "queued", no exit reason), then
// deltas and status changes, then trace_completed or trace_failed with the
// final picture. A dispatcher may also report status changes of a trace it
// never announced.
//
// Every operation completes without a result and never throws: what the
// sink cannot record it drops, and the child run goes on.
class SubagentTraceSink {
 public:
  virtual ~SubagentTraceSink() = default;

  virtual kelvo_base::Task<void> trace_created(SubagentTraceSummary summary) = 0;
  virtual kelvo_base::Task<void> trace_delta(SubagentTraceDelta delta) = 0;
  virtual kelvo_base::Task<void> trace_status_changed(std::string trace_id, ParentTurnRef parent,
                                                      SubagentTraceStatus status,
                                                      std::optional<std::string> detail) = 0;
  virtual kelvo_base::Task<void> trace_completed(SubagentTraceSummary summary) = 0;
  virtual kelvo_base::Task<void> trace_failed(SubagentTraceSummary summary, std::string error) = 0;
};

// ---------------------------------------------------------------------------
// Event payloads (snake_case keys; `timestamp` is when the sink was called).

// "turn/subagentTraceCreated"
struct SubagentTraceCreated {
  SubagentTraceSummary summary;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentTraceCreated&, const SubagentTraceCreated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceCreated>) {
  using kelvo_base::field;
  using E = SubagentTraceCreated;
  return kelvo_base::record<E>("SubagentTraceCreated", field("summary", &E::summary),
                               field("timestamp", &E::timestamp));
}

// "turn/subagentTraceDelta" (its variant is named SubagentTraceDelta).
struct SubagentTraceDeltaEvent {
  SubagentTraceDelta delta;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentTraceDeltaEvent&, const SubagentTraceDeltaEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceDeltaEvent>) {
  using kelvo_base::field;
  using E = SubagentTraceDeltaEvent;
  return kelvo_base::record<E>("SubagentTraceDeltaEvent", field("delta", &E::delta),
                               field("timestamp", &E::timestamp));
}

// "turn/subagentTraceStatusChanged"
struct SubagentTraceStatusChanged {
  std::string trace_id;
  ParentTurnRef parent;
  SubagentTraceStatus status = SubagentTraceStatus::Queued;
  std::optional<std::string> detail;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentTraceStatusChanged&, const SubagentTraceStatusChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceStatusChanged>) {
  using kelvo_base::field;
  using E = SubagentTraceStatusChanged;
  return kelvo_base::record<E>("SubagentTraceStatusChanged", field("trace_id", &E::trace_id),
                               field("parent", &E::parent), field("status", &E::status),
                               field("detail", &E::detail).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "turn/subagentTraceCompleted"
struct SubagentTraceCompleted {
  SubagentTraceSummary summary;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentTraceCompleted&, const SubagentTraceCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceCompleted>) {
  using kelvo_base::field;
  using E = SubagentTraceCompleted;
  return kelvo_base::record<E>("SubagentTraceCompleted", field("summary", &E::summary),
                               field("timestamp", &E::timestamp));
}

// "turn/subagentTraceFailed"
struct SubagentTraceFailed {
  SubagentTraceSummary summary;
  std::string error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentTraceFailed&, const SubagentTraceFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceFailed>) {
  using kelvo_base::field;
  using E = SubagentTraceFailed;
  return kelvo_base::record<E>("SubagentTraceFailed", field("summary", &E::summary), field("error", &E::error),
                               field("timestamp", &E::timestamp));
}

}  // namespace kelvo_api::trace
