/*
 * Turns one runtime event, or one transcript item event, into the JSON-RPC notifications a client
 * receives. The core mapping tries three groups of event kinds in turn; the domain mapping looks
 * in a pass-through table and then in a switch; both answer nullopt for a kind they do not handle.
 * Item events take their own path: the rvalue overload lifts a large value out of the event,
 * writes the rest with a placeholder, then shares or moves the value into place. Nothing is
 * remembered between calls. Where a list holds a thread status, the status comes last.
 */
#include "kelvo_app_server/notifications.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_protocol/notification_records.hpp"
#include "kelvo_protocol/notifications.hpp"
#include "kelvo_protocol/routing.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_base::JsonObject;
using kelvo_protocol::Turn;
using List = std::vector<JsonRpcNotification>;

// With no flags given, the status carries an empty flag list. That is how a flag set by an earlier
// status goes away: no separate "flag removed" message exists here.
JsonRpcNotification running(const std::string& thread_id, const std::string& turn_id,
                            std::vector<std::string> flags = {}) {
  return thread_status_notification_with_flags(thread_id, "running", turn_id, std::move(flags));
}
// Passes no active turn id and no flags, so an idle status names no turn even when a turn's end
// caused it.
JsonRpcNotification idle(const std::string& thread_id) {
  return thread_status_notification_with_flags(thread_id, "idle", std::nullopt, {});
}

// Fills only what the three kinds of ending have in common. The start time is left as a new Turn
// has it, since the ending events are not read for one here; the caller adds usage, finish reason
// or error.
Turn ended_turn(const std::string& turn_id, const char* status, const kelvo_base::DateTime& at) {
  Turn turn;
  turn.id = turn_id;
  turn.status = status;
  turn.completed_at = unix_seconds(at);
  return turn;
}

// Builds the list with push_back because a braced list would copy: the elements of an initializer
// list are const and cannot be moved from.
List one(JsonRpcNotification note) {
  List out;
  out.push_back(std::move(note));
  return out;
}
// The order of the parameters is the order of sending: first what happened, then the thread status
// that follows from it.
List two(JsonRpcNotification note, JsonRpcNotification status) {
  List out;
  out.push_back(std::move(note));
  out.push_back(std::move(status));
  return out;
}

// A failed or interrupted turn also goes out as "turn/completed"; a client tells the endings apart
// by the turn's status field. The thread id is used twice, so it is copied into the first
// notification and not moved.
List turn_completed(const std::string& thread_id, Turn turn) {
  List out;
  out.push_back(
      protocol_notification("turn/completed", kelvo_protocol::TurnCompletedNotification{thread_id, std::move(turn)}));
  out.push_back(idle(thread_id));
  return out;
}

}  // namespace

// A plain substring search on a lowercased copy. "Run stopped: Approval needed" becomes "run
// stopped: approval needed" and matches "approval"; "connection lost" matches none of the phrases,
// and an empty error gives false.
bool automation_needs_input(std::string_view error) {
  std::string lower(error);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, and a byte of non-ASCII text can be negative where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view phrase : {"interactive input", "user input", "approval"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Every thread status in these mappings is built here, so the method name and the shape of the
// params are decided in one place. The strings are taken by value and moved on, which lets a
// caller hand over temporaries without a copy.
JsonRpcNotification thread_status_notification_with_flags(std::string thread_id, std::string type,
                                                          std::optional<std::string> active_turn_id,
                                                          std::vector<std::string> flags) {
  kelvo_protocol::ThreadStatusChangedNotification params{
      std::move(thread_id), kelvo_protocol::ThreadStatus{std::move(type), std::move(active_turn_id), std::move(flags)}};
  return protocol_notification("thread/status/changed", params);
}

JsonRpcNotification thread_started_notification(const kelvo_protocol::Thread& thread) {
  return protocol_notification("thread/started", kelvo_protocol::ThreadStartedNotification{thread});
}

// Leaves the event untouched and writes all of it into the params, so a long text or payload is
// copied. The overload for an expiring event falls back on this one, and also uses it to write the
// event around a placeholder.
JsonRpcNotification thread_item_event_notification(const kelvo_api::thread::ThreadItemEvent& event) {
  namespace it = kelvo_api::thread;
  std::string method = std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        // The choice is made at compile time, so the last branch is compiled only for kinds other
        // than started and completed. A new kind of event without a `delta` member would fail to
        // compile here instead of getting a wrong method name.
        if constexpr (std::is_same_v<K, it::ItemStarted>) {
          return "item/started";
        } else if constexpr (std::is_same_v<K, it::ItemCompleted>) {
          return "item/completed";
        } else {
          // The numbers are positions in the delta's variant, so this switch depends on the order
          // in which its alternatives are declared. Reordering them would change the method names
          // without a compile error, and an alternative added at the end would fall into the
          // default.
          switch (kind.delta.index()) {
            case 0:
              return "item/agentMessage/delta";
            case 1:
              return "item/reasoning/textDelta";
            case 2:
              return "item/reasoning/summaryPartAdded";
            default:
              return "item/reasoning/summaryTextDelta";
          }
        }
      },
      event.event);
  // Not the stored form: a routing decision's item carries the protocol's decision record.
  return JsonRpcNotification{"2.0", std::move(method), kelvo_protocol::item_event_to_json(event)};
}

