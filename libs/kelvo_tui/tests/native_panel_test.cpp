// The desktop's option panel: which open dialog or view it describes (a
// fixed precedence), the question and confirmation panels' fields, and the
// desktop's clicks, which act only on the panel shown now and then answer
// as the terminal's keys would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <variant>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/native_commands.hpp"
#include "kelvo_tui/app/panel_commands.hpp"
#include "kelvo_tui/app/frame/dialogs.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/clock.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"
#include "scripted_client.hpp"

namespace kelvo_tui_native_panel_test {
namespace {

using kelvo_tui::app::ConfirmDialogState;
using kelvo_tui::app::NativePanel;
using kelvo_tui::app::NativePanelOption;
using kelvo_tui::app::TuiApp;
using kelvo_tui::app::UserInputDialogState;
using kelvo_tui::testing::ScriptedClient;
namespace native_input = kelvo_tui::app::native_input;

constexpr const char* kQuestions = R"([
  {"id":"target","header":"Deploy","question":"Where to?","options":[{"label":"Staging","description":"safe"},{"label":"Production"}]},
  {"id":"when","header":"Timing","question":"When?","options":[{"label":"Now"},{"label":"Tonight"}]},
  {"id":"note","header":"","question":"Anything else?","textInput":{"placeholder":"","prefill":"hi","multiline":true}}])";

struct PanelApp : ::testing::Test {
  std::shared_ptr<ScriptedClient> client = kelvo_tui::testing::new_thread_client("thread-1", "");
  std::unique_ptr<TuiApp> app;
  kelvo_tui::FakeClock clock;
  kelvo_base::Runtime runtime;
  kelvo_tui::app::NativeSurface::Ends ends = kelvo_tui::app::NativeSurface::create();

  void SetUp() override {
    client->results["thread/resolve_user_input"] = kelvo_base::parse_json(R"({"resolved":true})");
    client->results["thread/resolve_approval"] = kelvo_base::parse_json(R"({"resolved":true})");
    client->results["thread/exit_plan"] = kelvo_base::parse_json(R"({"resolved":true,"mode":"default"})");
    app = runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), "",
                                                    kelvo_tui::app::tui_startup::New{}, nullptr));
    app->clock = &clock;
    kelvo_tui::app::present_on_desktop(*app, ends.surface);
    client->sent.clear();
  }
  void ask(const char* questions = kQuestions) {
    app->user_input_dialog = UserInputDialogState::from_event("req", "turn-1", kelvo_base::parse_json(questions));
    ASSERT_TRUE(app->user_input_dialog);
    app->sync_active_turn_wait(clock.now());
  }
  // A write_file approval (queued behind the one shown, if any).
  void approval(const char* id = "ap-1") {
    ConfirmDialogState dialog;
    dialog.turn_id = "turn-1";
    dialog.approval_id = id;
    dialog.tool_name = "write_file";
    app->open_tool_approval(dialog);
  }
  bool send(kelvo_tui::app::NativeInput input) {
    return runtime
        .block_on(kelvo_tui::testing::answered(*app, kelvo_tui::app::handle_native_command(*app, std::move(input))))
        .ended;
  }
  std::string title() const {
    const auto panel = app->native_panel();
    return panel ? panel->title : "<none>";
  }
};

// Each view opened over the ones below it in the key precedence takes the
// panel: the panel shown is the layer the keys go to, so that a window
// answering it never reaches a dialog hidden behind (an approval behind the
// Claude Code menu used to take the Escape meant for the menu).
TEST_F(PanelApp, TheLayerTakingTheKeysGivesThePanel) {
  EXPECT_EQ(title(), "<none>");
  kelvo_protocol::PendingPlanExitDescriptor exit;
  exit.request_id = "plan-1";
  exit.plan_summary = "Ship it";
  app->plan_exit = exit;
  EXPECT_EQ(title(), "Exit plan mode");
  app->provider_menu_open = true;
  EXPECT_EQ(title(), app->provider_popup_native_panel()->title);
  app->shortcuts_open = true;
  EXPECT_EQ(title(), "Keyboard shortcuts");
  app->agent_activity.visible = true;
  EXPECT_EQ(title(), "Agent activity");
  app->plugin_browser.emplace();
  EXPECT_EQ(title(), "Plugins");
  app->chrome_panel.emplace();
  EXPECT_EQ(title(), "Chrome");
  app->claude_code_menu.emplace();
  EXPECT_EQ(title().rfind("Claude Code \u00b7 ", 0), 0u) << title();
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  EXPECT_EQ(title(), "Close this thread?");
  ask();
  EXPECT_EQ(title(), "Deploy");
  kelvo_tui::app::timeline::ToolDetail detail;
  detail.title = "Read notes.txt";
  app->tool_detail.emplace(detail, 1.0F, false);
  EXPECT_EQ(title(), "Read notes.txt");

  // A question request run past its questions shows nothing, even with a
  // dialog behind it.
  app->tool_detail.reset();
  app->user_input_dialog->current = app->user_input_dialog->questions.size();
  EXPECT_EQ(title(), "<none>");
}

// The published view carries the panel; a dialog over the open palette
// leaves the palette out.
TEST_F(PanelApp, TheViewStateCarriesThePanelAndHidesAPaletteUnderADialog) {
  app->palette_open = true;
  auto state = kelvo_tui::app::native_view_state(*app, ends.surface);
  EXPECT_TRUE(state.palette);
  EXPECT_FALSE(state.panel);
  approval();
  state = kelvo_tui::app::native_view_state(*app, ends.surface);
  EXPECT_FALSE(state.palette);
  ASSERT_TRUE(state.panel);
  EXPECT_EQ(state.panel->title, "Run `write_file`?");
  EXPECT_EQ(state.status, "Awaiting approval");
}

TEST_F(PanelApp, PlanExitOffersItsKeysAsOptions) {
  kelvo_protocol::PendingPlanExitDescriptor exit;
  exit.request_id = "plan-1";
  exit.plan_summary = "Ship it";
  app->plan_exit = exit;
  const auto panel = app->native_panel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->body, "Ship it");
  EXPECT_EQ(panel->request_id, "plan-1");
  EXPECT_FALSE(panel->selected);
  EXPECT_TRUE(panel->keys.empty());
  EXPECT_EQ(panel->options, (std::vector<NativePanelOption>{{"Approve", true, "y"}, {"Decline", true, "n"}}));
}

