// Runtime events to notifications, and the pure pieces of the protocol
// contract and the item stream.
#include <gtest/gtest.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/item_stream.hpp"
#include "kelvo_app_server/notifications.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_api::events::EventEnvelope;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_base::DateTime;

// 1'700'000'000 seconds plus 500'000'000 nanoseconds is 2023-11-14T22:13:20.5Z. The half second
// shows which form a field uses: whole-second fields such as startedAt give 1700000000, while text
// timestamps keep the .5.
const DateTime kAt = DateTime::from_unix(1'700'000'000, 500'000'000);

// Wraps an event the way the mapping functions take it, copying its kind and, where the event has
// them, its thread and turn ids into the envelope's own fields.
EventEnvelope envelope(kelvo_api::events::KelvoEvent event) {
  EventEnvelope env;
  env.kind = std::string(event.kind());
  if (auto t = event.thread_id()) env.thread_id = std::string(*t);
  if (auto u = event.turn_id()) env.turn_id = std::string(*u);
  // Moved last, because kind(), thread_id() and turn_id() above read from the event.
  env.event = std::move(event);
  return env;
}

// Keeps three results apart: no list gives "declined", an empty list gives "", and otherwise each
// notification gives one line ending in a newline. The tables rely on this to tell an event the
// mapping does not take from one it takes but sends nothing for.
std::string render(const std::optional<std::vector<JsonRpcNotification>>& notes) {
  if (!notes) return "declined";
  std::string out;
  for (const auto& n : *notes) out += kelvo_base::to_json_string(n) + "\n";
  return out;
}

// Pins the wire text for turn, approval, tool and progress events, including the order of the
// notifications when one event gives two.
TEST(CoreNotifications, EventsGiveExactNotificationText) {
  namespace ev = kelvo_api::events;
  kelvo_api::inference_events::TokenUsage usage;
  usage.prompt_tokens = 3;
  // Rows that change what the thread is doing expect a second line with its status, whose flag
  // names what the turn waits for, such as approvalRequired. A failed turn is still sent as
  // turn/completed, with status "failed" and the message; the "kind" given to the event does not
  // appear. Tool output and progress rows expect no status line.
  struct Case {
    const char* name;
    EventEnvelope in;
    std::string out;
  } cases[] = {
      {"turn started", envelope(make_event<EventKind::TurnStarted>({"th", "tu", {}, kAt})),
       R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"th","turn":{"id":"tu","items":[],"itemsView":"default","status":"inProgress","startedAt":1700000000}}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":[]}}})"
       "\n"},
      {"turn completed", envelope(make_event<EventKind::TurnCompleted>({"th", "tu", std::nullopt, "stop", kAt})),
       R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","items":[],"itemsView":"default","status":"completed","completedAt":1700000000,"finishReason":"stop"}}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"idle","activeTurnId":null,"activeFlags":[]}}})"
       "\n"},
      {"turn failed", envelope(make_event<EventKind::TurnFailed>({"th", "tu", "boom", "kind", std::nullopt, kAt})),
       R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","items":[],"itemsView":"default","status":"failed","error":{"message":"boom"},"completedAt":1700000000}}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"idle","activeTurnId":null,"activeFlags":[]}}})"
       "\n"},
      {"approval requested",
       envelope(make_event<EventKind::ApprovalRequested>({"th", "tu", "ap", "call", "shell", std::nullopt, kAt})),
       R"({"jsonrpc":"2.0","method":"thread/approvalRequested","params":{"threadId":"th","turnId":"tu","approvalId":"ap","toolId":"call","toolName":"shell"}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":["approvalRequired"]}}})"
       "\n"},
      {"external tool requested",
       envelope(make_event<EventKind::ExternalToolCallRequested>({"th", "tu", "rq", "call", "lookup", nullptr, kAt})),
       R"({"jsonrpc":"2.0","method":"thread/toolExecutionRequested","params":{"threadId":"th","turnId":"tu","requestId":"rq","call":{"id":"call","name":"lookup","arguments":null}}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":["externalToolPending"]}}})"
       "\n"},
      {"plan exit requested",
       envelope(make_event<EventKind::PolicyExitPlanRequested>(
           {"th", "tu", "rq", kelvo_api::policy_mode::PolicyMode::AcceptAll, std::nullopt, {}, kAt})),
       R"({"jsonrpc":"2.0","method":"thread/planExitRequested","params":{"threadId":"th","turnId":"tu","requestId":"rq","targetMode":"accept_all"}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":["planExitRequired"]}}})"
       "\n"},
      {"tool output", envelope(make_event<EventKind::ToolOutputDelta>({"th", "tu", "call", "ok\n", kAt})),
       R"({"jsonrpc":"2.0","method":"thread/toolOutputDelta","params":{"threadId":"th","turnId":"tu","toolId":"call","delta":"ok\n"}})"
       "\n"},
      {"message delta sends nothing here",
       envelope(make_event<EventKind::InferenceEventReceived>(
           {"th", "tu", kelvo_api::inference_events::MessageDelta{"hi", std::nullopt}, kAt})),
       ""},
      {"thread created is declined", envelope(make_event<EventKind::ThreadCreated>({})), "declined"},
      {"a wait for starting tools is the turn's progress",
       envelope(make_event<EventKind::ExtensionEventEmitted>(
           {"kelvo.late_tools", "startup_waiting", 1,
            kelvo_base::parse_json(R"({"threadId":"th","turnId":"tu","waiting":["waiting for a","waiting for b"]})"),
            kAt})),
       R"({"jsonrpc":"2.0","method":"turn/progress","params":{"threadId":"th","turnId":"tu","workingStatus":"waiting for a; waiting for b"}})"
       "\n"},
      {"its end clears it",
       envelope(make_event<EventKind::ExtensionEventEmitted>(
           {"kelvo.late_tools", "startup_waiting", 1,
            kelvo_base::parse_json(R"({"threadId":"th","turnId":"tu","waiting":[]})"), kAt})),
       R"({"jsonrpc":"2.0","method":"turn/progress","params":{"threadId":"th","turnId":"tu","workingStatus":""}})"
       "\n"},
      {"another extension's event is declined",
       envelope(make_event<EventKind::ExtensionEventEmitted>(
           {"other", "startup_waiting", 1,
            kelvo_base::parse_json(R"({"threadId":"th","turnId":"tu","waiting":[]})"), kAt})),
       "declined"},
  };
  // The row's name is printed on failure, since the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(render(protocol_core::notifications(c.in)), c.out) << c.name;
}

