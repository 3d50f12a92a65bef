// The workflow views in the running UI: which keys the overlay and the
// approval take, the suggestion's Enter and Esc, replacing a saved script
// through the confirm dialog, and what a frame shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/workflows/actions.hpp"
#include "prompt_support.hpp"
#include "workflows_support.hpp"

namespace {

using namespace kelvo_tui::app;
using namespace kelvo_tui::app::workflows;
using kelvo_term::KeyCode;
using Kind = kelvo_term::KeyCode::Kind;

using kelvo_tui::testing::review_all_run;

std::size_t count(const std::vector<std::string>& methods, const std::string& method) {
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
}

struct WorkflowKeys : ::testing::Test {
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client = kelvo_tui::testing::prompt_client();
  std::unique_ptr<TuiApp> app = kelvo_tui::testing::start_app(client);
  kelvo_base::Runtime runtime;
  kelvo_tui::FakeClock clock;

  void SetUp() override { app->clock = &clock; }
  void press(KeyCode code) { runtime.block_on(app->handle_key_event(kelvo_term::key(code))); }
  void press(char32_t c) { press(KeyCode::character(c)); }
  void press(Kind kind) { press(KeyCode::of(kind)); }
  std::string frame(std::uint16_t w = 120, std::uint16_t h = 40) {
    kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, w, h});
    kelvo_term::Frame f(buf, buf.area());
    app->render(f);
    return buf.plain_text();
  }
  // An approval on screen for longer than its key guard.
  void pending(std::string prompt = "plan it") {
    app->workflows.start_approval("approval-run-1", review_all_run("run-1"), std::move(prompt));
    app->workflows.mark_approval_shown(clock.now());
    clock.advance(std::chrono::milliseconds(400));
  }
};

TEST_F(WorkflowKeys, AnApprovalTakesKeysOverABlankComposerOrOnceTabFocusesIt) {
  kelvo_protocol::WorkflowsApproveResult approved{review_all_run("run-1"), {}};
  client->results["workflows/approve"] = kelvo_base::to_json(approved);

  // A draft in the composer: letters are typed, not answers.
  app->composer.insert_text("draft ");
  pending();
  press(U'y');
  EXPECT_EQ(app->composer.text(), "draft y");
  EXPECT_EQ(count(client->methods(), "workflows/approve"), 0u);
  // Tab hands the keys to the approval; unknown keys no longer reach the draft.
  press(Kind::Tab);
  press(U'z');
  EXPECT_EQ(app->composer.text(), "draft y");
  press(U'y');
  EXPECT_EQ(client->params_of("workflows/approve"),
            R"({"runId":"run-1","decision":"runOnce","reason":"TUI workflow approval"})");
  EXPECT_FALSE(app->workflows.pending_approval);

  // Over a blank composer: the first "a" arms (and is not typed), the second answers.
  app->composer = composer::composer_textarea(app->theme);
  pending();
  press(U'a');
  EXPECT_EQ(app->composer.text(), "");
  EXPECT_EQ(count(client->methods(), "workflows/approve"), 1u);
  press(U'a');
  EXPECT_EQ(count(client->methods(), "workflows/approve"), 2u);

  // Keys within 300 ms of the prompt appearing are the composer's.
  app->workflows.start_approval("approval-run-1", review_all_run("run-1"), "p");
  app->workflows.mark_approval_shown(clock.now());
  press(U'y');
  EXPECT_EQ(count(client->methods(), "workflows/approve"), 2u);
  EXPECT_EQ(app->composer.text(), "y");
}

TEST_F(WorkflowKeys, AnOpenPageTakesEveryKeyAndIsDrawnOverTheFrame) {
  kelvo_protocol::WorkflowsListResult listed;
  listed.runs = {summary_from_run(review_all_run("run-a")), summary_from_run(review_all_run("run-b"))};
  client->results["workflows/list"] = kelvo_base::to_json(listed);
  runtime.block_on(show_workflows(*app));
  ASSERT_TRUE(std::holds_alternative<panel::List>(app->workflows.panel));
  EXPECT_NE(frame().find("running   run-b review-all  phases 0/0 agents 0/0"), std::string::npos);

  press(U'j');
  EXPECT_EQ(app->workflows.selected_run_id(), "run-b");
  press(U'h');  // no meaning on the page, and not typed either
  EXPECT_EQ(app->composer.text(), "");
  client->results["workflows/get"] = kelvo_base::to_json(kelvo_protocol::WorkflowsGetResult{review_all_run("run-b")});
  press(Kind::Enter);
  EXPECT_EQ(client->params_of("workflows/get"), R"({"runId":"run-b","includeScriptBody":true,"includeAgents":true})");
  EXPECT_NE(frame().find(" workflow detail "), std::string::npos);
  press(U'b');
  EXPECT_TRUE(std::holds_alternative<panel::List>(app->workflows.panel));
  press(Kind::Esc);
  EXPECT_TRUE(std::holds_alternative<panel::Hidden>(app->workflows.panel));
  EXPECT_FALSE(app->confirm_dialog);  // Esc closed the page, it did not ask to quit

  // The run read for its detail is unfinished: the progress panel shows it,
  // bordered at 120 x 40 and as one line at 80 columns.
  EXPECT_NE(frame().find(" workflow progress "), std::string::npos);
  EXPECT_NE(frame(80, 30).find(" workflow running review-all · phases 0/0 · agents 0/0 · run-b"), std::string::npos);
}