namespace {

// The place in a notification's params that a shared value stands at, if
// the params have that layout.
kelvo_base::Json* shared_slot(kelvo_base::Json& params, const std::vector<std::string>& at) {
  // The pointer returned leads into `params` itself, so it is good only while that tree is neither
  // moved nor restructured. An empty path gives the params as a whole.
  kelvo_base::Json* slot = &params;
  for (const std::string& key : at) {
    // A missing key and a parent that is not an object end the same way, with null. For {"event",
    // "item", "text"} the walk stops at "item" if the event has none.
    slot = slot->is_object() ? slot->find(key) : nullptr;
    // Leaves at once, because the next round would call is_object() through the null pointer.
    if (slot == nullptr) break;
  }
  return slot;
}

// A tagged payload's tree is the transcript's own: the notification shares
// it too, written as {"<tag>": null} in the params with the tree standing at
// that null.
JsonRpcNotification shared_payload_notification(kelvo_api::thread::ThreadItemEvent& event,
                                                kelvo_api::thread::Raw& raw) {
  // The tag and the tree's handle are both taken out before the payload is replaced below, since
  // the pointers they are read through lead into that payload. The caller has already checked that
  // there is a tag.
  std::string tag = *raw.payload.tag();
  kelvo_base::SharedJson tree = *raw.payload.shared();
  kelvo_base::JsonObject stand_in;
  stand_in.push_back_new(tag, kelvo_base::Json());
  raw.payload = kelvo_api::thread::RawPayload(kelvo_base::Json(std::move(stand_in)));
  JsonRpcNotification note = thread_item_event_notification(event);
  // The tag is the last step of the path: with a tag "chunk", the tree belongs at event, item,
  // payload, chunk.
  kelvo_protocol::SharedParamsValue shared{{"event", "item", "payload", tag}, std::move(tree)};
  const kelvo_base::Json* slot = shared_slot(note.params, shared.at);
  if (slot != nullptr && slot->is_null()) {
    // The params keep their null; the tree travels beside them in `shared` together with its path.
    // Code that reads only the params therefore sees null at this place.
    note.shared = std::move(shared);
    return note;
  }
  // Not the layout looked for: written the ordinary way.
  raw.payload =
      kelvo_api::thread::RawPayload::tagged(std::move(tag), std::get<kelvo_base::SharedJson>(std::move(shared.value)));
  // The first notification is dropped and the event, with its payload put back, is written a
  // second time, this time in full.
  return thread_item_event_notification(event);
}

// An agent message's text is the transcript's own buffer: the notification
// shares it, written with an empty text whose slot then holds null and the
// text standing there.
JsonRpcNotification shared_text_notification(kelvo_api::thread::ThreadItemEvent& event,
                                             kelvo_api::thread::AgentMessage& agent) {
  // The exchange leaves an empty text in the event, so the write below does not copy the long one.
  // The caller comes here only with a text that is not empty.
  kelvo_base::SharedText text = std::exchange(agent.text, kelvo_base::SharedText());
  JsonRpcNotification note = thread_item_event_notification(event);
  kelvo_protocol::SharedParamsValue shared{{"event", "item", "text"}, std::move(text)};
  kelvo_base::Json* slot = shared_slot(note.params, shared.at);
  // The empty string written a moment ago is the proof that this is the right slot. It is then
  // turned into null, the same mark that a shared payload leaves in its place.
  if (slot != nullptr && slot->as_str() == std::string_view()) {
    *slot = kelvo_base::Json();
    // Text and path go together: whoever writes the params out needs the path to know which null
    // the text replaces.
    note.shared = std::move(shared);
    return note;
  }
  // Not the layout looked for: written the ordinary way.
  agent.text = std::get<kelvo_base::SharedText>(std::move(shared.value));
  return thread_item_event_notification(event);
}

// A tool call's arguments (a whole file to write) are a tree shared with the
// call's change preview: the notification's params hold that same tree, not
// a copy. They stand in the params themselves, not beside them, so that
// every reader of the params (an editor's adapter, the terminal UI) sees
// the call's input as the wire does.
JsonRpcNotification shared_input_notification(kelvo_api::thread::ThreadItemEvent& event,
                                              kelvo_api::thread::ToolExecution& execution) {
  // The input stays present but holds an empty tree, so that the event is written with a null
  // where the arguments belong. The caller has checked that there is an input, which makes the
  // dereference valid.
  kelvo_base::SharedJson tree = std::exchange(*execution.input, kelvo_base::SharedJson());
  JsonRpcNotification note = thread_item_event_notification(event);
  kelvo_base::Json* slot = shared_slot(note.params, {"event", "item", "input"});
  // The slot must exist and be null before it is filled; otherwise the arguments go back into the
  // event below and the event is written again.
  if (slot != nullptr && slot->is_null()) {
    *slot = kelvo_base::Json(tree.shared());
    // `shared` stays unset on this path, unlike for a payload or a text: the params are already
    // complete.
    return note;
  }
  // Not the layout looked for: written the ordinary way.
  *execution.input = std::move(tree);
  return thread_item_event_notification(event);
}

}  // namespace

