// Which part of the session takes the keys, asked without a key: the answer
// the desktop reads from the view must be what the key dispatch then does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/composer_commands.hpp"
#include "kelvo_tui/app/native_commands.hpp"
#include "kelvo_tui/app/key_layer.hpp"
#include "kelvo_tui/app/state.hpp"
#include "prompt_support.hpp"

namespace {

using namespace kelvo_tui::app;
using kelvo_term::KeyCode;
using Kind = kelvo_term::KeyCode::Kind;

struct KeyLayers : ::testing::Test {
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client = kelvo_tui::testing::prompt_client();
  std::unique_ptr<TuiApp> app = kelvo_tui::testing::start_app(client);
  kelvo_base::Runtime runtime;
  kelvo_tui::FakeClock clock;

  void SetUp() override { app->clock = &clock; }
  void press(Kind kind) { runtime.block_on(app->handle_key_event(kelvo_term::key(KeyCode::of(kind)))); }
};

TEST_F(KeyLayers, TheLayerInFrontIsTheFirstOpenOneInPrecedence) {
  EXPECT_EQ(key_layer(*app), KeyLayer::Composer);
  app->roadmap.emplace();
  EXPECT_EQ(key_layer(*app), KeyLayer::Roadmap);
  app->provider_menu_open = true;
  EXPECT_EQ(key_layer(*app), KeyLayer::ProviderPopup);
  app->palette_open = true;  // opened over the provider popup
  EXPECT_EQ(key_layer(*app), KeyLayer::Palette);
  app->shortcuts_open = true;
  EXPECT_EQ(key_layer(*app), KeyLayer::Shortcuts);
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
  EXPECT_EQ(key_layer(*app), KeyLayer::Confirmation);
  // The provider list's own Ctrl+D holds only while the popup is in front.
  app->provider_menu = pickers::ProviderMenu::Providers;
  EXPECT_FALSE(app->provider_list_in_front());
  app->confirm_dialog.reset();
  app->shortcuts_open = false;
  app->palette_open = false;
  EXPECT_TRUE(app->provider_list_in_front());
}

// Each state, who owns Return, Tab and Escape, and what pressing the key
// named then does: the owner reported is the one that acts.
TEST_F(KeyLayers, ComposerKeysGoToTheOwnerReported) {
  using O = ComposerKeyOwner;
  struct Case {
    const char* name;
    std::function<void(TuiApp&)> arrange;
    O enter, tab, escape;
    Kind pressed;
    std::function<bool(const TuiApp&)> acted;
  };
  const Case cases[] = {
      {"idle", [](TuiApp&) {}, O::Draft, O::FocusTimeline, O::AskToQuit, Kind::Esc,
       [](const TuiApp& a) { return a.confirm_dialog && a.confirm_dialog->kind == ConfirmDialogState::Kind::Quit; }},
      // The desktop draws no timeline focus: its window moves its own.
      {"idle on the desktop", [](TuiApp& a) { a.features = SurfaceFeatures::desktop(); }, O::Draft, O::SurfaceFocus,
       O::AskToQuit, Kind::Tab,
       [](const TuiApp& a) {
         return !a.timeline.focus_follows() && a.composer.text().empty() && !a.confirm_dialog;
       }},
      {"a draft", [](TuiApp& a) { a.composer.insert_text("fix it"); }, O::Draft, O::QueueDraft, O::AskToQuit,
       Kind::Tab, [](const TuiApp& a) { return a.composer.text().empty(); }},
      {"a turn", [](TuiApp& a) { a.active_turn_id = "turn-1"; }, O::Draft, O::FocusTimeline, O::AskToStop,
       Kind::Esc,
       [](const TuiApp& a) {
         return a.confirm_dialog && a.confirm_dialog->kind == ConfirmDialogState::Kind::Interrupt;
       }},
      {"a draft in a desktop turn",
       [](TuiApp& a) {
         a.features = SurfaceFeatures::desktop();
         a.active_turn_id = "turn-1";
         a.composer.insert_text("and then");
       },
       O::QueueNext, O::QueueDraft, O::AskToStop, Kind::Enter,
       [](const TuiApp& a) { return a.composer.text().empty() && !a.visible_queued_prompts().empty(); }},
      {"a workflow suggestion", [](TuiApp& a) { a.composer.insert_text("run a workflow over the tests"); },
       O::WorkflowTrigger, O::QueueDraft, O::WorkflowTrigger, Kind::Esc,
       [](const TuiApp& a) { return !a.confirm_dialog && !a.workflows.trigger_active(a.composer.text()); }},
      {"a queued prompt open for editing",
       [](TuiApp& a) {
         a.desktop_queue.edit = DesktopQueueEdit{"thread", "lease", 7, false};
         a.composer.insert_text("edited");
       },
       O::QueueEdit, O::QueueEdit, O::QueueEdit, Kind::Tab,
       [](const TuiApp& a) { return a.desktop_queue.edit && a.composer.text() == "edited"; }},
      {"a focused timeline", [](TuiApp& a) { a.timeline.focus_latest(); }, O::Timeline, O::FocusTimeline,
       O::Timeline, Kind::Esc, [](const TuiApp& a) { return !a.confirm_dialog; }},
      // An open list closes before anything asks to quit or stop.
      {"the slash list", [](TuiApp& a) { a.composer.set_text("/comp"); }, O::Draft, O::CommandMenu, O::CommandMenu,
       Kind::Esc,
       [](const TuiApp& a) {
         return !a.confirm_dialog && !a.slash_command_matches() && a.composer.text() == "/comp";
       }},
      {"the slash list in a turn",
       [](TuiApp& a) {
         a.active_turn_id = "turn-1";
         a.composer.set_text("/");
       },
       O::Draft, O::CommandMenu, O::CommandMenu, Kind::Esc,
       [](const TuiApp& a) { return !a.confirm_dialog && !a.slash_command_matches(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app = kelvo_tui::testing::start_app(client);
    app->clock = &clock;
    c.arrange(*app);
    EXPECT_EQ(composer_key_owner(*app, ComposerKey::Return), c.enter);
    EXPECT_EQ(composer_key_owner(*app, ComposerKey::Tab), c.tab);
    EXPECT_EQ(composer_key_owner(*app, ComposerKey::Escape), c.escape);
    press(c.pressed);
    EXPECT_TRUE(c.acted(*app));
  }
}

// Escape closed the slash list for the text it was open over: a second
// Escape asks to quit as ever, Enter picks no hidden entry, and typing opens
// the list again.
TEST_F(KeyLayers, EscapeClosesTheSlashListUntilTheTextChanges) {
  app->composer.set_text("/comp");
  ASSERT_TRUE(app->slash_command_matches());
  press(Kind::Esc);
  EXPECT_FALSE(app->confirm_dialog);
  EXPECT_FALSE(app->slash_command_matches());
  EXPECT_EQ(composer_key_owner(*app, ComposerKey::Escape), ComposerKeyOwner::AskToQuit);
  press(Kind::Esc);
  ASSERT_TRUE(app->confirm_dialog);
  EXPECT_EQ(app->confirm_dialog->kind, ConfirmDialogState::Kind::Quit);
  app->confirm_dialog.reset();

  EXPECT_FALSE(runtime.block_on(app->submit_slash_command()));
  runtime.block_on(app->handle_key_event(kelvo_term::key(KeyCode::character('a'))));
  EXPECT_EQ(app->composer.text(), "/compa");
  ASSERT_TRUE(app->slash_command_matches());
  EXPECT_FALSE(app->slash_command_matches()->empty());
}

// The named commands a desktop sends for those keys do what the key does,
// and only while the owner they name still has it.
TEST_F(KeyLayers, ComposerCommandsActOnlyWhileTheirOwnerHasTheKey) {
  const auto run = [&](NativeInput input) {
    runtime.block_on(kelvo_tui::app::handle_native_command(*app, std::move(input)));
  };
  // Tab's completion, by name: not for a name the menu lacks, nor under the
  // palette; then the text Tab itself leaves.
  app->composer.set_text("/comp");
  run(native_input::CompleteCommand{"no-such-command"});
  EXPECT_EQ(app->composer.text(), "/comp");
  app->palette_open = true;
  run(native_input::CompleteCommand{"compact"});
  EXPECT_EQ(app->composer.text(), "/comp");
  app->palette_open = false;
  run(native_input::CompleteCommand{"compact"});
  EXPECT_EQ(app->composer.text(), "/compact ");

  // The workflow suggestion: answered only for the draft it was shown over.
  app->composer.set_text("run a workflow");
  run(native_input::AnswerWorkflowSuggestion{"run a workflow over the tests", false});
  EXPECT_TRUE(app->workflows.trigger_active(app->composer.text()));
  run(native_input::AnswerWorkflowSuggestion{"run a workflow", false});
  EXPECT_FALSE(app->workflows.trigger_active(app->composer.text()));
  EXPECT_EQ(app->composer.text(), "run a workflow");

  // Send is Return over the composer: never into a layer in front of it,
  // and over an approval only while the typing it guards goes on.
  app->composer.set_text("fix it");
  app->confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::ToolApproval);
  app->confirm_dialog->selection = 0;
  app->confirm_dialog->opened_at = clock.now() - std::chrono::seconds(1);
  app->confirm_dialog->typed_at = app->confirm_dialog->opened_at;
  run(native_input::Send{});
  EXPECT_TRUE(app->confirm_dialog);
  EXPECT_EQ(app->composer.text(), "fix it");
  app->confirm_dialog->opened_at = clock.now();
  run(native_input::Send{});
  EXPECT_TRUE(app->confirm_dialog);
  EXPECT_EQ(app->composer.text(), "");
  EXPECT_EQ(app->confirm_dialog->typed_at, clock.now());
}

// What a Return left behind, as the user and the server see it.
struct ReturnOutcome {
  std::string composer;
  std::vector<std::string> sent;           // method and parameters, in order
  std::vector<std::string> turn_requests;  // turn/start or turn/steer, still on their way
  std::size_t queued = 0;
  std::string last_item;
  bool tool_detail = false;
  bool dialog = false;
  friend bool operator==(const ReturnOutcome&, const ReturnOutcome&) = default;
};

std::string joined(const ReturnOutcome& o) {
  std::string all = "composer=" + o.composer + " last=" + o.last_item;
  for (const std::string& s : o.sent) all += " | " + s;
  for (const std::string& t : o.turn_requests) all += " turn:" + t;
  return all;
}

bool sent(const ReturnOutcome& o, std::string_view what) {
  return std::any_of(o.sent.begin(), o.sent.end(), [&](const std::string& s) { return s.find(what) != std::string::npos; });
}

// The terminal's Return and the desktop's Send are the composer's one send:
// in each state both leave the same outcome, the one that state's owner of
// Return gives. Where a layer in front holds Return, the Send does nothing.
TEST(ComposerSend, ReturnAndSendDoWhatTheOwnerOfReturnDoes) {
  using Arrange = std::function<void(TuiApp&, kelvo_tui::testing::ScriptedClient&)>;
  struct Case {
    const char* name;
    Arrange arrange;
    std::function<bool(const ReturnOutcome&)> expected;
  };
  const auto desktop_turn = [](TuiApp& a) {
    a.features = SurfaceFeatures::desktop();
    a.active_turn_id = "turn-1";
  };
  const Case cases[] = {
      {"a draft starts a turn", [](TuiApp& a, auto&) { a.composer.insert_text("fix it"); },
       [](const ReturnOutcome& o) {
         return o.composer.empty() && o.turn_requests == std::vector<std::string>{"turn/start"};
       }},
      {"a draft during a turn steers it",
       [](TuiApp& a, auto&) {
         a.active_turn_id = "turn-1";
         a.composer.insert_text("and then");
       },
       [](const ReturnOutcome& o) {
         return o.composer.empty() && o.turn_requests == std::vector<std::string>{"turn/steer"};
       }},
      {"a draft during a desktop turn is queued",
       [&](TuiApp& a, auto&) {
         desktop_turn(a);
         a.composer.insert_text("and then");
       },
       [](const ReturnOutcome& o) { return o.composer.empty() && o.queued == 1 && o.turn_requests.empty(); }},
      {"a slash command runs", [](TuiApp& a, auto&) { a.composer.insert_text("/clear"); },
       [](const ReturnOutcome& o) { return o.composer.empty() && o.last_item == "Conversation display cleared."; }},
      {"a slash command runs during a desktop turn, not queued",
       [&](TuiApp& a, auto&) {
         desktop_turn(a);
         a.composer.insert_text("/clear");
       },
       [](const ReturnOutcome& o) { return o.queued == 0 && o.last_item == "Conversation display cleared."; }},
      {"the mention selected is taken",
       [](TuiApp& a, auto&) {
         a.composer.insert_text("see @ma");
         a.mentions.popup = mention::MentionPopup{"ma", {{"@main.cpp", "main.cpp", std::nullopt}}, 0, false};
       },
       [](const ReturnOutcome& o) { return o.composer.starts_with("see @main.cpp") && o.turn_requests.empty(); }},
      {"the inline completion selected is taken",
       [](TuiApp& a, auto&) {
         a.features.inline_completions = true;
         a.pending_file_completions.reset();
         a.file_completions = {{"src/main.cpp"}, {"src/maths.cpp"}};
         a.inline_completion_selection = 1;
         a.composer.insert_text("@ma");
       },
       [](const ReturnOutcome& o) { return o.composer == "@src/maths.cpp " && o.turn_requests.empty(); }},
      {"the workflow suggestion is planned",
       [](TuiApp& a, auto& client) {
         client.errors["workflows/plan"] = {-32000, "planner offline", std::nullopt};
         a.composer.insert_text("run a workflow over the tests");
       },
       [](const ReturnOutcome& o) { return sent(o, "workflows/plan") && o.turn_requests.empty(); }},
      {"the focused timeline item opens",
       [](TuiApp& a, auto&) {
         a.timeline.record_tool_requested("sh", "shell", R"({"command":"ls -l","cwd":"/tmp"})");
         a.timeline.focus_latest();
         a.composer.insert_text("not yet");
       },
       [](const ReturnOutcome& o) { return o.tool_detail && o.composer == "not yet"; }},
      {"the queued prompt open for editing is saved",
       [](TuiApp& a, auto&) {
         a.desktop_queue.edit = DesktopQueueEdit{"thread-main", "lease", 7, false};
         a.composer.insert_text("edited");
       },
       [](const ReturnOutcome& o) { return sent(o, "saveEdit") && o.turn_requests.empty(); }},
  };
  kelvo_base::Runtime runtime;
  kelvo_tui::FakeClock clock;
  const auto outcome_of = [&](const Case& c, bool by_key) {
    auto client = kelvo_tui::testing::prompt_client();
    auto app = kelvo_tui::testing::start_app(client);
    app->clock = &clock;
    c.arrange(*app, *client);
    client->sent.clear();
    if (by_key) {
      runtime.block_on(kelvo_tui::testing::answered(
          *app, app->handle_key_event(kelvo_term::key(KeyCode::of(Kind::Enter)))));
    } else {
      runtime.block_on(
          kelvo_tui::testing::answered(*app, kelvo_tui::app::handle_native_command(*app, native_input::Send{})));
    }
    ReturnOutcome o;
    o.composer = app->composer.text();
    for (const auto& r : client->sent) {
      o.sent.push_back(r.method + " " + (r.params ? kelvo_base::to_json_string(*r.params) : std::string()));
    }
    for (const auto& r : app->pending_turn_requests) o.turn_requests.emplace_back(r.method);
    o.queued = app->visible_queued_prompts().size();
    if (!app->timeline.items().empty()) o.last_item = std::string(app->timeline.items().back().text());
    o.tool_detail = app->tool_detail.has_value();
    o.dialog = app->confirm_dialog.has_value();
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReturnOutcome by_key = outcome_of(c, true);
    const ReturnOutcome by_send = outcome_of(c, false);
    EXPECT_EQ(by_key, by_send) << joined(by_key) << "\n" << joined(by_send);
    EXPECT_TRUE(c.expected(by_send)) << joined(by_send);
  }

  // A layer in front keeps Return: the Send changes nothing there.
  const Case held[] = {
      {"a quit confirmation",
       [](TuiApp& a, auto&) {
         a.composer.insert_text("fix it");
         a.confirm_dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::Quit);
       },
       {}},
      {"the palette",
       [](TuiApp& a, auto&) {
         a.composer.insert_text("fix it");
         a.palette_open = true;
       },
       {}},
      {"a workflow approval focused",
       [](TuiApp& a, auto&) {
         a.composer.insert_text("fix it");
         a.workflows.pending_approval.emplace();
         a.workflows.pending_approval->focused = true;
       },
       {}},
  };
  for (const Case& c : held) {
    SCOPED_TRACE(c.name);
    const ReturnOutcome o = outcome_of(c, false);
    EXPECT_EQ(o.composer, "fix it");
    EXPECT_TRUE(o.sent.empty()) << joined(o);
    EXPECT_TRUE(o.turn_requests.empty());
    EXPECT_EQ(o.queued, 0u);
  }
}

}  // namespace
