/*
 * Reports whether an app server still has work by asking its parts in turn and naming the first
 * busy one. Later parts are then not asked, and a part that is absent counts as idle.
 */
#include "kelvo_cli/desktop_daemon/busy.hpp"

#include "kelvo_api/tasks.hpp"
#include "kelvo_app_server/agent_backend/bridge.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo::desktop_daemon {

std::optional<std::string_view> server_work(const kelvo_app_server::AppServer& server) {
  if (const auto& runtime = server.runtime(); runtime && !runtime->active_turn_ids().empty()) return "an active turn";
  if (const auto& processes = server.processes(); processes && !processes->list(false).empty()) {
    return "a background process";
  }
  if (const auto& tasks = server.tasks()) {
    for (const kelvo_api::tasks::TaskHandle& task : tasks->list()) {
      // Tasks in other states do not count as work.
      if (task.state == kelvo_api::tasks::TaskState::Queued || task.state == kelvo_api::tasks::TaskState::Running) {
        return "a background task";
      }
    }
  }
  const auto bridge = server.agent_backend_bridge();
  // The cast gives null for a missing bridge or one of another type, and either counts as idle.
  if (const auto* backend = dynamic_cast<const kelvo_app_server::agent_backend::BackendBridge*>(bridge.get())) {
    if (backend->has_work()) return "agent-backend work";
  }
  return std::nullopt;
}

}  // namespace kelvo::desktop_daemon