TEST_F(PanelApp, QuestionPanelsCarryTheStepTheRequestAndTheAnswerField) {
  ask();
  auto panel = app->native_panel();
  ASSERT_TRUE(panel);
  // An option's description goes with the option, not into the body.
  EXPECT_EQ(panel->body, "Where to?");
  EXPECT_EQ(panel->options,
            (std::vector<NativePanelOption>{{"Staging", true, std::nullopt, "safe"}, {"Production", true}}));
  EXPECT_EQ(panel->selected, 0u);
  EXPECT_EQ(panel->progress, std::make_pair(std::size_t{1}, std::size_t{3}));
  EXPECT_EQ(panel->request_id, "req:target");
  EXPECT_FALSE(panel->input);
  EXPECT_FALSE(panel->confirmation);

  app->user_input_dialog->visit(1);
  EXPECT_EQ(app->native_panel()->progress, std::make_pair(std::size_t{2}, std::size_t{3}));
  EXPECT_EQ(app->native_panel()->request_id, "req:when");

  // A multi-line text question without header or placeholder.
  app->user_input_dialog->visit(2);
  panel = app->native_panel();
  EXPECT_EQ(panel->title, "Question");
  EXPECT_EQ(panel->input, std::make_pair(std::string("Answer"), std::string("hi")));
  EXPECT_EQ(panel->options, (std::vector<NativePanelOption>{{"Submit answer", true, "F2"}}));

  ask(R"([{"id":"n","question":"Name?","textInput":{"placeholder":"Your name","prefill":"","multiline":false}}])");
  panel = app->native_panel();
  EXPECT_EQ(panel->input, std::make_pair(std::string("Your name"), std::string()));
  EXPECT_EQ(panel->options, (std::vector<NativePanelOption>{{"Submit answer", true, "Enter"}}));
}

TEST_F(PanelApp, ConfirmationPanelsHighlightByTheDialogsChoice) {
  approval();
  auto panel = app->native_panel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->title, "Run `write_file`?");
  EXPECT_EQ(panel->options, (std::vector<NativePanelOption>{{"Approve", true}, {"Deny", true}}));
  EXPECT_FALSE(panel->selected);  // nothing chosen yet
  EXPECT_EQ(panel->request_id, "ap-1");
  EXPECT_TRUE(panel->confirmation);
  app->confirm_dialog->selection = 0;
  EXPECT_EQ(app->native_panel()->selected, 0u);

  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Interrupt);
  panel = app->native_panel();
  EXPECT_EQ(panel->options[1].label, "Cancel");
  EXPECT_EQ(panel->selected, 1u);
  EXPECT_FALSE(panel->request_id);
}

// The window's own keys over a confirmation arrive as named choices: one
// typed as the approval opened is the composer's and changes nothing, then
// a choice moves the highlight, an answer resolves it, and Back declines.
TEST_F(PanelApp, TheDesktopsConfirmationChoicesWaitOutTheKeyGuardThenAnswer) {
  approval();
  EXPECT_FALSE(send(native_input::ChooseConfirmation{0, true}));
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  EXPECT_FALSE(app->native_panel()->selected);
  clock.advance(std::chrono::milliseconds(300));
  send(native_input::ChooseConfirmation{1, false});
  EXPECT_EQ(app->native_panel()->selected, 1u);
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  send(native_input::ChooseConfirmation{0, true});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":true})");
  EXPECT_FALSE(app->confirm_dialog);

  client->sent.clear();
  approval();
  clock.advance(std::chrono::milliseconds(300));
  send(native_input::PanelBack{});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":false})");
  EXPECT_FALSE(app->confirm_dialog);

  // A confirmed quit ends the session, as its key did.
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  EXPECT_TRUE(send(native_input::ChooseConfirmation{0, true}));
}

// A named choice answers only the confirmation it names: one made on the
// view of an approval already answered never answers the approval queued
// behind it, however late it comes, and the key guard still holds.
TEST_F(PanelApp, NamedConfirmationChoicesAnswerOnlyTheConfirmationTheyName) {
  using Named = native_input::ChooseNamedConfirmation;
  const std::string run = "Run `write_file`?";
  approval();
  approval("ap-2");
  send(Named{run, "ap-1", 0, true});  // inside the guard: the composer's
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  clock.advance(std::chrono::milliseconds(300));
  send(Named{run, "ap-2", 0, true});  // not the one shown
  send(Named{"Run `shell`?", "ap-1", 0, true});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  send(Named{run, "ap-1", 0, false});
  EXPECT_EQ(app->native_panel()->selected, 0u);
  send(Named{run, "ap-1", 0, true});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":true})");
  ASSERT_EQ(app->native_panel()->request_id, "ap-2");

  // Past the guard, a late answer for the first moves and answers nothing.
  client->sent.clear();
  clock.advance(std::chrono::seconds(2));
  send(Named{run, "ap-1", 1, true});
  send(Named{run, "ap-1", 0, false});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  EXPECT_FALSE(app->native_panel()->selected);
  send(Named{run, "ap-2", 1, true});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-2","approved":false})");

  // The other confirmations are named by their title (they have no request).
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  const std::string quit = app->native_panel()->title;
  EXPECT_FALSE(send(Named{run, "ap-2", 0, true}));
  EXPECT_FALSE(send(Named{quit, "ap-2", 0, true}));
  EXPECT_TRUE(app->confirm_dialog);
  EXPECT_TRUE(send(Named{quit, std::nullopt, 0, true}));
}

// A character key names the panel it is a shortcut of: an approval's y
// and n answer only the approval named, past its key guard (inside it the
// key is the composer's, as in the terminal); a keyed option does what it
// stands for; a question takes its digits; a key a panel does not take
// never reaches the draft behind it.
TEST_F(PanelApp, ShortcutKeysActOnlyOnThePanelTheyName) {
  const auto key = [](char32_t ch, std::uint8_t modifiers = kelvo_term::kNone) {
    return kelvo_term::KeyEvent{kelvo_term::KeyCode::character(ch), modifiers};
  };
  const std::string run = "Run `write_file`?";
  approval();
  approval("ap-2");
  send(native_input::PanelKey{run, "ap-1", key(U'y')});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  EXPECT_EQ(app->composer.text(), "y");
  clock.advance(std::chrono::milliseconds(300));
  send(native_input::PanelKey{run, "ap-2", key(U'y')});
  send(native_input::PanelKey{"Run `shell`?", "ap-1", key(U'y')});
  send(native_input::PanelKey{run, "ap-1", key(U'y', kelvo_term::kControl)});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  send(native_input::PanelKey{run, "ap-1", key(U'y')});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":true})");
  ASSERT_EQ(app->native_panel()->request_id, "ap-2");
  client->sent.clear();
  clock.advance(std::chrono::seconds(2));
  send(native_input::PanelKey{run, "ap-1", key(U'y')});  // late: made on the first's view
  send(native_input::PanelKey{run, "ap-1", key(U'n')});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  send(native_input::PanelKey{run, "ap-2", key(U'N', kelvo_term::kShift)});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-2","approved":false})");
  EXPECT_FALSE(app->confirm_dialog);

  ask();
  clock.advance(std::chrono::milliseconds(300));
  send(native_input::PanelKey{"Timing", "req:target", key(U'2')});
  EXPECT_EQ(app->native_panel()->selected, 0u);
  send(native_input::PanelKey{"Deploy", "req:target", key(U'2')});
  EXPECT_EQ(app->native_panel()->selected, 1u);
  app->user_input_dialog.reset();

  // The plan exit's keys fall through to the composer in the terminal: its
  // keyed options answer, and no other key types into the draft.
  kelvo_protocol::PendingPlanExitDescriptor exit;
  exit.request_id = "plan-1";
  app->plan_exit = exit;
  app->composer.insert_text(" and half a thought");
  const std::string draft = app->composer.text();
  send(native_input::PanelKey{"Exit plan mode", "plan-1", key(U'x')});
  send(native_input::PanelKey{"Exit plan mode", "plan-0", key(U'y')});
  EXPECT_TRUE(app->plan_exit);
  EXPECT_EQ(app->composer.text(), draft);
  send(native_input::PanelKey{"Exit plan mode", "plan-1", key(U'y')});
  EXPECT_EQ(client->params_of("thread/exit_plan"), R"({"requestId":"plan-1","approved":true})");
  EXPECT_EQ(app->composer.text(), draft);
}