// The requests, verification, goal, automation, routing and retry rows: the
// params are the notification records, so these pin their exact text.
TEST(CoreNotifications, RecordRowsGiveExactText) {
  namespace ce = kelvo_api::events::core_events;
  using kelvo_api::policy_mode::PolicyMode;
  // The status line of a running turn that waits for nothing. Rows for a resolved request expect
  // it, because resolving takes the flag away again.
  const std::string running = R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":[]}}})" "\n";
  // The same line with one flag in activeFlags. It starts from a std::string because two character
  // pointers cannot be joined with +.
  auto running_with = [](const char* flag) {
    return std::string(R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":[")") +
           flag + R"("]}}})" "\n";
  };
  // Status and counters keep their defaults, which the expected text shows as "active", 0 and 0.
  kelvo_api::goals::ThreadGoal goal;
  goal.thread_id = "th";
  goal.objective = "ship";
  goal.created_at = kAt;
  goal.updated_at = kAt;
  // The state is left at its default, so the automation rows read "scheduled" whatever the event
  // says happened to the run.
  kelvo_api::automations::AutomationRunSummary run;
  run.run_id = "r1";
  run.automation_id = "a1";
  run.occurrence_key = "k";
  run.scheduled_for = kAt;
  // No delay and no context are set: the expected text writes delayMs as null and the two context
  // ids as empty strings instead of omitting them.
  kelvo_api::reliability::ReliabilityRetryRecorded retry;
  retry.attempt = 2;
  retry.max_attempts = 3;
  retry.timestamp = kAt;
  // The default and the selected model differ, so a mapping that swapped the two would change the
  // text. round_index stays at its default, 0.
  ce::InferenceRoutingDecisionEvent routing;
  routing.thread_id = "th";
  routing.turn_id = "tu";
  routing.default_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "gpt");
  routing.selected_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "mini");
  routing.decision = kelvo_api::inference_routing::InferenceRoutingDecision::select("r", routing.selected_selection, "cheap");
  routing.timestamp = kAt;
  // The table also pins rules that are easy to break. Empty verification lists are written as [],
  // not dropped. A run that fails with "needs USER INPUT" gives a second notification,
  // automations/needsInput, with the same params, while "exit 1" gives just the failure. An absent
  // plan summary and steps are left out in the table above, but written here when present.
  struct Case {
    const char* name;
    EventEnvelope in;
    std::string out;
  } cases[] = {
      {"user input requested",
       envelope(make_event<EventKind::UserInputRequested>({"th", "tu", "rq", kelvo_base::Json::array({"q?"}), kAt})),
       R"({"jsonrpc":"2.0","method":"thread/userInputRequested","params":{"threadId":"th","turnId":"tu","requestId":"rq","questions":["q?"]}})" "\n" +
           running_with("userInputRequired")},
      {"user input resolved", envelope(make_event<EventKind::UserInputResolved>({"th", "tu", "rq", nullptr, kAt})),
       R"({"jsonrpc":"2.0","method":"thread/userInputResolved","params":{"threadId":"th","turnId":"tu","requestId":"rq","answers":null}})" "\n" + running},
      {"tool execution resolved",
       envelope(make_event<EventKind::ExternalToolCallResolved>(
           {"th", "tu", "rq", "call", "lookup", ce::ExternalToolCallOutcome::Resolved, true, kAt})),
       
       R"({"jsonrpc":"2.0","method":"thread/toolExecutionResolved","params":{"threadId":"th","turnId":"tu","requestId":"rq","toolId":"call","toolName":"lookup","outcome":"resolved","isError":true}})" "\n" R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":[]}}})" "\n"},
      {"plan exit requested with summary and steps",
       envelope(make_event<EventKind::PolicyExitPlanRequested>(
           {"th", "tu", "rq", PolicyMode::Default, std::string("plan"), {"a", "b"}, kAt})),
       R"({"jsonrpc":"2.0","method":"thread/planExitRequested","params":{"threadId":"th","turnId":"tu","requestId":"rq","targetMode":"default","planSummary":"plan","nextSteps":["a","b"]}})" "\n" +
           running_with("planExitRequired")},
      {"plan exit resolved",
       envelope(make_event<EventKind::PolicyExitPlanResolved>(
           {"th", "tu", "rq", true, PolicyMode::Default, PolicyMode::AcceptAll, kAt})),
       
       R"({"jsonrpc":"2.0","method":"thread/planExitResolved","params":{"threadId":"th","turnId":"tu","requestId":"rq","approved":true,"targetMode":"default","resolvedMode":"accept_all"}})" "\n" R"({"jsonrpc":"2.0","method":"thread/status/changed","params":{"threadId":"th","status":{"type":"running","activeTurnId":"tu","activeFlags":[]}}})" "\n"},
      {"verification required, empty lists kept",
       envelope(make_event<EventKind::VerificationRequired>({"th", "tu", "edits", {"a.cpp"}, {}, {}, {}, kAt})),
       
       R"({"jsonrpc":"2.0","method":"verification/required","params":{"threadId":"th","turnId":"tu","reason":"edits","changedFiles":["a.cpp"],"toolEvidence":[],"testsRun":[],"openGaps":[]}})" "\n"},
      {"verification completed",
       envelope(make_event<EventKind::VerificationCompleted>({"th", "tu", true, {}, {"grep"}, {"t"}, {}, kAt})), 
       R"({"jsonrpc":"2.0","method":"verification/completed","params":{"threadId":"th","turnId":"tu","passed":true,"changedFiles":[],"toolEvidence":["grep"],"testsRun":["t"],"openGaps":[]}})" "\n"},
      {"verification skipped", envelope(make_event<EventKind::VerificationSkipped>({"th", "tu", "no edits", kAt})),
       
       R"({"jsonrpc":"2.0","method":"verification/skipped","params":{"threadId":"th","turnId":"tu","reason":"no edits"}})" "\n"},
      {"goal updated", envelope(make_event<EventKind::ThreadGoalUpdated>({"th", goal, kAt})), 
       R"({"jsonrpc":"2.0","method":"thread/goal/updated","params":{"threadId":"th","goal":{"threadId":"th","objective":"ship","status":"active","tokensUsed":0,"timeUsedSeconds":0,"createdAt":"2023-11-14T22:13:20.5Z","updatedAt":"2023-11-14T22:13:20.5Z"}}})" "\n"},
      {"goal cleared", envelope(make_event<EventKind::ThreadGoalCleared>({"th", kAt})),
       R"({"jsonrpc":"2.0","method":"thread/goal/cleared","params":{"threadId":"th"}})" "\n"},
      {"automation started", envelope(make_event<EventKind::AutomationStarted>({run, kAt})), 
       R"({"jsonrpc":"2.0","method":"automations/runStarted","params":{"run":{"runId":"r1","automationId":"a1","occurrenceKey":"k","state":"scheduled","scheduledFor":"2023-11-14T22:13:20.5Z"}}})" "\n"},
      {"automation failed asking for input",
       envelope(make_event<EventKind::AutomationFailed>({run, "needs USER INPUT", kAt})), 
       R"({"jsonrpc":"2.0","method":"automations/runFailed","params":{"run":{"runId":"r1","automationId":"a1","occurrenceKey":"k","state":"scheduled","scheduledFor":"2023-11-14T22:13:20.5Z"},"error":"needs USER INPUT"}})" "\n" R"({"jsonrpc":"2.0","method":"automations/needsInput","params":{"run":{"runId":"r1","automationId":"a1","occurrenceKey":"k","state":"scheduled","scheduledFor":"2023-11-14T22:13:20.5Z"},"error":"needs USER INPUT"}})" "\n"},
      {"automation failed", envelope(make_event<EventKind::AutomationFailed>({run, "exit 1", kAt})), 
       R"({"jsonrpc":"2.0","method":"automations/runFailed","params":{"run":{"runId":"r1","automationId":"a1","occurrenceKey":"k","state":"scheduled","scheduledFor":"2023-11-14T22:13:20.5Z"},"error":"exit 1"}})" "\n"},
      {"automation skipped", envelope(make_event<EventKind::AutomationSkipped>({run, "busy", kAt})), 
       R"({"jsonrpc":"2.0","method":"automations/runSkipped","params":{"run":{"runId":"r1","automationId":"a1","occurrenceKey":"k","state":"scheduled","scheduledFor":"2023-11-14T22:13:20.5Z"},"reason":"busy"}})" "\n"},
      {"retry without delay", envelope(make_event<EventKind::ReliabilityRetryRecorded>(retry)), 
       R"({"jsonrpc":"2.0","method":"thread/retryRecorded","params":{"context":{"threadId":"","turnId":""},"decision":"retry","attempt":2,"maxAttempts":3,"delayMs":null}})" "\n"},
      {"hook run keeps the payload's snake_case keys",
       envelope(make_event<EventKind::HookRunRecorded>(
           {"th", "tu", "call", "shell", "PreToolUse", "command", "ok", "", std::nullopt, kAt})),
       R"({"jsonrpc":"2.0","method":"hook/run","params":{"thread_id":"th","turn_id":"tu","tool_id":"call","tool_name":"shell","hook_event_name":"PreToolUse","handler_type":"command","status":"ok","detail":"","timestamp":"2023-11-14T22:13:20.5Z"}})" "\n"},
      {"routing decision", envelope(make_event<EventKind::InferenceRoutingDecision>(routing)), 
       R"({"jsonrpc":"2.0","method":"inference/routing/decision","params":{"threadId":"th","turnId":"tu","roundIndex":0,"defaultSelection":{"backend":"kelvo","provider":"openai","model":"gpt"},"selectedSelection":{"backend":"kelvo","provider":"openai","model":"mini"},"decision":{"routerId":"r","outcome":"selected","selected":{"backend":"kelvo","provider":"openai","model":"mini"},"reason":"cheap","matchedSignals":[],"metadata":null},"timestamp":"2023-11-14T22:13:20.5Z"}})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(protocol_core::notifications(c.in)), c.out) << c.name;
}

// An item event of thread "th" and turn "tu".
kelvo_api::thread::ThreadItemEvent item_event_of(std::uint64_t seq, kelvo_api::thread::ThreadItemEventKind kind) {
  // Apart from the number and the kind, the fields are fixed, so two events built from equal
  // arguments can be compared by their notification text.
  kelvo_api::thread::ThreadItemEvent event;
  event.seq = seq;
  event.event_id = "ev";
  event.thread_id = "th";
  event.turn_id = "tu";
  event.timestamp = kAt;
  event.event = std::move(kind);
  return event;
}

// The item wraps the whole routing event, so "decision" occurs at two levels: the outer one is the
// event with its ids and selections, the inner one the router's verdict.
TEST(ItemStream, RoutingDecisionItemCarriesTheProtocolDecision) {
  namespace it = kelvo_api::thread;
  kelvo_api::events::core_events::InferenceRoutingDecisionEvent routing;
  routing.thread_id = "th";
  routing.turn_id = "tu";
  // A round other than the default 0, so the expected roundIndex of 2 shows that the value is
  // carried over. The item's id is passed in by hand below and not derived from it.
  routing.round_index = 2;
  routing.default_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "gpt");
  // Both selections are the same here, and the text still lists both.
  routing.selected_selection = routing.default_selection;
  routing.decision = kelvo_api::inference_routing::InferenceRoutingDecision::select("r", routing.selected_selection, "same");
  routing.timestamp = kAt;
  const it::ThreadItemEvent event =
      item_event_of(7, it::ItemCompleted{it::RoutingDecision{"tu-routing-decision-2", routing, it::ThreadItemStatus::Completed}});
  // The method follows from the event kind: an ItemCompleted becomes "item/completed", and its
  // type inside the params is "itemCompleted".
  EXPECT_EQ(kelvo_base::to_json_string(thread_item_event_notification(event)),
            R"({"jsonrpc":"2.0","method":"item/completed","params":{"seq":7,"eventId":"ev","threadId":"th","turnId":"tu","timestamp":"2023-11-14T22:13:20.5Z",)"
            R"("event":{"type":"itemCompleted","item":{"type":"routingDecision","id":"tu-routing-decision-2","decision":{"threadId":"th","turnId":"tu","roundIndex":2,)"
            R"("defaultSelection":{"backend":"kelvo","provider":"openai","model":"gpt"},"selectedSelection":{"backend":"kelvo","provider":"openai","model":"gpt"},)"
            R"("decision":{"routerId":"r","outcome":"selected","selected":{"backend":"kelvo","provider":"openai","model":"gpt"},"reason":"same","matchedSignals":[],"metadata":null},)"
            R"("timestamp":"2023-11-14T22:13:20.5Z"},"status":"completed"}}}})");
}

