// Swarm and ultra modes, the plan exit's keys, the main menu's plan row
// after a mode cycle, and the desktop panels of the popup and the plan exit.
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/state.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = kelvo_tui::app::pickers;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::app::TuiApp;
using kelvo_tui::testing::ScriptedClient;
using Kind = KeyCode::Kind;
using kelvo_api::policy_mode::PolicyMode;

using kelvo_tui::testing::press;

// Each test runs on its own fixture object, so scripted results, modes and dialogs never carry
// over from one test to the next. Members are destroyed in reverse order: the app goes first, then
// the client, the runtime and last the directory they worked on.
class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "project");
    client_ = kelvo_tui::testing::new_thread_client("thread-1", (scratch_.path() / "project").string());
    app_ = runtime_.block_on(TuiApp::start_in_project(
        client_, kelvo_tui::app::ProjectRoot(kelvo_tui::app::project_root::Local{scratch_.path() / "project"}), "",
        kelvo_tui::app::tui_startup::New{}, nullptr));
    // A method with no entry in results fails with "Method not found", as the ultra case below
    // shows, so the provider list gets a default answer here.
    client_->results["providers/list"] = kelvo_base::to_json(kelvo_protocol::ProvidersListResult{});
    // Starting the app may already have sent requests and recorded events. Both lists are emptied
    // so that the checks on them see only what the test itself caused.
    client_->sent.clear();
    app_->recent_events.clear();
  }
  // Blocks until the key's handler has finished, so a test can check the state on its next line.
  void key(kelvo_term::KeyEvent event) {
    runtime_.block_on(kelvo_tui::testing::answered(*app_, app_->handle_key_event(event)));
  }
  // Walks the whole timeline and overwrites the result at each System or Notice item, so the last
  // of them wins even when items of other kinds follow. With none, the result is empty.
  std::string last_notice() const {
    std::string out;
    for (const auto& item : app_->timeline.items()) {
      if (std::holds_alternative<kelvo_tui::app::timeline::System>(item.value) ||
          std::holds_alternative<kelvo_tui::app::timeline::Notice>(item.value)) {
        out = item.text();
      }
    }
    return out;
  }

  kelvo_base::testing::TempDir scratch_;
  kelvo_base::Runtime runtime_;
  std::shared_ptr<ScriptedClient> client_;
  std::unique_ptr<TuiApp> app_;
};

TEST_F(Modes, SwarmAndUltraTakeTheServersWord) {
  // The mode is off from the start, so asking for off sends no request and only leaves a notice.
  runtime_.block_on(app_->set_swarm_mode(false));
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_EQ(last_notice(), "Agent-swarm mode is already off.");

  // The server keeps it off although on was asked.
  client_->results["thread/set_agent_swarm_mode"] = Json({{"enabled", false}});
  runtime_.block_on(app_->set_swarm_mode(true));
  EXPECT_EQ(client_->params_of("thread/set_agent_swarm_mode"),
            R"({"enabled":true,"trigger":"manual","threadId":"thread-1"})");
  // The request said true and the reply said false: the flag, the notice and the recorded command
  // all follow the reply.
  EXPECT_FALSE(app_->agent_swarm_mode);
  EXPECT_EQ(last_notice(), "Agent-swarm mode off.");
  EXPECT_EQ(app_->recent_events.back(), "slash command: /agent-swarm off");

  // No reply is scripted for this method yet, so the request fails, the flag stays off and the
  // error is recorded. The same call succeeds below once a reply exists.
  runtime_.block_on(app_->set_ultra_mode(true));
  EXPECT_FALSE(app_->ultra_mode);
  EXPECT_EQ(app_->recent_events.back(), "error: thread/set_ultra_mode failed: Method not found");
  client_->results["thread/set_ultra_mode"] = Json({{"enabled", true}});
  runtime_.block_on(app_->set_ultra_mode(true));
  EXPECT_TRUE(app_->ultra_mode);
  EXPECT_EQ(app_->recent_events.back(), "slash command: /ultra on");
}