// A selected draft replaced in the window empties the composer only while
// it still holds that draft: what was typed since stays.
TEST_F(PanelApp, ClearingADraftTakesOnlyTheDraftTheWindowShowed) {
  app->composer.insert_text("first line\nsecond");
  runtime.block_on(kelvo_tui::app::handle_native_command(*app, native_input::ClearDraft{"first line"}));
  EXPECT_EQ(app->composer.text(), "first line\nsecond");
  runtime.block_on(kelvo_tui::app::handle_native_command(*app, native_input::ClearDraft{"first line\nsecond"}));
  EXPECT_TRUE(app->composer.is_empty());
}

// A click answers the approval at once (it is no stray key), but only when
// it names the panel shown.
TEST_F(PanelApp, AnApprovalClickActsOnlyOnThePanelItNames) {
  approval();
  const native_input::PanelOption stale[] = {
      {"Run `write_file`?", "Approve", "ap-0", 0},         // an older request
      {"Run `write_file`?", "Approve", std::nullopt, 0},  // no request
      {"Run `shell`?", "Approve", "ap-1", 0},              // another title
      {"Run `write_file`?", "Deny", "ap-1", 0},            // a label the index does not bear
      {"Run `write_file`?", "Approve", "ap-1", 5},         // past the options
  };
  for (const auto& click : stale) EXPECT_FALSE(send(click));
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  send(native_input::PanelOption{"Run `write_file`?", "Approve", "ap-1", 0});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":true})");
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_FALSE(app->native_panel());
}

// An approval arriving over the Claude Code menu is the panel shown, and
// the click on it answers it; the menu comes back after.
TEST_F(PanelApp, AnApprovalOverTheClaudeCodeMenuIsThePanelShownAndAnswered) {
  app->claude_code_menu.emplace();
  approval();
  EXPECT_EQ(title(), "Run `write_file`?");
  send(native_input::PanelOption{"Run `write_file`?", "Approve", "ap-1", 0});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":true})");
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_EQ(title().rfind("Claude Code \u00b7 ", 0), 0u) << title();
}

TEST_F(PanelApp, QuestionClicksAnswerStepBackAndSkip) {
  ask();
  send(native_input::QuestionStep{"req:other", true});
  EXPECT_EQ(app->user_input_dialog->current, 0u);
  send(native_input::PanelOption{"Deploy", "Production", "req:target", 1});
  ASSERT_TRUE(app->user_input_dialog);
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  send(native_input::QuestionStep{"req:when", false});
  EXPECT_EQ(app->user_input_dialog->current, 0u);
  send(native_input::PanelOption{"Deploy", "Production", "req:target", 1});
  ASSERT_TRUE(app->user_input_dialog);
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  send(native_input::QuestionStep{"req:when", true});
  EXPECT_EQ(client->params_of("thread/resolve_user_input"),
            R"({"requestId":"req","answers":{"target":"Production"}})");
}

// Escape, Return and the arrows from the window name the panel: each acts
// as the panel's key while that panel is shown with the keys, and one made
// on a panel the session has moved past (a question answered, a detail
// closed, a palette opened over it) changes nothing.
// A Return sent behind keys the window's view had not shown yet takes the
// session's selection, still only on the panel or confirmation it names;
// an approval with nothing chosen waits, as for a key.
TEST_F(PanelApp, AReturnBehindTheViewTakesTheSessionsSelectionOfThePanelNamed) {
  using Direction = native_input::PanelDirection;
  ask();
  clock.advance(std::chrono::milliseconds(300));
  const std::optional<std::string> target = "req:target";
  send(native_input::MovePanelSelection{"Deploy", target, Direction::Down});
  send(native_input::AcceptPanelSelection{"Deploy", "req:other"});
  send(native_input::AcceptPanelSelection{"Timing", target});
  EXPECT_EQ(app->user_input_dialog->current, 0u);
  send(native_input::AcceptPanelSelection{"Deploy", target});
  ASSERT_EQ(app->user_input_dialog->current, 1u);
  const std::string answers = kelvo_base::to_json_string(kelvo_base::Json(app->user_input_dialog->answers));
  EXPECT_NE(answers.find("Production"), std::string::npos) << answers;

  app->user_input_dialog.reset();
  approval();
  clock.advance(std::chrono::milliseconds(300));
  using Named = native_input::ChooseNamedConfirmation;
  const std::string run = "Run `write_file`?";
  send(Named{run, "ap-1", std::nullopt, true});  // nothing chosen yet: it waits
  EXPECT_TRUE(app->confirm_dialog);
  send(Named{run, "ap-1", 1, false});
  send(Named{run, "ap-2", std::nullopt, true});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>");
  send(Named{run, "ap-1", std::nullopt, true});
  EXPECT_EQ(client->params_of("thread/resolve_approval"), R"({"approvalId":"ap-1","approved":false})");
}