TEST_F(WorkflowKeys, TheSuggestionPlansOnEnterAndStepsAsideOnEsc) {
  app->composer.insert_text("run a workflow over the tests");
  EXPECT_NE(frame().find(" workflow trigger Enter plans a workflow · Esc ignores once"), std::string::npos);
  press(Kind::Esc);
  EXPECT_EQ(app->recent_events.back(), "workflow trigger ignored");
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_EQ(frame().find(" workflow trigger Enter"), std::string::npos);
  // A changed text brings it back; Enter plans instead of sending a prompt.
  press(U'!');
  EXPECT_EQ(app->workflows.trigger_height(app->composer.text()), 1);
  kelvo_protocol::WorkflowsPlanResult planned{review_all_run("run-0123456789"), false};
  client->results["workflows/plan"] = kelvo_base::to_json(planned);
  press(Kind::Enter);
  EXPECT_EQ(client->params_of("workflows/plan"),
            R"({"threadId":"thread-main","prompt":"run a workflow over the tests!","arguments":{}})");
  EXPECT_EQ(count(client->methods(), "turn/start"), 0u);
  ASSERT_TRUE(app->workflows.pending_approval);
  const std::string shown = frame();
  EXPECT_NE(shown.find(" workflow approval "), std::string::npos);
  EXPECT_NE(shown.find("Approval approval-run-0123456789"), std::string::npos);
}

TEST_F(WorkflowKeys, SavingOverAnExistingScriptAsksFirst) {
  app->workflows.record_run(review_all_run("run-1"));
  client->errors["workflows/save"] = {
      -32603, "save workflow command /w/.kelvo/commands/review-all.js: File exists (os error 17)", std::nullopt};
  runtime.block_on(save_workflow(*app, "run-1"));
  EXPECT_EQ(client->params_of("workflows/save"),
            R"({"runId":"run-1","name":"review-all","scope":"workspace","overwrite":false})");
  ASSERT_TRUE(app->confirm_dialog);
  EXPECT_EQ(app->confirm_dialog->kind, ConfirmDialogState::Kind::OverwriteWorkflowScript);
  EXPECT_NE(frame().find("Replace the saved script?"), std::string::npos);

  // No keeps the saved script and sends nothing.
  const std::size_t before = client->sent.size();
  press(U'n');
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_EQ(client->sent.size(), before);

  // Yes sends the save again with overwrite.
  runtime.block_on(save_workflow(*app, "run-1"));
  client->errors.erase("workflows/save");
  kelvo_protocol::WorkflowsSaveResult saved;
  saved.script.name = "review-all";
  client->results["workflows/save"] = kelvo_base::to_json(saved);
  press(U'y');
  EXPECT_EQ(client->sent.back().method, "workflows/save");
  EXPECT_EQ(kelvo_base::to_json_string(*client->sent.back().params),
            R"({"runId":"run-1","name":"review-all","scope":"workspace","overwrite":true})");
  EXPECT_EQ(app->recent_events.back(), "workflow saved: run-1");

  // Any other failure, or one while another dialog is open, is recorded.
  client->errors["workflows/save"] = {-32603, "script body is missing", std::nullopt};
  runtime.block_on(save_workflow(*app, "run-1"));
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_EQ(app->recent_events.back(), "error: workflows/save failed: script body is missing");
  client->errors["workflows/save"] = {-32603, "already exists", std::nullopt};
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  runtime.block_on(save_workflow(*app, "run-1"));
  EXPECT_EQ(app->confirm_dialog->kind, ConfirmDialogState::Kind::Quit);
  EXPECT_EQ(app->recent_events.back(), "error: workflows/save failed: already exists");
}

}  // namespace