// thread_item_event_notification accepts an event to keep or one to use up. The test checks that
// both give the same text, and that the used-up form passes on shared trees and texts instead of
// copying them.
TEST(ItemStream, AUsedUpEventGivesTheSameNotificationWithItsLongValueMoved) {
  namespace it = kelvo_api::thread;
  // The content holds an escaped newline, so the comparison also covers escaping inside a long
  // value.
  const kelvo_base::Json chunks = kelvo_base::parse_json(R"({"chunks":[{"choices":[{"delta":{"content":"a\nb"}}]}]})");
  // One payload of each shape that matters: a nested object, an array, null and a plain string.
  const kelvo_base::Json payloads[] = {chunks, kelvo_base::parse_json(R"([1,{"x":null}])"),
                                       kelvo_base::parse_json("null"), kelvo_base::parse_json(R"("text")")};
  for (const kelvo_base::Json& payload : payloads) {
    for (const bool started : {false, true}) {
      // Built anew in each round, because the event made from it is used up below.
      const it::Raw raw{"tu-raw-1", payload, it::ThreadItemStatus::Completed};
      it::ThreadItemEvent event =
          started ? item_event_of(3, it::ItemStarted{raw}) : item_event_of(3, it::ItemCompleted{raw});
      // This text has to be taken before the move below, after which the event's payload can no
      // longer be relied on.
      const std::string copied = kelvo_base::to_json_string(thread_item_event_notification(event));
      EXPECT_EQ(kelvo_base::to_json_string(thread_item_event_notification(std::move(event))), copied)
          << kelvo_base::to_json_string(payload);
    }
  }
  // A tree shared under a tag gives the notification of the object it stands
  // for, and the tree it shares is left as it was.
  const kelvo_base::SharedJson shared(chunks);
  // The plain object the tagged payload stands for: one key, the tag, with the tree as its value.
  // Its notification is the reference for the tagged forms below.
  kelvo_base::Json built = kelvo_base::Json::object();
  built["ProviderMetadata"] = chunks;
  const std::string expected = kelvo_base::to_json_string(
      thread_item_event_notification(item_event_of(3, it::ItemCompleted{it::Raw{"tu-raw-1", built, {}}})));
  // The tag is kept beside the shared tree, so no wrapping object has to be built around a copy of
  // it.
  it::ThreadItemEvent tagged =
      item_event_of(3, it::ItemCompleted{it::Raw{"tu-raw-1", it::RawPayload::tagged("ProviderMetadata", shared), {}}});
  // The event is kept here, because it is used up in the next step.
  EXPECT_EQ(kelvo_base::to_json_string(thread_item_event_notification(tagged)), expected);
  // Used up, it shares the tree with the notification instead of copying it:
  // the wire text and every reader's tree are still those of the object.
  const JsonRpcNotification moved = thread_item_event_notification(std::move(tagged));
  // Fatal on failure, since the next line dereferences the optional.
  ASSERT_TRUE(moved.shared.has_value());
  // Compares addresses, not contents: a copy would be equal in value, and the same address proves
  // that nothing was copied.
  EXPECT_EQ(&std::get<kelvo_base::SharedJson>(moved.shared->value).get(), &shared.get());
  EXPECT_EQ(kelvo_base::to_json_string(moved), expected);
  // notification_text is a second way to the wire text, so it has to write the shared part in the
  // same place.
  EXPECT_EQ(kelvo_protocol::notification_text(moved), expected);
  // While part of the value sits in shared, params alone is not complete. whole_params puts the
  // two together, and the result must match the params of the plain object's notification.
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_protocol::whole_params(moved)),
            kelvo_base::to_json_string(kelvo_base::parse_json(expected).at("params")));
  // The other holders of the tree must not notice that the event was used up.
  EXPECT_EQ(shared.get(), chunks);
  // An agent message's text shared with the transcript: the used-up event's
  // notification shares the transcript's buffer, and the transcript's text is
  // left as it was.
  for (const char* text : {"", "a long\nanswer \"quoted\" \u00e9"}) {
    for (const bool started : {false, true}) {
      // A new buffer each round, so that sharing seen in one round cannot come from an earlier
      // one.
      const kelvo_base::SharedText transcript_text(text);
      const it::AgentMessage agent{"tu-agent-final_answer", transcript_text, std::string("final_answer"),
                                   it::ThreadItemStatus::Completed};
      it::ThreadItemEvent event =
          started ? item_event_of(3, it::ItemStarted{agent}) : item_event_of(3, it::ItemCompleted{agent});
      // The notification itself is held as well as its text, because it is compared with the
      // used-up one below. It is made first, while the event is still whole.
      const JsonRpcNotification held = thread_item_event_notification(event);
      const std::string copied = kelvo_base::to_json_string(held);
      const JsonRpcNotification used_up = thread_item_event_notification(std::move(event));
      EXPECT_EQ(kelvo_base::to_json_string(used_up), copied) << text;
      EXPECT_EQ(kelvo_protocol::notification_text(used_up), copied) << text;
      // Equality has to look through the sharing: the two notifications may store the text
      // differently and still compare equal.
      EXPECT_EQ(used_up, held) << text;
      // The path leads from the params through the event and its item to the text; the result is
      // null when no shared text is found there.
      const kelvo_base::SharedText* shared_text =
          kelvo_protocol::shared_text_at(used_up, {"event", "item", "text"});
      // An empty text has nothing worth sharing, so a null pointer is the expected result for it.
      if (transcript_text.empty()) {
        EXPECT_EQ(shared_text, nullptr);
      } else {
        ASSERT_NE(shared_text, nullptr);
        // Comparing the shared handles proves that it is one buffer, which comparing the
        // characters could not.
        EXPECT_EQ(shared_text->shared(), transcript_text.shared());
      }
      EXPECT_EQ(transcript_text, text);
    }
  }
  // A tool call's arguments (the tree its change preview shares): the
  // used-up event's notification shares the tree, gives the same text, and
  // leaves the tree as it was.
  for (const char* arguments : {R"({"path":"a.txt","content":"x\ny \"q\""})", "[1,2]", R"("text")"}) {
    for (const bool started : {false, true}) {
      const kelvo_base::SharedJson input(kelvo_base::parse_json(arguments));
      it::ToolExecution execution;
      // Both ids are set alike, as a tool execution is identified by its call.
      execution.id = execution.tool_call_id = "call-1";
      execution.tool_name = "write_file";
      execution.input = input;
      it::ThreadItemEvent event =
          started ? item_event_of(3, it::ItemStarted{execution}) : item_event_of(3, it::ItemCompleted{execution});
      const JsonRpcNotification held = thread_item_event_notification(event);
      const std::string copied = kelvo_base::to_json_string(held);
      // Guards the comparisons that follow: if the arguments were missing from both notifications,
      // the two texts would still agree.
      EXPECT_NE(copied.find(kelvo_base::to_json_string(input.get())), std::string::npos) << arguments;
      const JsonRpcNotification used_up = thread_item_event_notification(std::move(event));
      EXPECT_EQ(kelvo_base::to_json_string(used_up), copied) << arguments;
      EXPECT_EQ(kelvo_protocol::notification_text(used_up), copied) << arguments;
      // Parsing the kept text gives the params a client would see, and the rebuilt params must
      // match them.
      EXPECT_EQ(kelvo_base::to_json_string(kelvo_protocol::whole_params(used_up)),
                kelvo_base::to_json_string(kelvo_base::parse_json(copied).at("params")))
          << arguments;
      // Sharing is checked for trees, that is objects and arrays. For the plain string "text" the
      // comparisons above are all that is required.
      if (input.is_object() || input.is_array()) {
        // In the params themselves, where every reader of them looks.
        EXPECT_FALSE(used_up.shared.has_value()) << arguments;
        // The result is null if the value is not a shared tree, so it is asserted before the
        // address is compared.
        const auto* tree = used_up.params.at("event").at("item").at("input").if_shared_tree();
        ASSERT_NE(tree, nullptr) << arguments;
        EXPECT_EQ(tree->get(), &input.get()) << arguments;
      }
      // Parsed afresh, so the tree is compared with something that the notification cannot have
      // touched.
      EXPECT_EQ(input.get(), kelvo_base::parse_json(arguments));
    }
  }
}

