#include "kelvo_app_server/notifications.hpp"

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_protocol/notifications.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_protocol::Turn;
using List = std::vector<JsonRpcNotification>;

JsonRpcNotification running(const std::string& thread_id, const std::string& turn_id,
                            std::vector<std::string> flags = {}) {
  return thread_status_notification_with_flags(thread_id, "running", turn_id, std::move(flags));
}
JsonRpcNotification idle(const std::string& thread_id) {
  return thread_status_notification_with_flags(thread_id, "idle", std::nullopt, {});
}

Turn ended_turn(const std::string& turn_id, const char* status, const kelvo_base::DateTime& at) {
  Turn turn;
  turn.id = turn_id;
  turn.status = status;
  turn.completed_at = unix_seconds(at);
  return turn;
}

List turn_completed(const std::string& thread_id, Turn turn) {
  List out;
  out.push_back(protocol_notification("turn/completed", kelvo_protocol::TurnCompletedNotification{thread_id, std::move(turn)}));
  out.push_back(idle(thread_id));
  return out;
}

}  // namespace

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

JsonRpcNotification thread_item_event_notification(const kelvo_api::thread::ThreadItemEvent& event) {
  namespace it = kelvo_api::thread;
  std::string method = std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, it::ItemStarted>) {
          return "item/started";
        } else if constexpr (std::is_same_v<K, it::ItemCompleted>) {
          return "item/completed";
        } else {
          switch (kind.delta.index()) {
            case 0: return "item/agentMessage/delta";
            case 1: return "item/reasoning/textDelta";
            case 2: return "item/reasoning/summaryPartAdded";
            default: return "item/reasoning/summaryTextDelta";
          }
        }
      },
      event.event);
  return protocol_notification(std::move(method), event);
}

std::optional<JsonRpcNotification> item_stream_persistence_failure_notification(
    const kelvo_api::events::EventEnvelope& envelope) {
  if (!envelope.thread_id) return std::nullopt;
  return thread_status_notification_with_flags(*envelope.thread_id, "running", envelope.turn_id,
                                               {kelvo_protocol::active_flag::kItemPersistenceFailed});
}