// Turning the swarm on under a mode that asks for every approval offers to
// switch first; declining keeps the mode and says what that means.
TEST_F(Modes, SwarmUnderAnApprovingModeAsksToSwitch) {
  using Confirm = kelvo_tui::app::ConfirmDialogState;
  using kelvo_tui::app::frame::dialog_copy;
  client_->results["thread/set_mode"] = Json({{"mode", "accept_all"}});
  // Sets the flag back to off by hand first, so that each call is a real change to on; asking for
  // the state already held can end without a request, as the off case above does.
  const auto turn_on = [&] {
    app_->agent_swarm_mode = false;
    client_->results["thread/set_agent_swarm_mode"] = Json({{"enabled", true}});
    runtime_.block_on(app_->set_swarm_mode(true));
  };

  turn_on();
  // ASSERT rather than EXPECT, since the next lines dereference the dialog and must not run
  // without one.
  ASSERT_TRUE(app_->confirm_dialog);
  ASSERT_EQ(app_->confirm_dialog->kind, Confirm::Kind::AgentSwarmPolicy);
  const auto copy = dialog_copy(*app_->confirm_dialog);
  EXPECT_EQ(copy.title, "Agent-swarm policy");
  EXPECT_EQ(copy.context, "agent-swarm mode");
  EXPECT_EQ(copy.heading, "Switch to Accept All for the swarm?");
  // rfind with position 0 can match only at the very start, so this tests for a prefix; the body
  // is printed on failure.
  EXPECT_EQ(copy.body.rfind("Approve mode approves every side-effecting tool call individually", 0), 0u) << copy.body;
  EXPECT_NE(copy.body.find("or keep Approve and approve children yourself."), std::string::npos) << copy.body;
  EXPECT_EQ(copy.confirm_label, "Switch to Accept All");
  // The key guard of tool approvals does not hold here: n answers at once.
  key(press(U'n'));
  EXPECT_FALSE(app_->confirm_dialog);
  EXPECT_EQ(client_->params_of("thread/set_mode"), "<not sent>");
  EXPECT_EQ(last_notice(),
            "Keeping default policy mode. Swarm children will each wait for tool approval; use shift+tab to switch "
            "modes if that blocks the fan-out.");

  // Plan asks too; Enter with nothing chosen switches.
  app_->policy_mode = PolicyMode::Plan;
  turn_on();
  ASSERT_TRUE(app_->confirm_dialog);
  EXPECT_EQ(dialog_copy(*app_->confirm_dialog).body.rfind("Plan mode approves", 0), 0u);
  key(press(Kind::Enter));
  EXPECT_FALSE(app_->confirm_dialog);
  EXPECT_EQ(client_->params_of("thread/set_mode"),
            R"({"threadId":"thread-1","mode":"accept_all","reason":"agent-swarm entry"})");
  EXPECT_EQ(app_->policy_mode, PolicyMode::AcceptAll);

  // Nothing to ask under accept_all or bypass, nor over another dialog.
  client_->sent.clear();
  // The policy mode is still accept_all here, left by the Enter answer above.
  turn_on();
  EXPECT_FALSE(app_->confirm_dialog);
  app_->policy_mode = PolicyMode::Bypass;
  turn_on();
  EXPECT_FALSE(app_->confirm_dialog);
  app_->policy_mode = PolicyMode::Default;
  // Default mode would normally ask, but a Quit dialog is already open. It must stay in place, and
  // the swarm still turns on without the question.
  app_->confirm_dialog = Confirm::confirmation(Confirm::Kind::Quit);
  turn_on();
  EXPECT_EQ(app_->confirm_dialog->kind, Confirm::Kind::Quit);
  EXPECT_TRUE(app_->agent_swarm_mode);
}