// A lifecycle update gives two notifications, the record and the status that follows from its
// state.
TEST(CoreNotifications, LifecycleStateSelectsTheStatus) {
  using S = kelvo_api::lifecycle::TurnLifecycleState;
  // An interrupt that is requested but not yet done still counts as running, with the
  // "interrupting" flag. RecoveryNeeded shows the thread as idle with a null activeTurnId,
  // although the record names turn "tu".
  struct Case {
    S state;
    const char* status;
  } cases[] = {
      {S::Running, R"({"type":"running","activeTurnId":"tu","activeFlags":[]})"},
      {S::InterruptRequested, R"({"type":"running","activeTurnId":"tu","activeFlags":["interrupting"]})"},
      {S::RecoveryNeeded, R"({"type":"idle","activeTurnId":null,"activeFlags":[]})"},
  };
  for (const auto& c : cases) {
    kelvo_api::lifecycle::TurnLifecycleRecord record;
    record.thread_id = "th";
    record.turn_id = "tu";
    record.state = c.state;
    record.timestamp = kAt;
    auto notes = protocol_core::notifications(envelope(make_event<EventKind::TurnLifecycleUpdated>(record)));
    // The size is asserted because both entries are indexed below.
    ASSERT_TRUE(notes && notes->size() == 2);
    EXPECT_EQ((*notes)[0].method, "turn/lifecycleUpdated");
    EXPECT_EQ(kelvo_base::to_json_string((*notes)[1].params.at("status")), c.status);
  }
}