// A raw item's payload (a stream's chunks), an agent message's text and a
// tool call's arguments, each as long as a huge answer, go into the
// notification without a second copy: a payload's shared tree, the text's
// buffer and the arguments' tree are shared, and an untagged payload is
// moved into its slot.
JsonRpcNotification thread_item_event_notification(kelvo_api::thread::ThreadItemEvent&& event) {
  namespace it = kelvo_api::thread;
  // Finds the item inside whichever kind of event this is, as a pointer that can be written
  // through, because the steps below take values out of the event itself. A delta has no item and
  // gives null, which makes the later lookups null too.
  it::ThreadItem* item = std::visit(
      [](auto& kind) -> it::ThreadItem* {
        // Tests for a member named `item` and not for particular types, so another kind of event
        // with such a member would be picked up without a change here.
        if constexpr (requires { kind.item; }) {
          return &kind.item;
        } else {
          return nullptr;
        }
      },
      event.event);
  it::Raw* raw = item != nullptr ? std::get_if<it::Raw>(item) : nullptr;
  it::AgentMessage* agent = item != nullptr ? std::get_if<it::AgentMessage>(item) : nullptr;
  // The tagged case has to come before the untagged one at the end, which takes the payload out as
  // plain JSON and would not keep its tree shared.
  if (raw != nullptr && raw->payload.tag() != nullptr) return shared_payload_notification(event, *raw);
  // An empty text has nothing worth sharing and goes through the ordinary write.
  if (agent != nullptr && !agent->text.empty()) return shared_text_notification(event, *agent);
  it::ToolExecution* execution = item != nullptr ? std::get_if<it::ToolExecution>(item) : nullptr;
  // Only objects and arrays are worth the detour. A call without input, or with a plain string or
  // number, is written the ordinary way.
  if (execution != nullptr && execution->input && (execution->input->is_object() || execution->input->is_array())) {
    return shared_input_notification(event, *execution);
  }
  if (raw == nullptr || !(raw->payload.is_object() || raw->payload.is_array())) {
    // Although declared as an rvalue reference, `event` is an lvalue when named, so this calls the
    // const overload. Writing std::move(event) here would call this same function again without
    // end.
    return thread_item_event_notification(event);
  }
  // Leaves a default payload in the event and keeps the real one in `taken`, so the write below
  // produces a small document with a slot to fill.
  kelvo_base::Json taken = std::exchange(raw->payload, it::RawPayload()).json();
  JsonRpcNotification note = thread_item_event_notification(event);
  kelvo_base::Json* written = nullptr;
  // Each step checks for an object before it looks up a key, so params of an unexpected shape end
  // in a null slot and the fallback, not in a failed access.
  if (kelvo_base::Json* kind = note.params.is_object() ? note.params.find("event") : nullptr) {
    written = kind->is_object() ? kind->find("item") : nullptr;
  }
  kelvo_base::Json* slot = written != nullptr && written->is_object() ? written->find("payload") : nullptr;
  // As in the shared cases, a null is the sign that the default payload was written here. The real
  // one is then moved in, so the finished params hold it directly and `shared` is not used.
  if (slot != nullptr && slot->is_null()) {
    *slot = std::move(taken);
    return note;
  }
  // Not the layout looked for: written the ordinary way.
  raw->payload = std::move(taken);
  // The payload has been moved back into the event by now, so this second write loses nothing; it
  // only costs the copy that the fast path avoids.
  return thread_item_event_notification(event);
}

