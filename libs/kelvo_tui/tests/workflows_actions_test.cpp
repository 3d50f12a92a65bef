// The workflow-run requests over the scripted client, through the workflow
// actions and "/workflows".
#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/workflows/actions.hpp"
#include "prompt_support.hpp"
#include "workflows_support.hpp"

namespace {

using namespace kelvo_tui::app;
using namespace kelvo_tui::app::workflows;
using kelvo_tui::testing::ScriptedClient;

// Gives an empty string for an empty timeline, so a missing item shows up as a failed comparison
// instead of a back() call on an empty container.
std::string last_item(const TimelineState& timeline) {
  return timeline.items().empty() ? std::string() : std::string(timeline.items().back().text());
}

// Sets the status that the approval test expects to read back from the reply, as "Workflow queued:
// run-0123".
WorkflowRun queued_run(std::string id) {
  return kelvo_tui::testing::review_all_run(std::move(id), WorkflowRunStatus::Queued);
}

// The client is declared before the app because the app's initializer uses it. Both share the one
// object, so a test can script results and errors by method name at any point and then read the
// requests the app has sent.
struct WorkflowActions : ::testing::Test {
  std::shared_ptr<ScriptedClient> client = kelvo_tui::testing::prompt_client();
  std::unique_ptr<TuiApp> app = kelvo_tui::testing::start_app(client);
  kelvo_base::Runtime runtime;