// The first event of a streamed item gives a start and a delta, and later events give the delta
// alone. The caller remembers whether the item has started; the functions are told through the
// last argument.
TEST(ItemStream, InferenceEventsStartOnceThenStream) {
  namespace ie = kelvo_api::inference_events;
  // The delta names no phase, and its id still ends in final_answer, which is therefore the
  // default.
  ie::InferenceEvent delta = ie::MessageDelta{"he", std::nullopt};
  auto id = item_id_for_inference_event("t1", delta);
  ASSERT_EQ(id, "t1-agent-final_answer");
  // The start carries an empty text and the delta carries "he". A client that adds deltas to the
  // started text gets "he" once, not twice.
  auto first = item_event_kinds_from_inference_event(delta, *id, false);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(first[0]),
            R"({"type":"itemStarted","item":{"type":"agentMessage","id":"t1-agent-final_answer","text":"","status":"inProgress"}})");
  EXPECT_EQ(kelvo_base::to_json_string(first[1]),
            R"({"type":"itemDelta","itemId":"t1-agent-final_answer","delta":{"type":"agentMessageText","delta":"he"}})");
  // With the item already started, the start is left out and the delta remains.
  EXPECT_EQ(item_event_kinds_from_inference_event(delta, *id, true).size(), 1u);
  ie::InferenceEvent reasoning = ie::ReasoningDelta{"think"};
  // Reasoning starts with a list holding one empty string, so its first delta has an entry to
  // extend.
  auto r = item_event_kinds_from_inference_event(reasoning, "t1-agent-reasoning", false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(kelvo_base::to_json_string(r[0]),
            R"({"type":"itemStarted","item":{"type":"reasoning","id":"t1-agent-reasoning","content":[""],"status":"inProgress"}})");
  // A tool call's start has no item id here, so the caller gets an empty optional and has nothing
  // to stream.
  EXPECT_FALSE(item_id_for_inference_event("t1", ie::InferenceEvent(ie::ToolCallStarted{"c", "n"})));
}

