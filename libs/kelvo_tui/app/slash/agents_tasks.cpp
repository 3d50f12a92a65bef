// /agents and /tasks: the configured subagents and the background tasks,
// each as one block of text in the timeline.
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/tasks.hpp"
#include "kelvo_protocol/tasks_records.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace {

std::string_view state_name(kelvo_api::tasks::TaskState state) {
  using S = kelvo_api::tasks::TaskState;
  switch (state) {
    case S::Queued: return "Queued";
    case S::Running: return "Running";
    case S::Completed: return "Completed";
    case S::Failed: return "Failed";
    case S::Cancelled: return "Cancelled";
  }
  return "Queued";
}

std::string seconds_or_dash(const std::optional<kelvo_base::DateTime>& at) {
  return at ? std::to_string(at->unix_seconds()) : std::string("-");
}

}  // namespace

std::string task_row(const kelvo_api::tasks::TaskHandle& task, std::string_view excerpt) {
  std::string row = plain_text(short_id(task.task_id), false) + "\t" + plain_text(task.executor_id, false) + "\t" +
                    std::string(state_name(task.state)) + "\t" + plain_text(task.spec.kind, false) +
                    "\tcreated:" + std::to_string(task.created_at.unix_seconds()) +
                    " started:" + seconds_or_dash(task.started_at) + " finished:" + seconds_or_dash(task.finished_at);
  if (!excerpt.empty()) row += " - " + std::string(excerpt);
  return row;
}

kelvo_base::Task<Outcome> run_agents(Session& app, std::string) {
  kelvo_protocol::AgentsListResult listed;
  try {
    auto listing = call<kelvo_protocol::AgentsListResult>(app.client, "agents/list", kelvo_base::Json::object());
    listed = co_await std::move(listing);
  } catch (const std::exception& error) {
    app.record_error(std::string("agents/list failed: ") + error.what());
    co_return Outcome::Done;
  }
  if (listed.agents.empty()) {
    app.timeline.push_system("No configured subagents.");
  } else {
    std::string text = "Configured subagents:";
    for (const auto& agent : listed.agents) {
      text += "\n" + plain_text(agent.agent_type, false);
      if (agent.model) text += " [" + plain_text(*agent.model, false) + "]";
      text += " - " + plain_text(agent.description, false);
    }
    app.timeline.push_system(std::move(text));
  }
  app.push_event("slash command: /agents");
  co_return Outcome::Done;
}

kelvo_base::Task<Outcome> run_tasks(Session& app, std::string) {
  kelvo_protocol::TasksListResult listed;
  try {
    auto listing = call<kelvo_protocol::TasksListResult>(app.client, "tasks/list", kelvo_base::Json::object());
    listed = co_await std::move(listing);
  } catch (const std::exception& error) {
    app.record_error(std::string("tasks/list failed: ") + error.what());
    co_return Outcome::Done;
  }
  if (listed.tasks.empty()) {
    app.timeline.push_system("No background tasks.");
    app.push_event("slash command: /tasks");
    co_return Outcome::Done;
  }
  std::string text = "Background tasks:";
  for (const auto& task : listed.tasks) {
    std::string excerpt;
    try {
      kelvo_protocol::TasksGetParams params{task.task_id};
      auto getting = call<kelvo_protocol::TasksGetResult>(app.client, "tasks/get", kelvo_base::to_json(params));
      kelvo_protocol::TasksGetResult got = co_await std::move(getting);
      std::string joined;
      for (const auto& log : got.logs) joined += log.chunk;
      excerpt = frame::truncate(plain_text(kelvo_base::trim(joined), false), 80);
    } catch (const std::exception&) {
      // One task's log that cannot be read leaves its row without an excerpt.
      excerpt.clear();
    }
    text += "\n" + task_row(task, excerpt);
  }
  app.timeline.push_system(std::move(text));
  app.push_event("slash command: /tasks");
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