TEST_F(PanelApp, PanelKeyCommandsActOnlyOnThePanelTheyName) {
  using Direction = native_input::PanelDirection;
  ask();
  clock.advance(std::chrono::milliseconds(300));
  const std::optional<std::string> target = "req:target", when = "req:when";
  send(native_input::MovePanelSelection{"Deploy", target, Direction::Down});
  EXPECT_EQ(app->native_panel()->selected, 1u);
  send(native_input::MovePanelSelection{"Deploy", "req:other", Direction::Up});
  send(native_input::MovePanelSelection{"Timing", target, Direction::Up});
  EXPECT_EQ(app->native_panel()->selected, 1u);
  // Return names the option the window showed selected.
  send(native_input::AcceptPanelOption{"Deploy", target, 0, "Staging"});
  send(native_input::AcceptPanelOption{"Deploy", target, 1, "Staging"});
  EXPECT_EQ(app->user_input_dialog->current, 0u);
  send(native_input::AcceptPanelOption{"Deploy", target, 1, "Production"});
  ASSERT_EQ(app->user_input_dialog->current, 1u);
  // Late keys for the answered question reach neither the next one nor back.
  send(native_input::AcceptPanelOption{"Deploy", target, 1, "Production"});
  send(native_input::ClosePanel{"Deploy", target});
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  EXPECT_EQ(client->params_of("thread/resolve_user_input"), "<not sent>");

  // A tool detail in front closes by its name, and the question behind it
  // keeps its place (the unnamed close used to step it back).
  kelvo_tui::app::timeline::ToolDetail detail;
  detail.title = "Read notes.txt";
  app->tool_detail.emplace(detail, 1.0F, false);
  send(native_input::ClosePanel{"Timing", when});
  EXPECT_TRUE(app->tool_detail);
  send(native_input::ClosePanel{"Read notes.txt", std::nullopt});
  EXPECT_FALSE(app->tool_detail);
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  app->tool_detail.emplace(detail, 1.0F, false);
  send(native_input::PanelBack{});
  EXPECT_FALSE(app->tool_detail);
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  send(native_input::ClosePanel{"Read notes.txt", std::nullopt});  // late: the detail has gone
  EXPECT_EQ(app->user_input_dialog->current, 1u);
  send(native_input::ClosePanel{"Timing", when});
  EXPECT_EQ(app->user_input_dialog->current, 0u);

  // The palette open over a panel has the keys: a command naming the panel
  // under it changes nothing.
  app->user_input_dialog.reset();
  app->provider_menu_open = true;
  const std::string popup = title();
  app->palette_open = true;
  send(native_input::ClosePanel{popup, std::nullopt});
  send(native_input::MovePanelSelection{popup, std::nullopt, Direction::Down});
  send(native_input::AcceptPanelOption{popup, std::nullopt, std::nullopt, ""});
  EXPECT_TRUE(app->palette_open);
  EXPECT_TRUE(app->provider_menu_open);
  app->palette_open = false;
  send(native_input::ClosePanel{popup, std::nullopt});
  EXPECT_FALSE(app->provider_menu_open);
}

// A keyed option answers as its key would, also over a draft, where the
// terminal types the letter instead; the draft stays as it was.
TEST_F(PanelApp, AKeyedOptionAnswersAsItsKeyAlsoOverADraft) {
  kelvo_protocol::PendingPlanExitDescriptor exit;
  exit.request_id = "plan-1";
  app->plan_exit = exit;
  app->composer.insert_text("half a thought");
  send(native_input::PanelOption{"Exit plan mode", "Decline", "plan-1", 1});
  EXPECT_EQ(client->params_of("thread/exit_plan"), R"({"requestId":"plan-1","approved":false})");
  EXPECT_EQ(app->composer.text(), "half a thought");
  EXPECT_FALSE(app->plan_exit);

  // The tool detail view's key toggles it.
  kelvo_tui::app::timeline::ToolDetail detail;
  detail.title = "Read notes.txt";
  detail.output = "hello";
  app->tool_detail.emplace(detail, 1.0F, false);
  const auto panel = app->native_panel();
  ASSERT_TRUE(panel);
  ASSERT_EQ(panel->options.size(), 1u);
  send(native_input::PanelOption{"Read notes.txt", panel->options[0].label, std::nullopt, 0});
  EXPECT_TRUE(app->tool_detail->output_only);
}

// Every keyed option of the review panel presses its key: Space keeps or
// drops the selected finding, "a" keeps all.
TEST_F(PanelApp, ReviewPanelOptionsPressTheirKeys) {
  kelvo_api::review::ReviewOutput output;
  for (const char* title : {"first", "second"}) {
    kelvo_api::review::ReviewFinding finding;
    finding.title = title;
    finding.code_location.absolute_file_path = "/src/a.cpp";
    output.findings.push_back(finding);
  }
  app->review_panel = kelvo_tui::app::ReviewPanelState::make("rev", output);
  const auto option_index = [&](std::string_view label) {
    const auto panel = app->native_panel();
    for (std::size_t i = 0; i < panel->options.size(); ++i) {
      if (panel->options[i].label == label) return i;
    }
    ADD_FAILURE() << "no option " << label;
    return std::size_t{0};
  };
  const auto click = [&](std::string_view label) {
    send(native_input::PanelOption{"Review findings", std::string(label), std::nullopt, option_index(label)});
  };
  click("Keep or drop selected");
  EXPECT_EQ(app->review_panel->kept, (std::vector<bool>{false, true}));
  click("Keep all");
  EXPECT_EQ(app->review_panel->kept, (std::vector<bool>{true, true}));
}

// "/copy" on the desktop shows its panel, whose buttons move through the
// answer and its code blocks as the terminal's keys do.
TEST_F(PanelApp, CopyModeShowsItsPanelAndItsButtonsMoveTheSelection) {
  app->timeline.restore_assistant("run this:\n```sh\nls -la\n```\n", std::nullopt, std::nullopt);
  for (char c : std::string("/copy")) {
    runtime.block_on(app->handle_key_event(kelvo_tui::testing::ch(static_cast<char32_t>(c))));
  }
  runtime.block_on(app->handle_key_event(kelvo_tui::testing::code(kelvo_term::KeyCode::Kind::Enter)));
  ASSERT_TRUE(app->source_copy_active());
  auto panel = app->native_panel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->title, "Copy response");
  EXPECT_EQ(panel->body, "run this:\n```sh\nls -la\n```\n");
  ASSERT_EQ(panel->options.size(), 3u);
  EXPECT_EQ(panel->options[0], (NativePanelOption{"Previous", true, std::string("Up")}));
  EXPECT_EQ(panel->options[1], (NativePanelOption{"Next", true, std::string("Down")}));
  EXPECT_EQ(panel->options[2], (NativePanelOption{"Copy", true, std::string("Enter")}));
  const auto click = [&](const char* label, std::size_t index) {
    send(native_input::PanelOption{"Copy response", label, std::nullopt, index});
  };
  click("Next", 1);
  EXPECT_EQ(app->native_panel()->body, "ls -la\n");
  click("Previous", 0);
  EXPECT_EQ(app->native_panel()->body, "run this:\n```sh\nls -la\n```\n");
  // Esc leaves the mode and its panel.
  runtime.block_on(app->handle_key_event(kelvo_tui::testing::code(kelvo_term::KeyCode::Kind::Esc)));
  EXPECT_FALSE(app->source_copy_active());
  EXPECT_EQ(title(), "<none>");
}