// The answer to a tool approval: a failed request keeps the dialog to answer
// again; one the server no longer holds is reported and closes it.
TEST_F(Modes, ToolApprovalAnswers) {
  using Confirm = kelvo_tui::app::ConfirmDialogState;
  // An empty result means that no reply is scripted, so the request fails. A null last_event means
  // that no error may be the latest event.
  struct Case {
    const char* name;
    std::optional<Json> result;
    bool dialog_stays;
    const char* last_event;
  };
  // The "not pending" message names the approval by the first eight characters of its id:
  // 0123456789ab... becomes 01234567.
  const Case cases[] = {
      {"failure", std::nullopt, true, "error: thread/resolve_approval failed: Method not found"},
      {"no field", Json::object(), true, "error: thread/resolve_approval failed: missing field `resolved`"},
      {"not pending", Json({{"resolved", false}}), false, "error: approval not pending: 01234567"},
      {"resolved", Json({{"resolved", true}}), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one client, so the reply of the row before must go, or a row without a result
    // would be answered by it.
    client_->results.erase("thread/resolve_approval");
    if (c.result) client_->results["thread/resolve_approval"] = *c.result;
    app_->recent_events.clear();
    app_->open_tool_approval(Confirm{"t1", "0123456789abcdef0123456789abcdef0123", "shell", std::nullopt});
    // Moves the opening time back one second on the app's own clock, so that the guard against
    // keys typed just as the dialog appears has run out and y counts as an answer.
    app_->confirm_dialog->opened_at = app_->clock->now() - std::chrono::seconds(1);
    key(press(Kind::Left));
    key(press(U'y'));
    EXPECT_EQ(client_->params_of("thread/resolve_approval"),
              R"({"approvalId":"0123456789abcdef0123456789abcdef0123","approved":true})");
    EXPECT_EQ(static_cast<bool>(app_->confirm_dialog), c.dialog_stays);
    if (c.dialog_stays) {
      EXPECT_EQ(app_->confirm_dialog->selection, 0u);
    }
    if (c.last_event) {
      ASSERT_FALSE(app_->recent_events.empty());
      EXPECT_EQ(app_->recent_events.back(), c.last_event);
    } else {
      // Success need not record anything: an empty list passes, and so does a last event that does
      // not begin with "error:".
      EXPECT_TRUE(app_->recent_events.empty() || app_->recent_events.back().rfind("error:", 0) != 0);
    }
    // A failed request leaves its dialog open; it is removed so that the next row starts without
    // one.
    app_->confirm_dialog.reset();
  }
}

TEST_F(Modes, PlanExitKeysOnlyOverAnEmptyComposer) {
  kelvo_protocol::PendingPlanExitDescriptor pending;
  pending.request_id = "req-123456789";
  pending.plan_summary = "Do it";
  app_->plan_exit = pending;
  // The request checked below carries no mode, so the accept_all the app ends in comes from this
  // reply.
  client_->results["thread/exit_plan"] = Json({{"resolved", true}, {"mode", "accept_all"}});

  // A draft takes y as a letter.
  app_->composer.insert_text("laz");
  key(press(U'y'));
  EXPECT_EQ(app_->composer.text(), "lazy");
  EXPECT_EQ(client_->params_of("thread/exit_plan"), "<not sent>");
  // The panel is offered even while a draft keeps the y key from answering.
  ASSERT_TRUE(app_->plan_exit_native_panel());
  const auto panel = *app_->plan_exit_native_panel();
  EXPECT_EQ(panel.title, "Exit plan mode");
  EXPECT_EQ(panel.body, "Do it");
  EXPECT_EQ(panel.request_id, "req-123456789");
  ASSERT_EQ(panel.keys.size(), 2u);
  EXPECT_EQ(panel.keys[0].label, "Approve");

  // With the draft replaced by an empty composer, the same key now approves the plan.
  app_->composer = kelvo_term::TextArea();
  key(press(U'y'));
  EXPECT_EQ(client_->params_of("thread/exit_plan"), R"({"requestId":"req-123456789","approved":true})");
  EXPECT_FALSE(app_->plan_exit);
  EXPECT_EQ(app_->policy_mode, PolicyMode::AcceptAll);
}

TEST_F(Modes, ModeCycleRefreshesTheMainMenusPlanRow) {
  client_->results["thread/set_mode"] = Json({{"mode", "plan"}});
  key(press(U'p', kelvo_term::kControl));
  ASSERT_TRUE(app_->provider_menu_open);
  EXPECT_EQ(pk::label(app_->provider_menu_items[1]), "Plan mode: off");
  // The menu stays open during the cycle, and its label is read from the stored items, so those
  // items must be updated and not just the mode. Both checks expect the plan row at index 1.
  runtime_.block_on(kelvo_tui::testing::answered(*app_, app_->cycle_policy_mode()));
  EXPECT_EQ(app_->policy_mode, PolicyMode::Plan);
  EXPECT_EQ(pk::label(app_->provider_menu_items[1]), "Plan mode: on");
}

TEST_F(Modes, ProviderPanelHidesTheKey) {
  EXPECT_FALSE(app_->provider_popup_native_panel());
  key(press(U'p', kelvo_term::kControl));
  auto panel = app_->provider_popup_native_panel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->title, "Menu (Enter select, Esc close)");
  // Pins the number of rows in the unfiltered main menu; adding or removing an entry changes it.
  EXPECT_EQ(panel->options.size(), 12u);
  EXPECT_EQ(panel->input, std::make_pair(std::string("Filter settings"), std::string()));

  pk::ProviderChoice choice;
  choice.id = "deepseek";
  choice.name = "DeepSeek";
  app_->open_provider_api_key_prompt(choice);
  for (char c : std::string(40, 'k')) key(press(static_cast<char32_t>(c)));
  // The panel is fetched again after every change, because the earlier value does not follow the
  // app.
  panel = app_->provider_popup_native_panel();
  ASSERT_TRUE(panel);
  std::string dots;
  // One bullet for each typed character: 40 keys give 40 bullets, so the panel shows the key's
  // length but none of its letters.
  for (int i = 0; i < 40; ++i) dots += "\u2022";
  EXPECT_EQ(panel->input, std::make_pair(std::string("API key"), dots));

  // A filter that matches nothing: no options, the first index.
  app_->open_main_provider_menu();
  for (char c : std::string("zzzz")) key(press(static_cast<char32_t>(c)));
  panel = app_->provider_popup_native_panel();
  EXPECT_TRUE(panel->options.empty());
  // The index is 0 even with no options, so a reader of the panel has to check for an empty list
  // before using it.
  EXPECT_EQ(panel->selected, 0u);
}

}  // namespace