std::optional<JsonRpcNotification> item_stream_persistence_failure_notification(
    const kelvo_api::events::EventEnvelope& envelope) {
  // A status has to name a thread, so an event outside any thread yields no notification.
  if (!envelope.thread_id) return std::nullopt;
  // Thread and turn come from the envelope and not from the event inside it, so this works for any
  // kind of event that failed to be stored.
  return thread_status_notification_with_flags(*envelope.thread_id, "running", envelope.turn_id,
                                               {kelvo_protocol::active_flag::kItemPersistenceFailed});
}

namespace protocol_core {

namespace {

// A turn's start, end and lifecycle, and the thread's status with them.
std::optional<List> turn_notifications(const kelvo_api::events::KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      // The dereference relies on the case label: variant() has just named this kind, so get_if
      // finds it. Label and get_if argument must be changed together, here and in the other cases,
      // or the pointer is null.
      const auto& e = *get_if<EventKind::TurnStarted>(event);
      Turn turn;
      turn.id = e.turn_id;
      turn.started_at = unix_seconds(e.timestamp);
      List out;
      out.push_back(
          protocol_notification("turn/started", kelvo_protocol::TurnStartedNotification{e.thread_id, std::move(turn)}));
      // Sent after "turn/started", so a client has heard of the turn before a status names it as
      // the active one.
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::TurnCompleted: {
      const auto& e = *get_if<EventKind::TurnCompleted>(event);
      Turn turn = ended_turn(e.turn_id, "completed", e.timestamp);
      turn.usage = e.usage;
      // Only a completed turn is given a finish reason; the failed and interrupted cases set none.
      turn.finish_reason = e.finish_reason;
      return turn_completed(e.thread_id, std::move(turn));
    }
    case EventKind::TurnFailed: {
      const auto& e = *get_if<EventKind::TurnFailed>(event);
      Turn turn = ended_turn(e.turn_id, "failed", e.timestamp);
      turn.usage = e.usage;
      // The event has its error as a bare value, but the turn carries an object: an error of
      // "timeout" is sent as {"message": "timeout"}.
      kelvo_base::Json error = kelvo_base::Json::object();
      error["message"] = e.error;
      turn.error = std::move(error);
      return turn_completed(e.thread_id, std::move(turn));
    }
    case EventKind::TurnInterrupted: {
      const auto& e = *get_if<EventKind::TurnInterrupted>(event);
      Turn turn = ended_turn(e.turn_id, "interrupted", e.timestamp);
      turn.usage = e.usage;
      return turn_completed(e.thread_id, std::move(turn));
    }
    case EventKind::TurnLifecycleUpdated: {
      const auto& record = *get_if<EventKind::TurnLifecycleUpdated>(event);
      using S = kelvo_api::lifecycle::TurnLifecycleState;
      List out;
      out.push_back(protocol_notification("turn/lifecycleUpdated", kelvo_protocol::TurnLifecycleUpdatedNotification{
                                                                       record.thread_id, record.turn_id, record}));
      // An interrupt that was only requested still counts as running, with a flag, because the
      // turn has not stopped yet. Every state other than these two gives idle, so a new state in
      // which the turn is still at work needs its own branch here.
      if (record.state == S::Running) {
        out.push_back(running(record.thread_id, record.turn_id));
      } else if (record.state == S::InterruptRequested) {
        out.push_back(running(record.thread_id, record.turn_id, {kelvo_protocol::active_flag::kInterrupting}));
      } else {
        out.push_back(idle(record.thread_id));
      }
      return out;
    }
    default:
      // Tells the caller to ask the next group. An empty list would end the search instead.
      return std::nullopt;
  }
}

// A request that holds the turn (an approval, questions, an outside tool, a
// plan's exit) and its answer, and the thread's status with them.
std::optional<List> request_notifications(const kelvo_api::events::KelvoEvent& event) {
  // The cases come in pairs. A request reports the thread as running with one flag that says what
  // the turn waits for; its answer reports running without flags, so the turn stays active
  // throughout. A new kind of request needs both halves, or its flag stays up after the answer.
  switch (event.variant()) {
    case EventKind::ApprovalRequested: {
      const auto& e = *get_if<EventKind::ApprovalRequested>(event);
      List out;
      kelvo_protocol::ApprovalRequestedNotification note;
      note.thread_id = e.thread_id;
      note.turn_id = e.turn_id;
      note.approval_id = e.approval_id;
      note.tool_id = e.tool_id;
      note.tool_name = e.tool_name;
      note.reason = e.reason;
      // The subject is optional. Without one, the command, paths, diff and the other details keep
      // their default values, and the client has only the tool, the ids and the reason to show.
      if (e.subject) {
        note.command = e.subject->command;
        note.cwd = e.subject->cwd;
        note.paths = e.subject->paths;
        note.diff = e.subject->diff;
        note.mcp_server = e.subject->server;
        note.mcp_tool = e.subject->tool;
        note.arguments = e.subject->arguments;
        note.requester_thread_id = e.subject->requester_thread_id;
        note.requester = e.subject->requester;
      }
      out.push_back(protocol_notification("thread/approvalRequested", std::move(note)));
      out.push_back(running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kApprovalRequired}));
      return out;
    }
    case EventKind::ApprovalResolved: {
      const auto& e = *get_if<EventKind::ApprovalResolved>(event);
      List out;
      out.push_back(protocol_notification(
          "thread/approvalResolved", kelvo_protocol::ApprovalResolvedNotification{e.thread_id, e.turn_id, e.approval_id,
                                                                                  e.tool_id, e.tool_name, e.approved}));
      // The flag is dropped whether the approval was granted or refused: a refusal does not by
      // itself end the turn, so the thread is still reported as running.
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::UserInputRequested: {
      const auto& e = *get_if<EventKind::UserInputRequested>(event);
      return two(protocol_notification(
                     "thread/userInputRequested",
                     kelvo_protocol::UserInputRequestedNotification{e.thread_id, e.turn_id, e.request_id, e.questions}),
                 running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kUserInputRequired}));
    }
    case EventKind::UserInputResolved: {
      const auto& e = *get_if<EventKind::UserInputResolved>(event);
      return two(protocol_notification(
                     "thread/userInputResolved",
                     kelvo_protocol::UserInputResolvedNotification{e.thread_id, e.turn_id, e.request_id, e.answers}),
                 running(e.thread_id, e.turn_id));
    }
    case EventKind::ExternalToolCallRequested: {
      const auto& e = *get_if<EventKind::ExternalToolCallRequested>(event);
      kelvo_protocol::ToolExecutionRequestedNotification params{
          e.thread_id, e.turn_id, e.request_id, {e.tool_id, e.tool_name, e.arguments}, std::nullopt};
      return two(protocol_notification("thread/toolExecutionRequested", params),
                 running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kExternalToolPending}));
    }
    case EventKind::ExternalToolCallResolved: {
      const auto& e = *get_if<EventKind::ExternalToolCallResolved>(event);
      // Carries both the outcome and whether it was an error; the thread status after it is the
      // same in either case.
      kelvo_protocol::ToolExecutionResolvedNotification params{e.thread_id, e.turn_id, e.request_id, e.tool_id,
                                                               e.tool_name, e.outcome, e.is_error};
      return two(protocol_notification("thread/toolExecutionResolved", params), running(e.thread_id, e.turn_id));
    }
    case EventKind::PolicyExitPlanRequested: {
      const auto& e = *get_if<EventKind::PolicyExitPlanRequested>(event);
      kelvo_protocol::PlanExitRequestedNotification params{e.thread_id,   e.turn_id,      e.request_id,
                                                           e.target_mode, e.plan_summary, e.next_steps};
      return two(protocol_notification("thread/planExitRequested", params),
                 running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kPlanExitRequired}));
    }
    case EventKind::PolicyExitPlanResolved: {
      const auto& e = *get_if<EventKind::PolicyExitPlanResolved>(event);
      kelvo_protocol::PlanExitResolvedNotification params{e.thread_id, e.turn_id,     e.request_id,
                                                          e.approved,  e.target_mode, e.resolved_mode};
      return two(protocol_notification("thread/planExitResolved", params), running(e.thread_id, e.turn_id));
    }
    default:
      return std::nullopt;
  }
}