// Tab, Shift+Tab, Home and End named for the copy panel move through the
// answer and its code block as those keys do there.
TEST_F(PanelApp, ThePanelsTabHomeAndEndArriveAsItsOwnKeys) {
  using Direction = native_input::PanelDirection;
  app->timeline.restore_assistant("run this:\n```sh\nls -la\n```\n", std::nullopt, std::nullopt);
  for (char c : std::string("/copy")) {
    runtime.block_on(app->handle_key_event(kelvo_tui::testing::ch(static_cast<char32_t>(c))));
  }
  runtime.block_on(app->handle_key_event(kelvo_tui::testing::code(kelvo_term::KeyCode::Kind::Enter)));
  ASSERT_TRUE(app->source_copy_active());
  const std::string answer = "run this:\n```sh\nls -la\n```\n", block = "ls -la\n";
  const auto move = [&](Direction direction) {
    send(native_input::MovePanelSelection{"Copy response", std::nullopt, direction});
    return app->native_panel()->body;
  };
  EXPECT_EQ(move(Direction::Next), block);
  EXPECT_EQ(move(Direction::Previous), answer);
  EXPECT_EQ(move(Direction::End), block);
  EXPECT_EQ(move(Direction::Home), answer);
}

// In a desktop tab the copy goes through the window's clipboard: the view
// asks for it under an id, a failure the window reports shows in the panel
// and keeps it open, a success closes it; an answer to another id is
// ignored.
TEST_F(PanelApp, ADesktopTabsCopyGoesThroughTheWindowAndItsFailureShows) {
  kelvo_tui::app::present_on_desktop(*app, ends.surface);
  app->timeline.restore_assistant("copy me", std::nullopt, std::nullopt);
  for (char c : std::string("/copy")) {
    runtime.block_on(app->handle_key_event(kelvo_tui::testing::ch(static_cast<char32_t>(c))));
  }
  runtime.block_on(app->handle_key_event(kelvo_tui::testing::code(kelvo_term::KeyCode::Kind::Enter)));
  ASSERT_TRUE(app->source_copy_active());
  const auto request = [&] { return kelvo_tui::app::native_view_state(*app, ends.surface).copy_request; };
  EXPECT_FALSE(request());
  send(native_input::PanelOption{"Copy response", "Copy", std::nullopt, 2});
  ASSERT_TRUE(request());
  EXPECT_EQ(request()->text, "copy me");
  EXPECT_EQ(app->native_panel()->subtitle, "Copying\u2026");
  const std::uint64_t first = request()->id;
  const auto answer = [&](std::uint64_t id, std::optional<std::string> error) {
    runtime.block_on(kelvo_tui::app::handle_native_command(*app, native_input::CopyFinished{id, std::move(error)}));
  };
  answer(first + 1, std::nullopt);  // not the copy asked for
  EXPECT_TRUE(request());
  answer(first, "the window has no clipboard");
  EXPECT_FALSE(request());
  ASSERT_TRUE(app->source_copy_active());
  EXPECT_EQ(app->native_panel()->subtitle, "Clipboard copy failed: the window has no clipboard");

  send(native_input::PanelOption{"Copy response", "Copy", std::nullopt, 2});
  ASSERT_TRUE(request());
  EXPECT_GT(request()->id, first);
  answer(request()->id, std::nullopt);
  EXPECT_FALSE(request());
  EXPECT_FALSE(app->source_copy_active());
}

// The window's approval card keeps a command's lines as lines, whole however
// many or long they are, and the folder after it.
TEST_F(PanelApp, AnApprovalCardShowsACommandsLinesAndAlwaysItsFolder) {
  struct Case {
    std::string command;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  std::string many;
  for (int i = 0; i < 80; ++i) many += "true\n";
  many += "touch /tmp/x";
  const std::string wide(300, 'a');
  const Case cases[] = {
      {"ls -la", {"Command:\n  ls -la\nIn: /work"}, {"more line"}},
      {"cd src\nmake", {"Command:\n  cd src\n  make\nIn: /work"}, {"more line"}},
      {many, {"Command:\n  true\n  true\n", "  true\n  touch /tmp/x\nIn: /work"}, {"more line"}},
      {wide, {"Command:\n  " + wide + "\nIn: /work"}, {"\u2026", "more bytes"}},
  };
  for (const Case& c : cases) {
    ConfirmDialogState dialog;
    dialog.turn_id = "turn-1";
    dialog.approval_id = "ap-1";
    dialog.tool_name = "exec_command";
    dialog.subject = kelvo_api::events::core_events::ApprovalSubject{};
    dialog.subject->command = c.command;
    dialog.subject->cwd = "/work";
    app->open_tool_approval(dialog);
    const auto panel = app->native_panel();
    ASSERT_TRUE(panel);
    for (const std::string& part : c.shown) EXPECT_NE(panel->body.find(part), std::string::npos) << panel->body;
    for (const std::string& part : c.absent) EXPECT_EQ(panel->body.find(part), std::string::npos) << panel->body;
    app->confirm_dialog.reset();
  }
}

// The card and the terminal's dialog say the same facts in the same order,
// made once: a reason that itself reads "In: …" keeps the command after it,
// and the card names the keys that choose, since an approval opens with
// nothing chosen.
TEST_F(PanelApp, AnApprovalCardSaysTheTerminalsFactsAndItsKeys) {
  ConfirmDialogState dialog;
  dialog.turn_id = "turn-1";
  dialog.approval_id = "ap-1";
  dialog.tool_name = "exec_command";
  dialog.reason = "Runs a build\nIn: the usual place";
  dialog.subject = kelvo_api::events::core_events::ApprovalSubject{};
  dialog.subject->requester = "reviewer";
  dialog.subject->command = "make";
  dialog.subject->cwd = "/work";
  dialog.subject->paths = {"a.txt"};
  app->open_tool_approval(dialog);
  const auto panel = app->native_panel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->body,
            "Runs a build\nIn: the usual place\nAsked by: reviewer\nCommand:\n  make\nIn: /work\nFile: a.txt");
  EXPECT_EQ(kelvo_tui::app::frame::dialog_copy(*app->confirm_dialog).body,
            "Runs a build\nIn: the usual place\nAsked by: reviewer\nCommand: make\nIn: /work\nFile: a.txt");
  EXPECT_EQ(panel->hint, "Left / Right select   Enter choose   Y/N");
}