  // Blocks until the command has finished, replies included, so the expectations after a call see
  // the settled state.
  void slash(std::string text) { runtime.block_on(app->run_slash_command(std::move(text))); }
};

TEST_F(WorkflowActions, SlashCommandListsRunsScriptsAndShowsUsage) {
  // The extra word after "list" makes the command invalid. The usage text goes to the timeline,
  // while the event log still records the command by its name alone.
  slash("/workflows list extra");
  EXPECT_EQ(last_item(app->timeline),
            "Usage: /workflows [list|<run-id>|get <run-id>|pause <run-id>|resume <run-id>|stop <run-id>|save "
            "<run-id>|restart-agent <run-id> <agent-id>|scripts]");
  EXPECT_EQ(app->recent_events.back(), "slash command: /workflows");

  // No result is scripted for workflows/list yet, so the client answers "Method not found", and
  // that error is the last event instead of the command's own line.
  slash("/workflows");
  EXPECT_EQ(app->recent_events.back(), "error: workflows/list failed: Method not found");
  kelvo_protocol::WorkflowsListResult listed;
  // The runs are given as run-b, then run-a, yet run-a is the one selected afterwards: the page
  // goes by run id, not by the order of the reply.
  listed.runs.push_back(summary_from_run(queued_run("run-b")));
  listed.runs.push_back(summary_from_run(queued_run("run-a")));
  client->results["workflows/list"] = kelvo_base::to_json(listed);
  slash("/workflows");
  EXPECT_EQ(client->params_of("workflows/list"), R"({"includeTerminal":true})");
  EXPECT_TRUE(std::holds_alternative<panel::List>(app->workflows.panel));
  EXPECT_EQ(app->workflows.selected_run_id(), "run-a");
  EXPECT_EQ(app->recent_events.back(), "slash command: /workflows");

  // An empty reply still has to leave a line in the timeline, or the command would seem to have
  // done nothing.
  client->results["workflows/scripts/list"] = kelvo_base::parse_json(R"({"scripts":[]})");
  slash("/workflows scripts");
  EXPECT_EQ(last_item(app->timeline), "No saved workflow scripts.");
  kelvo_protocol::WorkflowsScriptsListResult scripts;
  scripts.scripts.resize(2);
  scripts.scripts[0].name = "audit";
  // The escape byte is dropped and the rest of each sequence stays as plain text, so "\x1b[31mthe"
  // is shown as "[31mthe" and cannot colour the terminal. The second script has no description and
  // is listed with the word "workflow" instead.
  scripts.scripts[0].description = "Audit \x1b[31mthe\x1b[0m code";
  scripts.scripts[1].name = "plain";
  client->results["workflows/scripts/list"] = kelvo_base::to_json(scripts);
  slash("/workflows scripts list");
  EXPECT_EQ(last_item(app->timeline), "Workflow scripts:\n/audit Audit [31mthe[0m code\n/plain workflow");
  EXPECT_EQ(client->params_of("workflows/scripts/list"), R"({"includeUser":true,"includeBuiltin":true})");

  // A lone sub-command word is a run id.
  client->errors["workflows/get"] = {-32602, "unknown run", std::nullopt};
  slash("/workflows pause");
  // The word "pause" arrives as the runId of a plain get. No pause request and no usage text comes
  // of it.
  EXPECT_EQ(client->params_of("workflows/get"), R"({"runId":"pause","includeScriptBody":true,"includeAgents":true})");
  EXPECT_EQ(app->recent_events.back(), "error: workflows/get failed: unknown run");
}

// A save needs the script name from the run, so a run that is not in the cache is read with
// workflows/get first.
TEST_F(WorkflowActions, SaveFetchesAnUncachedRunAndNeverOverwrites) {
  client->errors["workflows/get"] = {-32000, "store offline", std::nullopt};
  runtime.block_on(save_workflow(*app, "run-1"));
  EXPECT_EQ(app->recent_events.back(), "error: workflows/get failed before save: store offline");
  // The failed read ends the save early: without the run there is no name to send.
  EXPECT_EQ(client->params_of("workflows/save"), "<not sent>");

  client->errors.erase("workflows/get");
  client->results["workflows/get"] = kelvo_base::to_json(kelvo_protocol::WorkflowsGetResult{queued_run("run-1")});
  kelvo_protocol::WorkflowsSaveResult saved;
  saved.script.name = "review-all";
  saved.script.source.path = ".kelvo/workflows/review-all.js";
  client->results["workflows/save"] = kelvo_base::to_json(saved);
  runtime.block_on(save_workflow(*app, "run-1"));
  // The name is the fetched run's script name. With overwrite false, replacing a saved script
  // takes a separate request.
  EXPECT_EQ(client->params_of("workflows/save"),
            R"({"runId":"run-1","name":"review-all","scope":"workspace","overwrite":false})");
  EXPECT_EQ(last_item(app->timeline), "Workflow script saved: .kelvo/workflows/review-all.js");
  EXPECT_EQ(app->recent_events.back(), "workflow saved: run-1");
  // The run read for the save stays in the cache.
  EXPECT_TRUE(app->workflows.cached_run("run-1"));
}

TEST_F(WorkflowActions, PlanApproveAndEditThePrompt) {
  client->errors["workflows/plan"] = {-32000, "planner offline", std::nullopt};
  // The prompt is also passed to the call below as an argument; the composer holds it here to show
  // that a failed plan leaves the text for another try and a successful one clears it.
  app->composer.insert_text("run a workflow over the tests");
  runtime.block_on(plan_workflow_from_prompt(*app, "run a workflow over the tests"));
  EXPECT_EQ(app->composer.text(), "run a workflow over the tests");
  EXPECT_EQ(app->recent_events.back(), "error: workflows/plan failed: planner offline");
  EXPECT_FALSE(app->workflows.pending_approval);

  client->errors.erase("workflows/plan");
  kelvo_protocol::WorkflowsPlanResult planned{queued_run("run-0123456789"), false};
  client->results["workflows/plan"] = kelvo_base::to_json(planned);
  runtime.block_on(plan_workflow_from_prompt(*app, "run a workflow over the tests"));
  EXPECT_EQ(app->composer.text(), "");
  ASSERT_TRUE(app->workflows.pending_approval);  // also when no approval is required
  // The plan reply carries no approval id of its own here; the expected one is "approval-"
  // followed by the full run id. The timeline line below shortens the id to its first eight
  // characters, "run-0123".
  EXPECT_EQ(app->workflows.pending_approval->approval_id, "approval-run-0123456789");
  EXPECT_EQ(last_item(app->timeline), "Workflow drafted: review-all (run-0123)");
  EXPECT_EQ(client->params_of("workflows/plan"),
            R"({"threadId":"thread-main","prompt":"run a workflow over the tests","arguments":{}})");

  // A failed answer keeps the approval; a good one clears it.
  runtime.block_on(approve_pending_workflow(*app, WorkflowApprovalDecision::AlwaysForScriptAndWorkspace));
  // Nothing is scripted for workflows/approve at this point, so the request fails and the user can
  // still answer.
  EXPECT_TRUE(app->workflows.pending_approval);
  kelvo_protocol::WorkflowsApproveResult approved{queued_run("run-0123456789"), {}};
  approved.approval.decision = WorkflowApprovalDecision::AlwaysForScriptAndWorkspace;
  client->results["workflows/approve"] = kelvo_base::to_json(approved);
  runtime.block_on(approve_pending_workflow(*app, WorkflowApprovalDecision::AlwaysForScriptAndWorkspace));
  // The decision has two spellings: the request uses "alwaysForScriptAndWorkspace", and the event
  // line uses the enumerator's name with a capital A.
  EXPECT_EQ(client->params_of("workflows/approve"),
            R"({"runId":"run-0123456789","decision":"alwaysForScriptAndWorkspace","reason":"TUI workflow approval"})");
  EXPECT_FALSE(app->workflows.pending_approval);
  EXPECT_EQ(last_item(app->timeline), "Workflow queued: run-0123");
  EXPECT_EQ(app->recent_events.back(), "workflow approval: AlwaysForScriptAndWorkspace");

  // Editing gives the prompt back without telling the server.
  app->workflows.start_approval("ap", queued_run("run-2"), "the planned prompt");
  // Counted after the approval is set up, so an equal count afterwards proves that the edit itself
  // sent no request.
  const std::size_t sent = client->sent.size();
  edit_pending_workflow_prompt(*app);
  EXPECT_EQ(app->composer.text(), "the planned prompt");
  EXPECT_FALSE(app->workflows.pending_approval);
  EXPECT_EQ(client->sent.size(), sent);
  EXPECT_EQ(app->recent_events.back(), "workflow prompt restored");
}

}  // namespace