// These events do not touch the thread's status, so none is sent with them. The result has three
// meanings: nullopt declines the kind, an empty list accepts it but sends nothing, and a filled
// list is sent in order.
std::optional<List> other_notifications(const kelvo_api::events::KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::InferenceRoutingDecision: {
      const auto& e = *get_if<EventKind::InferenceRoutingDecision>(event);
      return one(protocol_notification("inference/routing/decision", kelvo_protocol::to_protocol_routing_decision(e)));
    }
    case EventKind::HookRunRecorded:
      return one(protocol_notification("hook/run", *get_if<EventKind::HookRunRecorded>(event)));
    case EventKind::ReliabilityRetryRecorded: {
      const auto& e = *get_if<EventKind::ReliabilityRetryRecorded>(event);
      // The params are put together by hand, so these camelCase key names are the wire format
      // itself; renaming a field of the event does not change them, and a typing error here is not
      // caught by the compiler.
      JsonObject params;
      params.push_back_new("context", kelvo_base::to_json(e.context));
      params.push_back_new("decision", kelvo_base::to_json(e.decision));
      params.push_back_new("attempt", kelvo_base::Json(e.attempt));
      params.push_back_new("maxAttempts", kelvo_base::Json(e.max_attempts));
      // The key is present even when there is no delay, with null as its value, so a client can
      // tell "no delay given" from a delay of 0.
      params.push_back_new("delayMs", e.delay_ms ? kelvo_base::Json(*e.delay_ms) : kelvo_base::Json());
      return one(JsonRpcNotification{"2.0", "thread/retryRecorded", kelvo_base::Json(std::move(params))});
    }
    case EventKind::BackendUiUpdated:
      return one(protocol_notification("thread/backendUiUpdated", *get_if<EventKind::BackendUiUpdated>(event)));
    case EventKind::BackendQueueUpdated:
      return one(protocol_notification("turn/backendQueueUpdated", *get_if<EventKind::BackendQueueUpdated>(event)));
    case EventKind::BackendModelUpdated:
      return one(protocol_notification("thread/backendModelUpdated", *get_if<EventKind::BackendModelUpdated>(event)));
    case EventKind::VerificationRequired: {
      const auto& e = *get_if<EventKind::VerificationRequired>(event);
      return one(protocol_notification("verification/required", kelvo_protocol::VerificationRequiredNotification{
                                                                    e.thread_id, e.turn_id, e.reason, e.changed_files,
                                                                    e.tool_evidence, e.tests_run, e.open_gaps}));
    }
    case EventKind::VerificationCompleted: {
      const auto& e = *get_if<EventKind::VerificationCompleted>(event);
      return one(protocol_notification("verification/completed", kelvo_protocol::VerificationCompletedNotification{
                                                                     e.thread_id, e.turn_id, e.passed, e.changed_files,
                                                                     e.tool_evidence, e.tests_run, e.open_gaps}));
    }
    case EventKind::VerificationSkipped: {
      const auto& e = *get_if<EventKind::VerificationSkipped>(event);
      return one(protocol_notification(
          "verification/skipped", kelvo_protocol::VerificationSkippedNotification{e.thread_id, e.turn_id, e.reason}));
    }
    case EventKind::ThreadGoalUpdated: {
      const auto& e = *get_if<EventKind::ThreadGoalUpdated>(event);
      return one(protocol_notification("thread/goal/updated",
                                       kelvo_protocol::ThreadGoalUpdatedNotification{e.thread_id, e.goal}));
    }
    case EventKind::ThreadGoalCleared: {
      const auto& e = *get_if<EventKind::ThreadGoalCleared>(event);
      return one(
          protocol_notification("thread/goal/cleared", kelvo_protocol::ThreadGoalClearedNotification{e.thread_id}));
    }
    case EventKind::AutomationStarted:
      return one(protocol_notification(
          "automations/runStarted",
          kelvo_protocol::AutomationRunNotification{get_if<EventKind::AutomationStarted>(event)->run}));
    case EventKind::AutomationCompleted:
      return one(protocol_notification(
          "automations/runCompleted",
          kelvo_protocol::AutomationRunNotification{get_if<EventKind::AutomationCompleted>(event)->run}));
    case EventKind::AutomationFailed: {
      const auto& e = *get_if<EventKind::AutomationFailed>(event);
      JsonRpcNotification failed = protocol_notification(
          "automations/runFailed", kelvo_protocol::AutomationRunFailedNotification{e.run, e.error});
      // Most errors end here with a single notification. An error such as "User input required"
      // gets two: "automations/runFailed" first, then "automations/needsInput".
      if (!automation_needs_input(e.error)) return one(std::move(failed));
      // Copies the params while `failed` still owns them; the next line moves `failed` away, so
      // the two lines cannot change places. Both notifications thus carry the same run and error.
      JsonRpcNotification needs_input{"2.0", "automations/needsInput", failed.params};
      return two(std::move(failed), std::move(needs_input));
    }
    case EventKind::AutomationSkipped: {
      const auto& e = *get_if<EventKind::AutomationSkipped>(event);
      return one(protocol_notification("automations/runSkipped",
                                       kelvo_protocol::AutomationRunSkippedNotification{e.run, e.reason}));
    }
    case EventKind::ToolOutputDelta: {
      const auto& e = *get_if<EventKind::ToolOutputDelta>(event);
      kelvo_base::Json params{
          {"threadId", e.thread_id}, {"turnId", e.turn_id}, {"toolId", e.tool_id}, {"delta", e.delta}};
      return List{JsonRpcNotification{"2.0", "thread/toolOutputDelta", std::move(params)}};
    }
    case EventKind::FileChanged: {
      const auto& e = *get_if<EventKind::FileChanged>(event);
      kelvo_base::Json params{
          {"threadId", e.thread_id}, {"turnId", e.turn_id}, {"path", e.path}, {"changeType", e.change_type}};
      return List{JsonRpcNotification{"2.0", "thread/fileChanged", std::move(params)}};
    }
    case EventKind::InferenceEventReceived: {
      const auto& e = *get_if<EventKind::InferenceEventReceived>(event);
      const auto* meta = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&e.event);
      // An empty list and not nullopt: the kind is handled here, there is just nothing to tell.
      // With nullopt the event would count as declined.
      if (!meta) return List{};
      const auto* status = meta->value.find("claude_code_working_status");
      // A status that is missing or not a string is passed over, so "workingStatus" reaches the
      // client only as a string.
      if (!status || !status->is_string()) return List{};
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"workingStatus", *status}};
      return List{JsonRpcNotification{"2.0", "turn/progress", std::move(params)}};
    }
    case EventKind::ExtensionEventEmitted: {
      // Of the extension events only a turn's wait for tools still starting
      // is told, as its working status; an empty one when the wait is over.
      const auto& e = *get_if<EventKind::ExtensionEventEmitted>(event);
      auto wait = kelvo_api::tools::startup_wait_of(e.extension_id, e.event_kind, e.payload);
      // Here nullopt is the right answer, unlike for inference events: an extension event that is
      // not about this wait is left for another mapping to claim.
      if (!wait) return std::nullopt;
      // The ids come from the wait that was read out of the payload. The names are joined into one
      // line: waiting for "files" and "search" gives "files; search", and an empty list gives an
      // empty string.
      kelvo_base::Json params{{"threadId", wait->thread_id},
                              {"turnId", wait->turn_id},
                              {"workingStatus", kelvo_base::join(wait->waiting, "; ")}};
      return List{JsonRpcNotification{"2.0", "turn/progress", std::move(params)}};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The three groups handle separate kinds, so at most one of them has an answer for an event. A
// kind added to two groups would be answered by the earlier one alone.
std::optional<List> notifications(const kelvo_api::events::EventEnvelope& envelope) {
  const auto& event = envelope.event;
  // None of the turn's or requests' events goes without a notification, so
  // an empty answer from them means the event is another group's.
  if (auto out = turn_notifications(event)) return out;
  if (auto out = request_notifications(event)) return out;
  // Asked last because its answer is final: its nullopt is the whole core mapping's nullopt, and
  // its empty list is passed on as it is.
  return other_notifications(event);
}

}  // namespace protocol_core