// The user's own questions (quit, interrupt) are no approval: the tab does
// not show them as waiting for one.
TEST_F(PanelApp, AQuitOrInterruptQuestionIsNoApproval) {
  for (const auto kind : {ConfirmDialogState::Kind::Quit, ConfirmDialogState::Kind::Interrupt}) {
    app->confirm_dialog = ConfirmDialogState::confirmation(kind);
    const auto state = kelvo_tui::app::native_view_state(*app, ends.surface);
    EXPECT_EQ(state.attention, kelvo_tui::app::NativeAttention::Nothing);
    EXPECT_NE(state.status, "Awaiting approval");
  }
  approval();
  EXPECT_EQ(kelvo_tui::app::native_view_state(*app, ends.surface).attention, kelvo_tui::app::NativeAttention::Approval);
}

// While the turn's first request waits for an MCP server, the tab's status
// says which; the end of the wait, or a wait of another turn, leaves it as it
// was.
TEST_F(PanelApp, TheStatusNamesTheServerTheTurnsFirstRequestWaitsFor) {
  using kelvo_api::events::EventKind;
  const auto told = [&](std::string turn, std::vector<std::string> waiting) {
    kelvo_api::events::core_events::ExtensionEventEmitted emitted;
    emitted.extension_id = std::string(kelvo_api::tools::kStartupWaitExtension);
    emitted.event_kind = std::string(kelvo_api::tools::kStartupWaitEvent);
    emitted.payload = kelvo_api::tools::startup_wait_payload({app->thread_id, std::move(turn), std::move(waiting)});
    auto event = kelvo_api::events::make_event<EventKind::ExtensionEventEmitted>(std::move(emitted));
    kelvo_tui::app::handle_server_event_now(*app, event, clock.now());
    return kelvo_tui::app::native_view_state(*app, ends.surface).status;
  };
  app->active_turn_id = "turn-1";
  const std::string thinking = kelvo_tui::app::native_view_state(*app, ends.surface).status;
  const std::string waiting = "waiting for MCP server slow to start (up to 2 s)";
  EXPECT_EQ(told("turn-0", {waiting}), thinking) << "another turn's wait";
  EXPECT_EQ(told("turn-1", {waiting}), waiting);
  EXPECT_EQ(told("turn-1", {waiting, "waiting for MCP server b to start (up to 10 s)"}),
            waiting + "; waiting for MCP server b to start (up to 10 s)");
  EXPECT_EQ(told("turn-1", {}), thinking);
}

// Enter during a turn: the desktop queues the prompt as the next turn, the
// terminal steers the running one; a slash command still runs.
TEST_F(PanelApp, EnterDuringATurnQueuesOnTheDesktopAndSteersInTheTerminal) {
  const auto enter = [&](kelvo_tui::app::NativeSurface* native) {
    app->features = native ? kelvo_tui::app::SurfaceFeatures::desktop() : kelvo_tui::app::SurfaceFeatures::terminal();
    runtime.block_on(app->handle_key_event(kelvo_tui::testing::code(kelvo_term::KeyCode::Kind::Enter)));
  };
  app->active_turn_id = "turn-1";
  app->composer.insert_text("then add tests");
  enter(&ends.surface);
  ASSERT_EQ(app->prompt_queue.prompts.size(), 1u);
  EXPECT_EQ(app->prompt_queue.prompts[0].display, "then add tests");
  EXPECT_TRUE(app->pending_turn_requests.empty());
  EXPECT_EQ(app->composer.text(), "");

  app->composer.insert_text("/clear");
  enter(&ends.surface);
  EXPECT_EQ(app->prompt_queue.prompts.size(), 1u);
  EXPECT_EQ(app->composer.text(), "");

  app->composer.insert_text("and docs");
  enter(nullptr);
  EXPECT_EQ(app->prompt_queue.prompts.size(), 1u);
  ASSERT_EQ(app->pending_turn_requests.size(), 1u);
  EXPECT_EQ(app->pending_turn_requests[0].method, "turn/steer");
  // The request's task lives on this fixture's runtime, which goes first.
  app->pending_turn_requests.clear();
}

// The desktop's chips send their index and path (empty for a pasted
// image): each removes its own attachment, and a stale click nothing.
TEST_F(PanelApp, TheDesktopsRemoveButtonsTakeTheirAttachmentOff) {
  using kelvo_tui::app::PromptAttachment;
  app->attachments = {PromptAttachment::file("/p/one.png"), PromptAttachment::image("data:image/png;base64,AAAA"),
                      PromptAttachment::file("/p/two.png")};
  const auto remove = [&](std::string path, std::size_t index) {
    runtime.block_on(kelvo_tui::app::handle_native_command(*app, native_input::RemoveAttachment{path, index}));
  };
  remove("", 1);
  ASSERT_EQ(app->attachments.size(), 2u);
  EXPECT_EQ(app->attachments[1], PromptAttachment::file("/p/two.png"));
  remove("/p/two.png", 0);  // the chip drawn before the list changed
  EXPECT_EQ(app->attachments.size(), 2u);
  remove("/p/two.png", 1);
  ASSERT_EQ(app->attachments.size(), 1u);
  EXPECT_EQ(app->attachments[0], PromptAttachment::file("/p/one.png"));
}