namespace protocol_core {

std::optional<List> notifications(const kelvo_api::events::EventEnvelope& envelope) {
  const auto& event = envelope.event;
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      const auto& e = *get_if<EventKind::TurnStarted>(event);
      Turn turn;
      turn.id = e.turn_id;
      turn.started_at = unix_seconds(e.timestamp);
      List out;
      out.push_back(protocol_notification("turn/started", kelvo_protocol::TurnStartedNotification{e.thread_id, std::move(turn)}));
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::TurnCompleted: {
      const auto& e = *get_if<EventKind::TurnCompleted>(event);
      Turn turn = ended_turn(e.turn_id, "completed", e.timestamp);
      turn.usage = e.usage;
      turn.finish_reason = e.finish_reason;
      return turn_completed(e.thread_id, std::move(turn));
    }
    case EventKind::TurnFailed: {
      const auto& e = *get_if<EventKind::TurnFailed>(event);
      Turn turn = ended_turn(e.turn_id, "failed", e.timestamp);
      turn.usage = e.usage;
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
      out.push_back(protocol_notification(
          "turn/lifecycleUpdated",
          kelvo_protocol::TurnLifecycleUpdatedNotification{record.thread_id, record.turn_id, record}));
      if (record.state == S::Running) {
        out.push_back(running(record.thread_id, record.turn_id));
      } else if (record.state == S::InterruptRequested) {
        out.push_back(running(record.thread_id, record.turn_id, {kelvo_protocol::active_flag::kInterrupting}));
      } else {
        out.push_back(idle(record.thread_id));
      }
      return out;
    }
    case EventKind::ApprovalRequested: {
      const auto& e = *get_if<EventKind::ApprovalRequested>(event);
      List out;
      out.push_back(protocol_notification(
          "thread/approvalRequested",
          kelvo_protocol::ApprovalRequestedNotification{e.thread_id, e.turn_id, e.approval_id, e.tool_id, e.tool_name,
                                                        e.reason}));
      out.push_back(running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kApprovalRequired}));
      return out;
    }
    case EventKind::ApprovalResolved: {
      const auto& e = *get_if<EventKind::ApprovalResolved>(event);
      List out;
      out.push_back(protocol_notification(
          "thread/approvalResolved",
          kelvo_protocol::ApprovalResolvedNotification{e.thread_id, e.turn_id, e.approval_id, e.tool_id, e.tool_name,
                                                       e.approved}));
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::UserInputRequested: {
      const auto& e = *get_if<EventKind::UserInputRequested>(event);
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"requestId", e.request_id},
                              {"questions", e.questions}};
      List out;
      out.push_back(JsonRpcNotification{"2.0", "thread/userInputRequested", std::move(params)});
      out.push_back(running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kUserInputRequired}));
      return out;
    }
    case EventKind::UserInputResolved: {
      const auto& e = *get_if<EventKind::UserInputResolved>(event);
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"requestId", e.request_id},
                              {"answers", e.answers}};
      List out;
      out.push_back(JsonRpcNotification{"2.0", "thread/userInputResolved", std::move(params)});
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::ExternalToolCallRequested: {
      const auto& e = *get_if<EventKind::ExternalToolCallRequested>(event);
      kelvo_base::Json call{{"id", e.tool_id}, {"name", e.tool_name}, {"arguments", e.arguments}};
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"requestId", e.request_id},
                              {"call", std::move(call)}};
      List out;
      out.push_back(JsonRpcNotification{"2.0", "thread/toolExecutionRequested", std::move(params)});
      out.push_back(running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kExternalToolPending}));
      return out;
    }
    case EventKind::ExternalToolCallResolved: {
      const auto& e = *get_if<EventKind::ExternalToolCallResolved>(event);
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"requestId", e.request_id},
                              {"toolId", e.tool_id},     {"toolName", e.tool_name}, {"outcome", kelvo_base::to_json(e.outcome)},
                              {"isError", e.is_error}};
      List out;
      out.push_back(JsonRpcNotification{"2.0", "thread/toolExecutionResolved", std::move(params)});
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::PolicyExitPlanRequested: {
      const auto& e = *get_if<EventKind::PolicyExitPlanRequested>(event);
      kelvo_base::Json params{{"threadId", e.thread_id},
                              {"turnId", e.turn_id},
                              {"requestId", e.request_id},
                              {"targetMode", kelvo_base::to_json(e.target_mode)}};
      if (e.plan_summary) params["planSummary"] = *e.plan_summary;
      if (!e.next_steps.empty()) params["nextSteps"] = kelvo_base::to_json(e.next_steps);
      List out;
      out.push_back(JsonRpcNotification{"2.0", "thread/planExitRequested", std::move(params)});
      out.push_back(running(e.thread_id, e.turn_id, {kelvo_protocol::active_flag::kPlanExitRequired}));
      return out;
    }
    case EventKind::PolicyExitPlanResolved: {
      const auto& e = *get_if<EventKind::PolicyExitPlanResolved>(event);
      kelvo_base::Json params{{"threadId", e.thread_id},
                              {"turnId", e.turn_id},
                              {"requestId", e.request_id},
                              {"approved", e.approved},
                              {"targetMode", kelvo_base::to_json(e.target_mode)},
                              {"resolvedMode", kelvo_base::to_json(e.resolved_mode)}};
      List out;
      out.push_back(JsonRpcNotification{"2.0", "thread/planExitResolved", std::move(params)});
      out.push_back(running(e.thread_id, e.turn_id));
      return out;
    }
    case EventKind::ToolOutputDelta: {
      const auto& e = *get_if<EventKind::ToolOutputDelta>(event);
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"toolId", e.tool_id},
                              {"delta", e.delta}};
      return List{JsonRpcNotification{"2.0", "thread/toolOutputDelta", std::move(params)}};
    }
    case EventKind::FileChanged: {
      const auto& e = *get_if<EventKind::FileChanged>(event);
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"path", e.path},
                              {"changeType", e.change_type}};
      return List{JsonRpcNotification{"2.0", "thread/fileChanged", std::move(params)}};
    }
    case EventKind::InferenceEventReceived: {
      const auto& e = *get_if<EventKind::InferenceEventReceived>(event);
      const auto* meta = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&e.event);
      if (!meta) return List{};
      const auto* status = meta->value.find("claude_code_working_status");
      if (!status || !status->is_string()) return List{};
      kelvo_base::Json params{{"threadId", e.thread_id}, {"turnId", e.turn_id}, {"workingStatus", *status}};
      return List{JsonRpcNotification{"2.0", "turn/progress", std::move(params)}};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace protocol_core

