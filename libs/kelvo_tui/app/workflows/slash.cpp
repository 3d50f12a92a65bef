// "/workflows": the argument grammar over the workflow-run actions, and the
// listing of saved workflow scripts.
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_protocol/workflows_params.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/workflows/actions.hpp"

namespace kelvo_tui::app::workflows {

namespace {

constexpr std::string_view kUsage =
    "Usage: /workflows [list|<run-id>|get <run-id>|pause <run-id>|resume <run-id>|stop <run-id>|save "
    "<run-id>|restart-agent <run-id> <agent-id>|scripts]";

// Lists the saved scripts in the timeline and opens no panel. `result` is declared outside the try
// so that only the request is guarded and the text is built after it.
kelvo_base::Task<void> show_workflow_scripts(Session& app) {
  kelvo_protocol::WorkflowsScriptsListParams params{std::nullopt, true, true};
  kelvo_protocol::WorkflowsScriptsListResult result;
  try {
    auto asking = slash::call<kelvo_protocol::WorkflowsScriptsListResult>(app.client, "workflows/scripts/list",
                                                                         kelvo_base::to_json(params));
    result = co_await std::move(asking);
  } catch (const std::exception& error) {
    app.record_error(std::string("workflows/scripts/list failed: ") + error.what());
    co_return;
  }
  if (result.scripts.empty()) {
    app.timeline.push_system("No saved workflow scripts.");
    co_return;
  }
  // Each script adds one line in the form of a command: "deploy" without a description becomes
  // "/deploy workflow", the last word standing in for the description.
  std::string text = "Workflow scripts:";
  for (const auto& script : result.scripts) {
    // Names and descriptions are the server's text: no controls reach the terminal.
    text += "\n/" + slash::plain_text(script.name, false) + " " +
            (script.description ? slash::plain_text(*script.description, false) : std::string("workflow"));
  }
  app.timeline.push_system(std::move(text));
}

}  // namespace

// Matches on the exact number of words, so "pause r1" is accepted while "pause r1 now" falls
// through to the usage. The actions catch and report their own request failures.
kelvo_base::Task<void> run_workflows_slash_command(Session& app, std::string args) {
  const std::vector<std::string> w = slash::words(args);
  if (w.empty() || (w.size() == 1 && w[0] == "list")) {
    auto listing = show_workflows(app);
    co_await std::move(listing);
  } else if ((w.size() == 1 && w[0] == "scripts") || (w.size() == 2 && w[0] == "scripts" && w[1] == "list")) {
    auto listing = show_workflow_scripts(app);
    co_await std::move(listing);
  } else if (w.size() == 1) {
    auto showing = show_workflow_detail(app, w[0]);
    co_await std::move(showing);
  } else if (w.size() == 2 && w[0] == "get") {
    auto showing = show_workflow_detail(app, w[1]);
    co_await std::move(showing);
  } else if (w.size() == 2 && w[0] == "pause") {
    auto pausing = pause_workflow(app, w[1]);
    co_await std::move(pausing);
  } else if (w.size() == 2 && w[0] == "resume") {
    auto resuming = resume_workflow(app, w[1]);
    co_await std::move(resuming);
  } else if (w.size() == 2 && w[0] == "stop") {
    auto stopping = stop_workflow(app, w[1]);
    co_await std::move(stopping);
  } else if (w.size() == 2 && w[0] == "save") {
    // Saves without overwriting, so a name already taken brings up the confirm dialog.
    auto saving = save_workflow(app, w[1]);
    co_await std::move(saving);
  } else if (w.size() == 3 && w[0] == "restart-agent") {
    // The words are passed in the order run id, agent id.
    auto restarting = restart_workflow_agent(app, w[1], w[2]);
    co_await std::move(restarting);
  } else {
    // The usage branch pushes the command's event itself; for the list, show_workflows does so.
    app.timeline.push_system(std::string(kUsage));
    app.push_event("slash command: /workflows");
  }
}

}  // namespace kelvo_tui::app::workflows