// Each panel's commands from the window do what its own keys do in the
// terminal: one row per layer and command, carried out once by the command
// and once, from the same start, by the key.
TEST_F(PanelApp, EachPanelsCommandsDoWhatItsKeysDo) {
  using Direction = native_input::PanelDirection;
  using Kind = kelvo_term::KeyCode::Kind;
  using kelvo_tui::testing::ch;
  using kelvo_tui::testing::code;
  enum class Command : std::uint8_t { Close, Move, Accept, Shortcut };
  const auto tool_detail = [](TuiApp& a) {
    kelvo_tui::app::timeline::ToolDetail detail;
    detail.title = "Read notes.txt";
    detail.output = "one\ntwo\nthree";
    a.tool_detail.emplace(detail, 1.0F, false);
  };
  const auto plugins = [](TuiApp& a) {
    kelvo_tui::app::plugins::PluginBrowserState browser;
    for (const char* name : {"alpha", "beta", "gamma"}) {
      kelvo_api::marketplace::DedupedMarketplacePlugin plugin;
      plugin.display_name = name;
      browser.plugins.push_back(plugin);
    }
    browser.list.selected = 0;
    a.plugin_browser = std::move(browser);
  };
  const auto review = [](TuiApp& a) {
    kelvo_api::review::ReviewOutput output;
    for (const char* title : {"first", "second"}) {
      kelvo_api::review::ReviewFinding finding;
      finding.title = title;
      finding.code_location.absolute_file_path = "/src/a.cpp";
      output.findings.push_back(finding);
    }
    a.review_panel = kelvo_tui::app::ReviewPanelState::make("rev", output);
  };
  const auto agents = [](TuiApp& a) {
    a.agent_activity.open();
    for (const char* id : {"thread-a", "thread-b"}) {
      a.agent_activity.agents[id].title = id;
      a.agent_activity.order.emplace_back(id);
    }
  };
  // Asked long enough ago that the guard for keys typed as it opened is past.
  const auto question = [this](TuiApp& a) {
    a.user_input_dialog = UserInputDialogState::from_event("req", "turn-1", kelvo_base::parse_json(kQuestions));
    a.user_input_dialog->opened_at = clock.now() - std::chrono::hours(1);
  };
  const auto quit = [](TuiApp& a) {
    a.confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  };
  const auto text_question = [this](TuiApp& a) {
    a.user_input_dialog = UserInputDialogState::from_event(
        "req", "turn-1",
        kelvo_base::parse_json(R"([{"id":"why","textInput":{"placeholder":"","prefill":"so","multiline":false}}])"));
    a.user_input_dialog->opened_at = clock.now() - std::chrono::hours(1);
  };
  const struct {
    const char* name;
    std::function<void(TuiApp&)> setup;
    Command command;
    Direction direction;
    char32_t shortcut;
    kelvo_term::KeyEvent key;
    std::function<bool(const TuiApp&)> done;
  } rows[] = {
      {"tool detail scrolls", tool_detail, Command::Move, Direction::Down, 0, code(Kind::Down),
       [](const TuiApp& a) { return a.tool_detail && a.tool_detail->scroll == 1; }},
      {"tool detail stops wrapping", tool_detail, Command::Shortcut, {}, U'w', ch(U'w'),
       [](const TuiApp& a) { return a.tool_detail && !a.tool_detail->wrap; }},
      {"tool detail closes", tool_detail, Command::Close, {}, 0, code(Kind::Esc),
       [](const TuiApp& a) { return !a.tool_detail; }},
      {"plugin browser goes to its end", plugins, Command::Move, Direction::End, 0, code(Kind::End),
       [](const TuiApp& a) { return a.plugin_browser && a.plugin_browser->list.selected == 2u; }},
      {"plugin browser moves by its letter", plugins, Command::Shortcut, {}, U'j', ch(U'j'),
       [](const TuiApp& a) { return a.plugin_browser && a.plugin_browser->list.selected == 1u; }},
      {"plugin browser closes", plugins, Command::Close, {}, 0, code(Kind::Esc),
       [](const TuiApp& a) { return !a.plugin_browser; }},
      {"review shows the finding", review, Command::Accept, {}, 0, code(Kind::Enter),
       [](const TuiApp& a) { return a.review_panel && a.review_panel->show_detail; }},
      {"review pages down", review, Command::Move, Direction::PageDown, 0, code(Kind::PageDown),
       [](const TuiApp& a) { return a.review_panel && a.review_panel->list.selected == 1u; }},
      {"review drops every finding", review, Command::Shortcut, {}, U'd', ch(U'd'),
       [](const TuiApp& a) { return a.review_panel && a.review_panel->kept == std::vector<bool>{false, false}; }},
      {"review hides its detail before it closes",
       [&](TuiApp& a) {
         review(a);
         a.review_panel->show_detail = true;
       },
       Command::Close, {}, 0, code(Kind::Esc),
       [](const TuiApp& a) { return a.review_panel && !a.review_panel->show_detail; }},
      {"chrome panel closes", [](TuiApp& a) { a.chrome_panel.emplace(); }, Command::Close, {}, 0, code(Kind::Esc),
       [](const TuiApp& a) { return !a.chrome_panel; }},
      {"shortcuts close on Return", [](TuiApp& a) { a.shortcuts_open = true; }, Command::Accept, {}, 0,
       code(Kind::Enter), [](const TuiApp& a) { return !a.shortcuts_open; }},
      {"shortcuts close on ?", [](TuiApp& a) { a.shortcuts_open = true; }, Command::Shortcut, {}, U'?', ch(U'?'),
       [](const TuiApp& a) { return !a.shortcuts_open; }},
      {"workflow list closes",
       [](TuiApp& a) { a.workflows.panel = kelvo_tui::app::workflows::panel::List{}; }, Command::Close, {}, 0,
       code(Kind::Esc),
       [](const TuiApp& a) {
         return std::holds_alternative<kelvo_tui::app::workflows::panel::Hidden>(a.workflows.panel);
       }},
      {"agent list moves", agents, Command::Move, Direction::Down, 0, code(Kind::Down),
       [](const TuiApp& a) { return a.agent_activity.selected == 1u && !a.agent_activity.inspecting; }},
      {"agent list inspects", agents, Command::Accept, {}, 0, code(Kind::Enter),
       [](const TuiApp& a) { return a.agent_activity.inspecting == "thread-a"; }},
      {"agent view leaves the agent it inspects",
       [&](TuiApp& a) {
         agents(a);
         a.agent_activity.inspecting = "thread-b";
       },
       Command::Move, Direction::Left, 0, code(Kind::Left),
       [](const TuiApp& a) { return a.agent_activity.visible && !a.agent_activity.inspecting; }},
      {"agent view steps the timeline of the agent it inspects",
       [&](TuiApp& a) {
         agents(a);
         a.agent_activity.inspecting = "thread-b";
         for (const char* error : {"one", "two"}) a.agent_activity.agents["thread-b"].timeline.push_error(error);
       },
       Command::Move, Direction::End, 0, code(Kind::End),
       [](const TuiApp& a) {
         return a.agent_activity.inspecting &&
                a.agent_activity.agents.at("thread-b").timeline.focused() == std::optional<std::size_t>(1);
       }},
      {"agent view steps the inspected timeline by its letter",
       [&](TuiApp& a) {
         agents(a);
         a.agent_activity.inspecting = "thread-b";
         for (const char* error : {"one", "two"}) a.agent_activity.agents["thread-b"].timeline.push_error(error);
       },
       Command::Shortcut, {}, U'k', ch(U'k'),
       [](const TuiApp& a) {
         return a.agent_activity.agents.at("thread-b").timeline.focused() == std::optional<std::size_t>(1);
       }},
      {"agent view opens the inspected item",
       [&](TuiApp& a) {
         agents(a);
         a.agent_activity.inspecting = "thread-b";
         auto& timeline = a.agent_activity.agents["thread-b"].timeline;
         timeline.push_error("one");
         timeline.take_key(kelvo_tui::app::timeline::TimelineKey::Bottom);
       },
       Command::Accept, {}, 0, code(Kind::Enter),
       [](const TuiApp& a) {
         return a.agent_activity.agents.at("thread-b").timeline.tool_detail().has_value();
       }},
      {"agent view closes", agents, Command::Close, {}, 0, code(Kind::Esc),
       [](const TuiApp& a) { return !a.agent_activity.visible; }},
      {"question moves its choice", question, Command::Move, Direction::Down, 0, code(Kind::Down),
       [](const TuiApp& a) { return a.user_input_dialog && a.user_input_dialog->selected_choice == 1u; }},
      {"question jumps to a choice's digit", question, Command::Shortcut, {}, U'2', ch(U'2'),
       [](const TuiApp& a) { return a.user_input_dialog && a.user_input_dialog->selected_choice == 1u; }},
      {"question takes its choice", question, Command::Accept, {}, 0, code(Kind::Enter),
       [](const TuiApp& a) { return a.user_input_dialog && a.user_input_dialog->current == 1u; }},
      {"question's answer moves its caret", text_question, Command::Move, Direction::Left, 0, code(Kind::Left),
       [](const TuiApp& a) {
         return a.user_input_dialog && a.user_input_dialog->editor && a.user_input_dialog->editor->cursor().second == 1u;
       }},
      {"confirmation moves its choice", quit, Command::Move, Direction::Right, 0, code(Kind::Right),
       [](const TuiApp& a) { return a.confirm_dialog && a.confirm_dialog->selection == 1u; }},
      {"confirmation declines by its letter", quit, Command::Shortcut, {}, U'n', ch(U'n'),
       [](const TuiApp& a) { return !a.confirm_dialog; }},
      {"Claude Code menu closes before its command",
       [](TuiApp& a) {
         a.agent_backend = kelvo_tui::app::AgentBackendChoice::ClaudeCode;
         kelvo_tui::app::claude_menu::Menu menu;
         menu.thread_id = a.thread_id;
         a.claude_code_menu = std::move(menu);
       },
       Command::Close, {}, 0, code(Kind::Esc), [](const TuiApp& a) { return !a.claude_code_menu; }},
  };
  const auto reset = [&] {
    app->tool_detail.reset();
    app->plugin_browser.reset();
    app->review_panel.reset();
    app->chrome_panel.reset();
    app->claude_code_menu.reset();
    app->shortcuts_open = false;
    app->workflows.panel = kelvo_tui::app::workflows::panel::Hidden{};
    app->agent_backend = kelvo_tui::app::AgentBackendChoice::BuiltIn;
    app->agent_activity = {};
    app->user_input_dialog.reset();
    app->confirm_dialog.reset();
  };
  for (const auto& row : rows) {
    reset();
    row.setup(*app);
    const auto panel = app->native_panel();
    ASSERT_TRUE(panel) << row.name;
    const std::string& shown = panel->title;
    switch (row.command) {
      case Command::Close: send(native_input::ClosePanel{shown, panel->request_id}); break;
      case Command::Move: send(native_input::MovePanelSelection{shown, panel->request_id, row.direction}); break;
      case Command::Accept: send(native_input::AcceptPanelSelection{shown, panel->request_id}); break;
      case Command::Shortcut: send(native_input::PanelKey{shown, panel->request_id, ch(row.shortcut)}); break;
    }
    EXPECT_TRUE(row.done(*app)) << row.name << ", by the command";
    reset();
    row.setup(*app);
    runtime.block_on(app->handle_key_event(row.key));
    EXPECT_TRUE(row.done(*app)) << row.name << ", by the key";
  }
}