// Pins the limits at which the short number and duration formats change.
TEST(ItemStream, CountsAndSummaries) {
  // The values are cut off, not rounded: 999'999 is 999K and not 1000K, and 1'250'000 is 1.2M.
  // Thousands have no decimal, millions have one.
  struct Case {
    std::uint64_t n;
    const char* text;
  } counts[] = {{999, "999"}, {1000, "1K"}, {999'999, "999K"}, {1'000'000, "1.0M"}, {1'250'000, "1.2M"}, {1'999'999, "1.9M"}};
  for (const auto& c : counts) EXPECT_EQ(format_compact_token_count(c.n), c.text) << c.n;
  // The duration changes form with its size: 999 ms stays in milliseconds, 1000 ms becomes 1.0s,
  // 2500 ms becomes 2.5s, and 12'345 ms is shown as whole seconds, 12s. Without a duration the "
  // in ..." part is dropped.
  EXPECT_EQ(format_compaction_summary(120'000, 8'000, 2500), "Context compacted: ~120K \u2192 ~8K tokens in 2.5s");
  EXPECT_EQ(format_compaction_summary(1, 2, 999), "Context compacted: ~1 \u2192 ~2 tokens in 999ms");
  EXPECT_EQ(format_compaction_summary(1, 2, 1000), "Context compacted: ~1 \u2192 ~2 tokens in 1.0s");
  EXPECT_EQ(format_compaction_summary(1, 2, 12'345), "Context compacted: ~1 \u2192 ~2 tokens in 12s");
  EXPECT_EQ(format_compaction_summary(1, 2, std::nullopt), "Context compacted: ~1 \u2192 ~2 tokens");
  // Index 0 gives the plain id, and a later index is appended, so index 3 gives t-user-3.
  EXPECT_EQ(streamed_user_item_id("t", 0), "t-user");
  EXPECT_EQ(streamed_user_item_id("t", 3), "t-user-3");
}

// Covers what a client sees when metadata is missing, and the difference between turns that were
// not asked for and turns that are empty.
TEST(Contract, ThreadFromMetadataDefaultsAndTitles) {
  // Title, provider and model are left unset. The expected text fills in the placeholder preview
  // and "mock" for the other two.
  kelvo_api::thread::ThreadMetadata m;
  m.thread_id = "th";
  m.workspace = "/w";
  m.created_at = kAt;
  m.updated_at = kAt;
  // With nullopt for the turns, the "turns" key is absent from the text. The empty vector passed
  // further down gives "turns":[] instead.
  auto t = protocol_thread_from_metadata(m, std::nullopt, {});
  EXPECT_EQ(kelvo_base::to_json_string(t),
            R"({"id":"th","preview":"Untitled thread","modelProvider":"mock","model":"mock","createdAt":1700000000,"updatedAt":1700000000,"status":{"type":"idle","activeTurnId":null,"activeFlags":[]},"cwd":"/w","messageCount":0})");
  // A title of blanks counts as no title for the preview, but name still reports it unchanged.
  m.title = "   ";
  t = protocol_thread_from_metadata(m, std::vector<kelvo_protocol::Turn>{}, {});
  EXPECT_EQ(t.preview, "Untitled thread");
  EXPECT_EQ(t.name, "   ");
  EXPECT_EQ(kelvo_base::to_json(t).at("turns"), kelvo_base::Json::array());
  // Trimming decides whether the title is blank and does not alter it: the spaces around "hi"
  // remain in the preview.
  m.title = " hi ";
  EXPECT_EQ(protocol_thread_from_metadata(m, std::nullopt, {}).preview, " hi ");
  auto running = thread_status_for_activity(std::string("tu"), {"approvalRequired"});
  EXPECT_EQ(kelvo_base::to_json_string(running), R"({"type":"running","activeTurnId":"tu","activeFlags":["approvalRequired"]})");
  // Flags describe an active turn. Without a turn id the status is idle and the given flag is
  // dropped.
  EXPECT_EQ(kelvo_base::to_json_string(thread_status_for_activity(std::nullopt, {"approvalRequired"})),
            R"({"type":"idle","activeTurnId":null,"activeFlags":[]})");
}

// Checks how stored transcript entries become items, and how a turn's input list becomes its
// message.
TEST(Contract, TranscriptItemsAndTurnInput) {
  namespace tx = kelvo_api::transcript;
  // Ids come from the turn and the entry's index, as in t1-error-2, except for tool entries, which
  // use their call id so that a call and its result share it. Arguments that are not JSON are left
  // out of the item, and a result without a tool name is shown under "tool".
  struct Case {
    tx::TranscriptItem entry;
    const char* item;
  } cases[] = {
      {tx::AssistantMessage{"a", std::nullopt}, R"({"type":"agentMessage","id":"t1-agent-final_answer-2","text":"a","status":"completed"})"},
      {tx::ToolCallRecord{"c1", "shell", "not json"}, R"({"type":"toolExecution","id":"c1","toolCallId":"c1","toolName":"shell","status":"inProgress"})"},
      {tx::ToolResultRecord{"c1", std::nullopt, "bad", std::nullopt, true}, R"({"type":"toolExecution","id":"c1","toolCallId":"c1","toolName":"tool","status":"failed","error":"bad"})"},
      {tx::ErrorRecord{"e"}, R"({"type":"error","id":"t1-error-2","message":"e","status":"failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo_base::to_json_string(thread_item_from_transcript_item("t1", 2, c.entry)), c.item);

  // A provider's record is shown raw as the transcript item's own form,
  // sharing the transcript's tree.
  const tx::ProviderMetadata metadata{kelvo_base::parse_json(R"({"chunks":[{"id":"c"}]})")};
  // The variant copies metadata but not the tree inside, so the address comparison below holds.
  const tx::TranscriptItem entry = metadata;
  const kelvo_protocol::Item item = thread_item_from_transcript_item("t1", 2, entry);
  const auto* raw = std::get_if<kelvo_api::thread::Raw>(&item);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->id, "t1-item-2");
  // find returns a pointer into the payload. It must point at the transcript's own tree, which
  // shows that the item did not copy it.
  EXPECT_EQ(raw->payload.find("ProviderMetadata"), &metadata.value.get());
  // The tagged payload must also equal the JSON form of the entry itself, tag key included.
  EXPECT_EQ(raw->payload.json(), kelvo_base::to_json(entry));
  EXPECT_EQ(kelvo_base::to_json_string(item),
            R"({"type":"raw","id":"t1-item-2","payload":{"ProviderMetadata":{"chunks":[{"id":"c"}]}},"status":"completed"})");

  // An answer, as long as a huge one, shares the transcript's text.
  const tx::AssistantMessage answer{std::string(1000, 'a'), std::string("final_answer")};
  // The transcript item passed in is a temporary that is gone after this statement. The message's
  // text stays valid because it holds a share of the buffer.
  const kelvo_protocol::Item shown = thread_item_from_transcript_item("t1", 3, tx::TranscriptItem(answer));
  const auto* message = std::get_if<kelvo_api::thread::AgentMessage>(&shown);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text.shared(), answer.text.shared());

  // The image sits between two texts, to show that it neither adds to the message nor breaks the
  // joining: the result is "a\nb", with a single newline.
  std::vector<kelvo_protocol::TurnInputItem> input{{"text", "a", std::nullopt, std::nullopt},
                                                   {"image", std::nullopt, std::nullopt, "data:x"},
                                                   {"text", "b", std::nullopt, std::nullopt}};
  EXPECT_EQ(protocol_turn_message(input, std::nullopt), "a\nb");
  EXPECT_EQ(protocol_turn_images(input).size(), 1u);
  // Input of blanks counts as no text, so the fallback is used; without a fallback the message is
  // empty.
  std::vector<kelvo_protocol::TurnInputItem> blank{{"text", "  ", std::nullopt, std::nullopt}};
  EXPECT_EQ(protocol_turn_message(blank, std::string("fallback")), "fallback");
  EXPECT_EQ(protocol_turn_message(blank, std::nullopt), "");

  // The taking form gives the same text for every shape of input.
  using Item = kelvo_protocol::TurnInputItem;
  // Alone in the input, an image gives no text either.
  const Item image{"image", std::nullopt, std::nullopt, "data:x"};
  // Covers several texts, one text with a fallback present, blank text with and without a
  // fallback, an image alone, and no input at all.
  const struct {
    std::vector<Item> input;
    std::optional<std::string> fallback;
  } shapes[] = {
      {input, std::nullopt},
      {{image, {"text", "only", std::nullopt, std::nullopt}}, std::string("fallback")},
      {blank, std::string("fallback")},
      {blank, std::nullopt},
      {{image}, std::string("fallback")},
      {{}, std::nullopt},
  };
  for (const auto& shape : shapes) {
    // The taking form may consume what it is given, so it gets copies. The expected value is
    // computed from the untouched shape.
    auto items = shape.input;
    auto fallback = shape.fallback;
    EXPECT_EQ(take_protocol_turn_message(items, fallback), protocol_turn_message(shape.input, shape.fallback));
  }
}

}  // namespace
}  // namespace kelvo_app_server

namespace kelvo_app_server {
namespace {

// Lists the method names, each followed by a space, for tests where the order matters and the
// params do not. As in render, a missing list reads "declined".
std::string methods_of(const std::optional<std::vector<JsonRpcNotification>>& notes) {
  if (!notes) return "declined";
  std::string out;
  for (const auto& n : *notes) out += n.method + " ";
  return out;
}

// A time `s` seconds into the snapshots below.
DateTime at(std::int64_t s) { return DateTime::from_unix(1'700'000'000 + s, 0); }

// The record of `item` appended to thread "th"'s turn `turn` at `at(s)`.
EventEnvelope appended(const char* turn, std::int64_t s, kelvo_api::transcript::TranscriptItem item) {
  // The record's own id is the same "item" for all entries, so the tests that use this depend on
  // the turn, the order and the item, not on that id.
  return envelope(make_event<EventKind::TranscriptItemAppended>({"th", turn, "item", std::nullopt, std::move(item), at(s)}));
}

// An item event of thread "th"'s turn `turn` at `at(s)`.
kelvo_api::thread::ThreadItemEvent item_event(const char* turn, std::int64_t s,
                                              kelvo_api::thread::ThreadItemEventKind kind) {
  // Unlike item_event_of, this sets the time and leaves seq and event_id at their defaults; the
  // snapshots below list their events in log order.
  kelvo_api::thread::ThreadItemEvent event;
  event.thread_id = "th";
  event.turn_id = turn;
  event.timestamp = at(s);
  event.event = std::move(kind);
  return event;
}

// Only a turn whose start is recorded can be running: a compaction filed
// under an id that names no turn, from the transcript log or the item log
// alone, shows as done, while a started turn without an end still runs and
// a recorded end still decides.
TEST(Contract, TurnsThatNeverStartedAreNotShownRunning) {
  namespace tx = kelvo_api::transcript;
  namespace th = kelvo_api::thread;
  // A snapshot has three parts that are merged for display: the events, the turns projected from
  // them, and the item log.
  th::ThreadSnapshot snapshot;
  snapshot.events = {
      envelope(make_event<EventKind::TurnStarted>({"th", "u1", {}, at(1)})),
      appended("u1", 2, tx::UserMessage::from_text("hi")),
      envelope(make_event<EventKind::TurnCompleted>({"th", "u1", std::nullopt, "stop", at(3)})),
      appended("slash-compact", 4, tx::ContextCompactionRecord{"summary"}),
      appended("failed-later", 5, tx::ContextCompactionRecord{"summary"}),
      envelope(make_event<EventKind::TurnFailed>({"th", "failed-later", "boom", "kind", std::nullopt, at(6)})),
      envelope(make_event<EventKind::TurnStarted>({"th", "u2", {}, at(8)})),
  };
  // The projection reads the events, so it has to run after the list is filled.
  snapshot.turns = th::projection::project_turns_from_events("th", snapshot.events);
  snapshot.item_events = {
      item_event("orphan", 7, th::ItemCompleted{th::AgentMessage{"m1", "a", std::nullopt, th::ThreadItemStatus::Completed}})};
  std::string shown;
  for (const auto& turn : protocol_turns_from_snapshot(snapshot)) shown += turn.id + "=" + turn.status + " ";
  // The turns come in time order, with the one known from the item log slotted in: orphan at 7
  // falls between failed-later, which ended at 6, and u2, which started at 8. The failure recorded
  // for failed-later wins over the rule that an unstarted turn shows as completed.
  EXPECT_EQ(shown, "u1=completed slash-compact=completed failed-later=failed orphan=completed u2=inProgress ");
}

// A call an interrupt aborted has no result in the transcript: once its
// turn is over it shows as failed, as its live item ended. A call with a
// result, and a call of a running turn, are left as they are.
TEST(Contract, ACallItsEndedTurnLeftWithoutAResultShowsAsFailed) {
  namespace tx = kelvo_api::transcript;
  namespace th = kelvo_api::thread;
  // Three calls cover the cases: one with a result, one cut off by the interrupt, and one in a
  // turn that is still running.
  th::ThreadSnapshot snapshot;
  tx::ToolResultRecord result;
  // Matches the id of the first call below, and this is what links the result to it.
  result.id = "call_done";
  result.name = std::string("exec_command");
  result.result = "ok";
  snapshot.events = {
      envelope(make_event<EventKind::TurnStarted>({"th", "u1", {}, at(1)})),
      appended("u1", 2, tx::ToolCallRecord{"call_done", "exec_command", kelvo_base::SharedText("{}")}),
      appended("u1", 3, std::move(result)),
      appended("u1", 4, tx::ToolCallRecord{"call_cut", "exec_command", kelvo_base::SharedText("{}")}),
      envelope(make_event<EventKind::TurnInterrupted>({"th", "u1", std::nullopt, at(5)})),
      envelope(make_event<EventKind::TurnStarted>({"th", "u2", {}, at(6)})),
      appended("u2", 7, tx::ToolCallRecord{"call_live", "exec_command", kelvo_base::SharedText("{}")}),
  };
  snapshot.turns = th::projection::project_turns_from_events("th", snapshot.events);
  std::string shown;
  for (const auto& turn : protocol_turns_from_snapshot(snapshot)) {
    shown += turn.id + "=" + turn.status + ":";
    for (const auto& item : turn.items) {
      const auto* call = std::get_if<th::ToolExecution>(&item);
      if (call == nullptr) continue;
      // The status is turned into its wire form so that the expected text can use the protocol's
      // names.
      shown += " " + call->id + "=" + std::string(*kelvo_base::to_json(call->status).as_str());
      if (call->error) shown += "(" + *call->error + ")";
    }
    shown += "\n";
  }
  // The call and its result are listed as two items with one id. The call's own entry stays
  // inProgress, because the result entry after it reports the end. call_cut has no such entry, so
  // its own status becomes failed, with the reason as its error.
  EXPECT_EQ(shown,
            "u1=interrupted: call_done=inProgress call_done=completed "
            "call_cut=failed(interrupted before the call finished)\n"
            "u2=inProgress: call_live=inProgress\n");
}

// A turn that compacted more than once lists each compaction under an id of
// its own, the first under the id its live item had; a turn that compacted
// once keeps that id.
TEST(Contract, EveryCompactionOfATurnIsListedUnderAnIdOfItsOwn) {
  namespace tx = kelvo_api::transcript;
  namespace th = kelvo_api::thread;
  // The suffix is the record's index within its turn, counted from 0. In "long" the entries are
  // message 0, compaction 1, message 2 and compaction 3, so the second compaction gets
  // long-compaction-3.
  th::ThreadSnapshot snapshot;
  snapshot.events = {
      envelope(make_event<EventKind::TurnStarted>({"th", "long", {}, at(1)})),
      appended("long", 2, tx::UserMessage::from_text("hi")),
      appended("long", 3, tx::ContextCompactionRecord{"first"}),
      appended("long", 4, tx::UserMessage::from_text("more")),
      appended("long", 5, tx::ContextCompactionRecord{"second"}),
      envelope(make_event<EventKind::TurnCompleted>({"th", "long", std::nullopt, "stop", at(6)})),
      envelope(make_event<EventKind::TurnStarted>({"th", "once", {}, at(7)})),
      appended("once", 8, tx::ContextCompactionRecord{"only"}),
      envelope(make_event<EventKind::TurnCompleted>({"th", "once", std::nullopt, "stop", at(9)})),
      appended("slash-compact", 10, tx::ContextCompactionRecord{"idle one"}),
      appended("slash-compact", 11, tx::ContextCompactionRecord{"idle two"}),
  };
  // Projected before the item log is set, which is fine because the projection reads the events
  // alone.
  snapshot.turns = th::projection::project_turns_from_events("th", snapshot.events);
  // The idle compactions' item log holds the first alone, as the server
  // writes it.
  snapshot.item_events = {item_event(
      "slash-compact", 10,
      th::ItemCompleted{th::Compaction{"slash-compact-compaction", "Context compacted", th::ThreadItemStatus::Completed}})};
  std::string shown;
  for (const auto& turn : protocol_turns_from_snapshot(snapshot)) {
    for (const auto& item : turn.items) {
      if (const auto* compaction = std::get_if<th::Compaction>(&item)) shown += compaction->id + "=" + compaction->summary + " ";
    }
  }
  // For slash-compact the item log's entry takes the place of the transcript's first record, so it
  // reads "Context compacted" and not "idle one". The second record, at index 1, is missing from
  // that log and is added from the transcript as slash-compact-compaction-1.
  EXPECT_EQ(shown,
            "long-compaction=first long-compaction-3=second once-compaction=only "
            "slash-compact-compaction=Context compacted slash-compact-compaction-1=idle two ");
}

// A completed turn shows its transcript's items and the routing decisions of
// its item log, whatever else that log streamed for it (a long answer's
// deltas, a decision id a later event reshaped); a running turn and a turn
// only the item log knows show their item log's items.
TEST(Contract, ACompletedTurnTakesOnlyItsRoutingDecisionsFromTheItemLog) {
  namespace tx = kelvo_api::transcript;
  namespace th = kelvo_api::thread;
  // One decision serves for all routing items below; they differ in id and status.
  kelvo_api::events::core_events::InferenceRoutingDecisionEvent routing;
  routing.thread_id = "th";
  routing.selected_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "gpt");
  routing.default_selection = routing.selected_selection;
  routing.decision = kelvo_api::inference_routing::InferenceRoutingDecision::select("r", routing.selected_selection, "same");
  // Returns the ThreadItem variant, so the result can go into both ItemStarted and ItemCompleted.
  const auto decision = [&](const char* id, th::ThreadItemStatus status) {
    return th::ThreadItem(th::RoutingDecision{id, routing, status});
  };
  // Deltas name their item by id alone and need no start before them, which the m2 and m3 entries
  // make use of.
  const auto delta = [](const char* id, const char* text) {
    return th::ItemDelta{id, th::AgentMessageText{text, std::nullopt}};
  };
  const auto done = th::ThreadItemStatus::Completed;
  const auto running = th::ThreadItemStatus::InProgress;
  th::ThreadSnapshot snapshot;
  // u1 has ended and u2 is still running. u9 is missing here on purpose and occurs in the item log
  // alone.
  snapshot.events = {
      envelope(make_event<EventKind::TurnStarted>({"th", "u1", {}, at(1)})),
      appended("u1", 2, tx::UserMessage::from_text("hi")),
      appended("u1", 3, tx::AssistantMessage{"answer", std::nullopt}),
      envelope(make_event<EventKind::TurnCompleted>({"th", "u1", std::nullopt, "stop", at(4)})),
      envelope(make_event<EventKind::TurnStarted>({"th", "u2", {}, at(5)})),
  };
  snapshot.turns = th::projection::project_turns_from_events("th", snapshot.events);
  // For u1 the log holds what must not show up twice or at all: m1 repeats the answer from the
  // transcript, and r2 is a decision that receives a text delta after it completed. r1 completes
  // after its start and should be listed once.
  snapshot.item_events = {
      item_event("u1", 2, th::ItemStarted{decision("r1", running)}),
      item_event("u1", 2, th::ItemStarted{th::AgentMessage{"m1", "", std::nullopt, running}}),
      item_event("u1", 2, delta("m1", "ans")),
      item_event("u1", 2, delta("m1", "wer")),
      item_event("u1", 3, th::ItemCompleted{decision("r2", done)}),
      item_event("u1", 3, delta("r2", "reshaped")),
      item_event("u1", 3, th::ItemCompleted{decision("r1", done)}),
      item_event("u1", 3, th::ItemCompleted{th::AgentMessage{"m1", "answer", std::nullopt, done}}),
      item_event("u2", 6, th::ItemStarted{decision("r3", done)}),
      item_event("u2", 6, delta("m2", "so ")),
      item_event("u2", 6, delta("m2", "far")),
      item_event("u9", 7, delta("m3", "alone")),
  };
  std::string shown;
  for (const auto& turn : protocol_turns_from_snapshot(snapshot)) {
    shown += turn.id + ":";
    for (const auto& item : turn.items) {
      shown += " " + th::item_id(item);
      // A SharedText is viewed as a string_view first and then copied into a string for joining.
      if (const auto* message = std::get_if<th::AgentMessage>(&item)) shown += "=" + std::string(std::string_view(message->text));
      if (std::holds_alternative<th::RoutingDecision>(item)) shown += "(routing)";
    }
    shown += "; ";
  }
  // In u1 the ids of the first two items come from the transcript, r1 is added after them, and m1
  // and r2 are gone. In u2 the two deltas "so " and "far" are joined into one message even though
  // m2 had no start, and u9 is built from its one delta.
  EXPECT_EQ(shown,
            "u1: u1-user-0 u1-agent-final_answer-1=answer r1(routing); u2: r3(routing) m2=so far; u9: m3=alone; ");
}

// Checks the events mapped by protocol_domain: which methods they give, and which of their fields
// stay out of the params.
TEST(DomainNotifications, MethodsAndParams) {
  // A single roadmap event gives three notifications, in a fixed order.
  kelvo_api::events::domain_events::RoadmapChanged roadmap{"task_updated", "/r.md", std::string("t1"), std::nullopt, kAt};
  EXPECT_EQ(methods_of(protocol_domain::notifications(envelope(make_event<EventKind::RoadmapChanged>(roadmap)))),
            "roadmap/changed roadmap/taskChanged roadmap/threadChanged ");
  kelvo_api::patch_progress::PatchProgress patch;
  patch.thread_id = "th";
  auto patch_notes = protocol_domain::notifications(envelope(make_event<EventKind::PatchProgress>(patch)));
  // Asserts that there is a list before it is dereferenced; a declined event would have none.
  ASSERT_TRUE(patch_notes);
  EXPECT_EQ((*patch_notes)[0].method, "item/applyPatch/progress");
  EXPECT_EQ((*patch_notes)[0].params.at("threadId"), kelvo_base::Json("th"));  // the payload's own keys

  // The status itself is not set, so the expected "idle" is its default.
  kelvo_api::events::domain_events::TeamMemberStatusChanged status;
  status.team_id = "team";
  status.member_id = "m1";
  status.member_thread_id = "hidden";
  status.timestamp = kAt;
  auto team = protocol_domain::notifications(envelope(make_event<EventKind::TeamMemberStatusChanged>(status)));
  ASSERT_TRUE(team);
  EXPECT_EQ((*team)[0].method, "team/member/statusChanged");
  // The exact text shows that the member's thread id and the timestamp are not passed on: a leaked
  // "hidden" would make the comparison fail.
  EXPECT_EQ(kelvo_base::to_json_string((*team)[0].params), R"({"teamId":"team","memberId":"m1","status":"idle"})");

  // The member's thread id and the timestamp stay behind; a member without a
  // turn has turnId null, and absent texts are left out.
  kelvo_api::events::domain_events::TeamMemberCompleted completed;
  completed.team_id = "team";
  completed.member_id = "m1";
  completed.member_thread_id = "hidden";
  completed.status = kelvo_api::teams::TeamMemberStatus::Failed;
  completed.error = "boom";
  completed.timestamp = kAt;
  // Members, tasks and display mode are left at their defaults, which the expected text shows as
  // two empty lists and "auto". The event's team_id becomes the plain "id" of the nested team
  // object.
  kelvo_api::events::domain_events::TeamStarted started;
  started.team_id = "team";
  started.lead_thread_id = "lead";
  started.timestamp = kAt;
  // These expected texts have no newline at the end, because the loop writes the notification
  // directly and does not go through render.
  struct Case {
    const char* name;
    EventEnvelope in;
    std::string out;
  } cases[] = {
      {"member completed", envelope(make_event<EventKind::TeamMemberCompleted>(completed)),
       R"({"jsonrpc":"2.0","method":"team/member/completed","params":{"teamId":"team","memberId":"m1","turnId":null,"status":"failed","error":"boom"}})"},
      {"team started", envelope(make_event<EventKind::TeamStarted>(started)),
       R"({"jsonrpc":"2.0","method":"team/started","params":{"team":{"id":"team","leadThreadId":"lead","displayMode":"auto","members":[],"tasks":[]}}})"},
      {"cleanup", envelope(make_event<EventKind::TeamCleanupCompleted>({"team", true, kAt})),
       R"({"jsonrpc":"2.0","method":"team/cleanupCompleted","params":{"teamId":"team","forced":true}})"},
  };
  for (const auto& c : cases) {
    auto notes = protocol_domain::notifications(c.in);
    // Requires exactly one notification, so an unexpected extra one fails here even if the first
    // is right. It also makes front() valid.
    ASSERT_TRUE(notes && notes->size() == 1) << c.name;
    EXPECT_EQ(kelvo_base::to_json_string(notes->front()), c.out) << c.name;
  }

  // with_default_payload builds an event from its kind alone, which is enough here because the
  // kind is declined.
  EXPECT_EQ(methods_of(protocol_domain::notifications(
                envelope(kelvo_api::events::KelvoEvent::with_default_payload(EventKind::TeamDisplayModeChanged)))),
            "declined");
  // protocol_core declines this kind as well, so neither mapping gives a notification for it.
  EXPECT_EQ(methods_of(protocol_domain::notifications(envelope(make_event<EventKind::ThreadCreated>({})))), "declined");
}

}  // namespace
}  // namespace kelvo_app_server
