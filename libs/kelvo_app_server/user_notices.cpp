#include "kelvo_app_server/user_notices.hpp"

#include <exception>
#include <string>
#include <utility>

#include "kelvo_api/automations.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_app_server {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_api::notifications::Notification;
using kelvo_api::notifications::NotificationKind;
using Name = kelvo_api::notifications::NotificationKindName;
using kelvo_base::Json;

Notification notice(std::string id, std::string title, NotificationKind kind) {
  Notification n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.kind = std::move(kind);
  n.created_at = kelvo_base::DateTime::now_utc();
  return n;
}

Json automation_metadata(const kelvo_api::automations::AutomationRunSummary& run) {
  Json metadata = Json::object();
  metadata["automation_id"] = Json(run.automation_id);
  metadata["run_id"] = Json(run.run_id);
  return metadata;
}

Notification automation_notice(const kelvo_api::automations::AutomationRunSummary& run, const char* id_prefix,
                               const char* title, NotificationKind kind, std::string body) {
  Notification n = notice(id_prefix + run.run_id, title, std::move(kind));
  n.body = std::move(body);
  n.thread_id = run.thread_id;
  n.turn_id = run.turn_id;
  n.metadata = automation_metadata(run);
  return n;
}

}  // namespace

std::optional<Notification> notification_for_event(const kelvo_api::events::KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::ApprovalRequested: {
      const auto& e = *get_if<EventKind::ApprovalRequested>(event);
      Notification n = notice("approval-" + e.approval_id, "Approval needed",
                              NotificationKind::fixed(Name::NeedsInput));
      n.body = e.tool_name + " is waiting for approval";
      n.thread_id = e.thread_id;
      n.turn_id = e.turn_id;
      n.metadata["tool_call_id"] = Json(e.tool_id);
      return n;
    }
    case EventKind::UserInputRequested: {
      const auto& e = *get_if<EventKind::UserInputRequested>(event);
      Notification n = notice("user-input-" + e.request_id, "Input needed",
                              NotificationKind::fixed(Name::NeedsInput));
      n.body = "The agent is waiting for a user choice.";
      n.thread_id = e.thread_id;
      n.turn_id = e.turn_id;
      n.metadata["request_id"] = Json(e.request_id);
      return n;
    }
    case EventKind::AutomationStarted: {
      const auto& run = get_if<EventKind::AutomationStarted>(event)->run;
      return automation_notice(run, "automation-started-", "Automation started",
                               NotificationKind::custom_kind("automation_started"), run.automation_id + " is running");
    }
    case EventKind::AutomationCompleted: {
      const auto& run = get_if<EventKind::AutomationCompleted>(event)->run;
      return automation_notice(run, "automation-completed-", "Automation completed",
                               NotificationKind::custom_kind("automation_completed"),
                               run.automation_id + " completed");
    }
    case EventKind::AutomationFailed: {
      const auto& e = *get_if<EventKind::AutomationFailed>(event);
      if (automation_needs_input(e.error)) {
        return automation_notice(e.run, "automation-needs-input-", "Automation needs input",
                                 NotificationKind::fixed(Name::NeedsInput), e.error);
      }
      return automation_notice(e.run, "automation-failed-", "Automation failed",
                               NotificationKind::custom_kind("automation_failed"), e.error);
    }
    case EventKind::AutomationSkipped: {
      const auto& e = *get_if<EventKind::AutomationSkipped>(event);
      return automation_notice(e.run, "automation-skipped-", "Automation skipped",
                               NotificationKind::custom_kind("automation_skipped"), e.reason);
    }
    case EventKind::TaskCompleted: {
      const auto& e = *get_if<EventKind::TaskCompleted>(event);
      Notification n = notice("task-completed-" + e.task_id, "Task completed",
                              NotificationKind::fixed(Name::TaskCompleted));
      n.body = e.task_id + " finished";
      n.thread_id = e.thread_id;
      n.turn_id = e.turn_id;
      n.metadata["exit_code"] = e.exit_code ? Json(static_cast<std::int64_t>(*e.exit_code)) : Json();
      return n;
    }
    case EventKind::TaskFailed: {
      const auto& e = *get_if<EventKind::TaskFailed>(event);
      Notification n = notice("task-failed-" + e.task_id, "Task failed", NotificationKind::fixed(Name::TaskFailed));
      n.body = e.error;
      n.thread_id = e.thread_id;
      n.turn_id = e.turn_id;
      return n;
    }
    case EventKind::TurnCompleted: {
      const auto& e = *get_if<EventKind::TurnCompleted>(event);
      Notification n = notice("turn-idle-" + e.turn_id, "Turn finished", NotificationKind::fixed(Name::TurnIdle));
      n.thread_id = e.thread_id;
      n.turn_id = e.turn_id;
      return n;
    }
    default:
      return std::nullopt;
  }
}

kelvo_base::Task<void> deliver_notification(
    std::vector<std::shared_ptr<kelvo_api::notifications::NotificationSink>> sinks, Notification notice) {
  for (const auto& sink : sinks) {
    Notification copy = notice;
    try {
      co_await sink->deliver(std::move(copy));
    } catch (const std::exception&) {
      // One sink's failure (a closed terminal) must not keep the notice from
      // the others.
    }
  }
}

}  // namespace kelvo_app_server