namespace protocol_domain {
namespace {

// Agent-team notifications carry the camelCase protocol records, built from
// the event's payload; the member's thread id and the timestamp stay behind.
template <class Record>
List team_note(const char* method, const Record& params) {
  List out;
  out.push_back(protocol_notification(method, params));
  return out;
}

}  // namespace

std::optional<List> notifications(const kelvo_api::events::EventEnvelope& envelope) {
  const auto& event = envelope.event;
  const EventKind kind = event.variant();
  // The table is asked before the switch, so a kind listed in it does not reach a case below, even
  // if one exists. The event's payload becomes the params without any renaming of keys.
  if (const std::string_view* method = pass_through_method(kind)) {
    return List{JsonRpcNotification{"2.0", std::string(*method), event.payload_json()}};
  }
  switch (kind) {
    case EventKind::RoadmapChanged: {
      auto payload = event.payload_json();
      // One change is announced under three methods with the same payload. The elements of a
      // braced list are evaluated from left to right, so the two copies are made before the last
      // element moves the payload away; the move has to stay in the last place.
      return List{JsonRpcNotification{"2.0", "roadmap/changed", payload},
                  JsonRpcNotification{"2.0", "roadmap/taskChanged", payload},
                  JsonRpcNotification{"2.0", "roadmap/threadChanged", std::move(payload)}};
    }
    case EventKind::TeamStarted: {
      const auto& e = *get_if<EventKind::TeamStarted>(event);
      // The whole team is nested in one descriptor, with members and tasks as they stood in the
      // event; the later team events name the team by its id alone.
      return team_note("team/started", kelvo_protocol::TeamStartedNotification{kelvo_protocol::TeamDescriptor{
                                           e.team_id, e.lead_thread_id, e.display_mode, e.members, e.tasks}});
    }
    case EventKind::TeamMemberStarted: {
      const auto& e = *get_if<EventKind::TeamMemberStarted>(event);
      return team_note("team/member/started", kelvo_protocol::TeamMemberStartedNotification{e.team_id, e.member});
    }
    case EventKind::TeamMemberStatusChanged: {
      const auto& e = *get_if<EventKind::TeamMemberStatusChanged>(event);
      return team_note("team/member/statusChanged",
                       kelvo_protocol::TeamMemberStatusChangedNotification{e.team_id, e.member_id, e.status});
    }
    case EventKind::TeamMemberMessageDelta: {
      const auto& e = *get_if<EventKind::TeamMemberMessageDelta>(event);
      return team_note("team/member/messageDelta",
                       kelvo_protocol::TeamMemberMessageDeltaNotification{e.team_id, e.member_id, e.turn_id, e.delta});
    }
    case EventKind::TeamMemberCompleted: {
      const auto& e = *get_if<EventKind::TeamMemberCompleted>(event);
      // The final message and the error both go out beside the status, so a client reads from the
      // status how the member ended and not from which of the two is filled.
      return team_note("team/member/completed",
                       kelvo_protocol::TeamMemberCompletedNotification{e.team_id, e.member_id, e.turn_id, e.status,
                                                                       e.final_message, e.error});
    }
    case EventKind::TeamCleanupCompleted: {
      const auto& e = *get_if<EventKind::TeamCleanupCompleted>(event);
      return team_note("team/cleanupCompleted", kelvo_protocol::TeamCleanupCompletedNotification{e.team_id, e.forced});
    }
    default:
      // Declines the kind, as the core mapping does, so the caller can tell "not handled here"
      // from "handled, nothing to send".
      return std::nullopt;
  }
}

}  // namespace protocol_domain
}  // namespace kelvo_app_server