// A confirmation's or question's accept and letter made while its key
// guard holds are the composer's, by the command as by the key: the letter
// is typed into the draft and Return sends it, and the dialog stays.
TEST_F(PanelApp, UnderTheKeyGuardAPanelsAcceptAndLetterReachTheComposer) {
  using kelvo_tui::testing::ch;
  using kelvo_tui::testing::code;
  using Kind = kelvo_term::KeyCode::Kind;
  const struct {
    const char* name;
    bool question;
    bool accept;
    const char* draft;
  } rows[] = {
      {"approval, letter", false, false, "dray"},
      {"approval, accept", false, true, ""},
      {"question, letter", true, false, "dray"},
      {"question, accept", true, true, ""},
  };
  for (const auto& row : rows) {
    for (const bool by_key : {false, true}) {
      app->confirm_dialog.reset();
      app->user_input_dialog.reset();
      app->composer.set_text("dra");
      if (row.question) {
        ask();
        app->user_input_dialog->opened_at = clock.now();
      } else {
        approval();
      }
      clock.advance(std::chrono::milliseconds(200));
      const auto panel = app->native_panel();
      ASSERT_TRUE(panel) << row.name;
      if (by_key) {
        runtime.block_on(app->handle_key_event(row.accept ? code(Kind::Enter) : ch(U'y')));
      } else if (row.accept) {
        send(native_input::AcceptPanelSelection{panel->title, panel->request_id});
      } else {
        send(native_input::PanelKey{panel->title, panel->request_id, ch(U'y')});
      }
      const std::string how = std::string(row.name) + (by_key ? ", by the key" : ", by the command");
      EXPECT_EQ(app->composer.text(), row.draft) << how;
      EXPECT_TRUE(row.question ? app->user_input_dialog.has_value() : app->confirm_dialog.has_value()) << how;
      EXPECT_EQ(client->params_of("thread/resolve_approval"), "<not sent>") << how;
      EXPECT_EQ(client->params_of("thread/resolve_user_input"), "<not sent>") << how;
      // The guard restarted with what was typed.
      clock.advance(std::chrono::milliseconds(200));
      EXPECT_TRUE(row.question ? app->user_input_guarded(*app->user_input_dialog, clock.now())
                               : app->confirm_dialog->still_typing(clock.now()))
          << how;
    }
  }
}

TEST(NativePanelKey, NamesBecomeThePanelsOperations) {
  using kelvo_tui::app::PanelMove;
  using kelvo_tui::app::PanelOp;
  using Kind = PanelOp::Kind;
  const struct {
    const char* name;
    std::optional<PanelOp> op;
  } cases[] = {
      {"y", PanelOp{Kind::Shortcut, PanelMove::Down, U'y'}},
      {"\u00e9", PanelOp{Kind::Shortcut, PanelMove::Down, U'\u00e9'}},
      {"Enter", PanelOp{Kind::Accept}},
      {"Esc", PanelOp{Kind::Close}},
      {"Backspace", PanelOp{Kind::Back}},
      {"F2", PanelOp{Kind::Submit}},
      {"F99", std::nullopt},
      {"yes", std::nullopt},
      {"", std::nullopt},
      {"\x01", std::nullopt},
      // Every name a panel offers as a key must name an operation, or its click does nothing.
      {"Space", PanelOp{Kind::Shortcut, PanelMove::Down, U' '}},
      {"Up", PanelOp{Kind::Move, PanelMove::Up}},
      {"Tab", PanelOp{Kind::Move, PanelMove::Next}},
      {"BackTab", PanelOp{Kind::Move, PanelMove::Previous}},
      {"PageDown", PanelOp{Kind::Move, PanelMove::PageDown}},
      {"space", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo_tui::app::panel_option_op(c.name), c.op) << c.name;
}

}  // namespace
}  // namespace kelvo_tui_native_panel_test