namespace protocol_domain {
namespace {

// Agent-team notifications carry camelCase records built from the snake_case
// payload; the member's thread id and the timestamp stay behind.
kelvo_base::Json pick(const kelvo_base::Json& payload,
                      std::initializer_list<std::pair<const char*, const char*>> keys) {
  kelvo_base::Json out = kelvo_base::Json::object();
  for (const auto& [to, from] : keys) {
    const kelvo_base::Json* value = payload.find(from);
    out[to] = value ? *value : kelvo_base::Json();
  }
  return out;
}

}  // namespace

std::optional<List> notifications(const kelvo_api::events::EventEnvelope& envelope) {
  const auto& event = envelope.event;
  const EventKind kind = event.variant();
  if (const std::string_view* method = pass_through_method(kind)) {
    return List{JsonRpcNotification{"2.0", std::string(*method), event.payload_json()}};
  }
  switch (kind) {
    case EventKind::RoadmapChanged: {
      auto payload = event.payload_json();
      return List{JsonRpcNotification{"2.0", "roadmap/changed", payload},
                  JsonRpcNotification{"2.0", "roadmap/taskChanged", payload},
                  JsonRpcNotification{"2.0", "roadmap/threadChanged", std::move(payload)}};
    }
    case EventKind::TeamStarted: {
      auto team = pick(event.payload_json(), {{"id", "team_id"},
                                              {"leadThreadId", "lead_thread_id"},
                                              {"displayMode", "display_mode"},
                                              {"members", "members"},
                                              {"tasks", "tasks"}});
      return List{JsonRpcNotification{"2.0", "team/started", kelvo_base::Json{{"team", std::move(team)}}}};
    }
    case EventKind::TeamMemberStarted:
      return List{JsonRpcNotification{"2.0", "team/member/started",
                                      pick(event.payload_json(), {{"teamId", "team_id"}, {"member", "member"}})}};
    case EventKind::TeamMemberStatusChanged:
      return List{JsonRpcNotification{
          "2.0", "team/member/statusChanged",
          pick(event.payload_json(), {{"teamId", "team_id"}, {"memberId", "member_id"}, {"status", "status"}})}};
    case EventKind::TeamMemberMessageDelta:
      return List{JsonRpcNotification{"2.0", "team/member/messageDelta",
                                      pick(event.payload_json(), {{"teamId", "team_id"},
                                                                  {"memberId", "member_id"},
                                                                  {"turnId", "turn_id"},
                                                                  {"delta", "delta"}})}};
    case EventKind::TeamMemberCompleted: {
      auto payload = event.payload_json();
      auto params = pick(payload, {{"teamId", "team_id"}, {"memberId", "member_id"}, {"turnId", "turn_id"},
                                   {"status", "status"}});
      for (auto [to, from] : {std::pair{"finalMessage", "final_message"}, std::pair{"error", "error"}}) {
        const kelvo_base::Json* value = payload.find(from);
        if (value && !value->is_null()) params[to] = *value;
      }
      return List{JsonRpcNotification{"2.0", "team/member/completed", std::move(params)}};
    }
    case EventKind::TeamCleanupCompleted:
      return List{JsonRpcNotification{"2.0", "team/cleanupCompleted",
                                      pick(event.payload_json(), {{"teamId", "team_id"}, {"forced", "forced"}})}};
    default:
      return std::nullopt;
  }
}

}  // namespace protocol_domain
}  // namespace kelvo_app_server
