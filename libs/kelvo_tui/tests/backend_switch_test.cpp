// The agent backend choice: ids, the offered list, the backend submenu, the
// switch request as /backend, /model and the popup make it, and the loop
// that ends for a restart in a terminal but goes on in a desktop tab.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_term/terminal.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/pickers/types.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "prompt_support.hpp"

namespace backend_switch_test {
namespace {

using Choice = kelvo_tui::app::AgentBackendChoice;
using kelvo_tui::app::TuiApp;

// Antigravity is left out, so a request for it is refused as not built, and the first list case
// below can show a current backend being added to a list that lacks it.
const std::vector<Choice> kBuiltIn = {Choice::BuiltIn, Choice::Codex, Choice::ClaudeCode, Choice::Pi};

// Keeps the order of the choices, so the comparisons below check the order of the offered list as
// well as its members.
std::vector<std::string> ids(const std::vector<Choice>& choices) {
  std::vector<std::string> out;
  for (Choice c : choices) out.emplace_back(kelvo_tui::app::agent_backend_id(c));
  return out;
}

kelvo_term::KeyEvent pressed(kelvo_term::KeyCode::Kind kind) { return kelvo_tui::testing::key_of(kind); }

class BackendSwitch : public ::testing::Test {
 protected:
  // RequestsFromTheCommands calls this again for each of its rows, so it has to replace both the
  // client and the app. The empty command list is scripted before the app starts with that client.
  void SetUp() override {
    client = kelvo_tui::testing::prompt_client();
    client->results["commands/list"] = kelvo_base::parse_json(R"({"commands":[]})");
    app = kelvo_tui::testing::start_app(client);
  }
  // Fresh composer holding `text`, then Enter.
  void type_enter(const std::string& text) {
    // A new composer drops whatever an earlier step left, so the typed text is the whole input.
    // The count is taken just before Enter, so sent_now() sees what follows that key and nothing
    // from the start-up.
    app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
    app->composer.insert_text(text);
    sent_before = client->sent.size();
    press(kelvo_term::KeyCode::Kind::Enter);
  }
  // block_on returns once the handler has finished, so a test can check the app's state right
  // after the call.
  void press(kelvo_term::KeyCode::Kind kind) {
    kelvo_base::Runtime runtime;
    runtime.block_on(kelvo_tui::app::handle_input_event(*app, pressed(kind)));
  }
  // Counts from the latest type_enter(); a bare press() does not move the mark.
  std::size_t sent_now() const { return client->sent.size() - sent_before; }

  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client;
  std::unique_ptr<TuiApp> app;
  std::size_t sent_before = 0;
};

TEST(BackendChoice, IdsAndOfferedLists) {
  // Case, outer blanks and the underscore make no difference, and "agy" is a second id for
  // Antigravity. A mere beginning such as "claude" matches nothing, nor does the empty text.
  const struct {
    const char* text;
    std::optional<Choice> choice;
  } id_cases[] = {{"  Claude_Code ", Choice::ClaudeCode}, {"AGY", Choice::Antigravity}, {"kelvo", Choice::BuiltIn},
                  {"claudecode", Choice::ClaudeCode},    {"claude", std::nullopt},     {"", std::nullopt}};
  for (const auto& c : id_cases) {
    EXPECT_EQ(kelvo_tui::app::agent_backend_from_id(c.text), c.choice) << c.text;
  }

  auto app = kelvo_tui::testing::start_app(kelvo_tui::testing::prompt_client());
  // Until the program names its backends only the current one is offered.
  EXPECT_EQ(ids(app->agent_backend_choices), (std::vector<std::string>{"kelvo"}));
  // The offered list is the given one plus the current backend, without duplicates and in a fixed
  // order. Pi, BuiltIn, Pi with Codex current comes out as kelvo, codex, pi; an empty list leaves
  // just the current backend.
  const struct {
    Choice current;
    std::vector<Choice> given;
    std::vector<std::string> offered;
  } list_cases[] = {
      {Choice::Antigravity, kBuiltIn, {"kelvo", "codex", "antigravity", "claude-code", "pi"}},
      {Choice::Codex, {Choice::Pi, Choice::BuiltIn, Choice::Pi}, {"kelvo", "codex", "pi"}},
      {Choice::Pi, {}, {"pi"}},
  };
  // One app serves all rows, so a list that grew instead of being replaced would show: the second
  // row expects three ids after the first row's five.
  for (const auto& c : list_cases) {
    app->with_agent_backend(c.current).with_available_agent_backends(c.given);
    EXPECT_EQ(app->agent_backend, c.current);
    EXPECT_EQ(ids(app->agent_backend_choices), c.offered);
  }
}

TEST_F(BackendSwitch, SubmenuListsTheOfferedBackendsAndItsRowRequestsTheSwitch) {
  app->with_agent_backend(Choice::Pi).with_available_agent_backends(kBuiltIn);
  type_enter("/backend");
  EXPECT_EQ(sent_now(), 0u);
  ASSERT_TRUE(app->provider_menu_open);
  EXPECT_EQ(app->provider_menu, kelvo_tui::app::pickers::ProviderMenu::AgentBackend);
  // The rows follow the order of the offered list, the current backend is marked active, and Back
  // comes last.
  std::vector<std::string> rows;
  for (const auto& item : app->provider_menu_items) rows.push_back(kelvo_tui::app::pickers::label(item));
  EXPECT_EQ(rows, (std::vector<std::string>{"Kelvo - native runtime with your configured providers",
                                            "Codex - ChatGPT subscription via the Codex CLI",
                                            "Claude Code - interactive Claude Code CLI",
                                            "Pi - coding agent using the Pi CLI (Bypass mode) (active)", "Back"}));
  // The menu opens on the current backend: Pi is the fourth row, index 3.
  EXPECT_EQ(app->provider_list_state.selected, std::optional<std::size_t>(3));
  EXPECT_EQ(app->recent_events.back(), "slash command: /backend");

  // The current backend's row only says so; another row stores the restart.
  press(kelvo_term::KeyCode::Kind::Enter);
  EXPECT_EQ(app->recent_events.back(), "already using the pi backend");
  EXPECT_FALSE(app->provider_menu_open);
  EXPECT_FALSE(app->requested_backend_switch);
  type_enter("/backend");
  // Moves from index 3 to index 2, the Claude Code row.
  press(kelvo_term::KeyCode::Kind::Up);
  press(kelvo_term::KeyCode::Kind::Enter);
  ASSERT_TRUE(app->requested_backend_switch);
  EXPECT_EQ(app->requested_backend_switch->backend, Choice::ClaudeCode);
  // A backend row names no model, so the request leaves it unset.
  EXPECT_FALSE(app->requested_backend_switch->model);
  EXPECT_FALSE(app->provider_menu_open);
  EXPECT_EQ(app->recent_events.back(), "restarting with the claude-code backend");
}

TEST_F(BackendSwitch, RequestsFromTheCommands) {
  // The member with a default stands last, so rows that are not about a team view can leave it
  // out.
  const struct Case {
    const char* typed;
    Choice current;
    bool turn_running;
    bool desktop;
    std::string status;              // the newest status line
    std::optional<Choice> restart;   // the stored request
    std::string model;               // its model reference, "" for none
    bool team_member = false;        // a `kelvo team attach` view
  } cases[] = {
      {"/backend pi", Choice::Pi, false, false, "already using the pi backend", std::nullopt, ""},
      // Availability is checked before the running turn.
      {"/backend antigravity", Choice::BuiltIn, true, false,
       "error: the antigravity backend is not built into this Kelvo distribution", std::nullopt, ""},
      {"/model agy/google/m", Choice::BuiltIn, false, false,
       "error: the antigravity backend is not built into this Kelvo distribution", std::nullopt, ""},
      {"/backend codex", Choice::BuiltIn, true, false,
       "error: finish or interrupt the running turn before switching agent backends", std::nullopt, ""},
      {"/backend codex", Choice::BuiltIn, false, true, "error: switch backends from the desktop's backend picker",
       std::nullopt, ""},
      // Not the false "not built": the member runs on the team's backend.
      {"/backend pi", Choice::BuiltIn, false, false, "error: a team member's view cannot switch backends", std::nullopt,
       "", true},
      {"/backend Claude_Code", Choice::BuiltIn, false, false, "restarting with the claude-code backend",
       Choice::ClaudeCode, ""},
      {"/backend kelvo", Choice::Pi, false, false, "restarting with the kelvo backend", Choice::BuiltIn, ""},
      {"/model codex/openai/gpt-6.3-astra", Choice::BuiltIn, false, false,
       "restarting with the codex backend (codex/openai/gpt-6.3-astra)", Choice::Codex, "codex/openai/gpt-6.3-astra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each row needs a new app, since a turn id or a stored request from the row before would
    // change the outcome. The turn of the "/backend antigravity" row, for example, would still be
    // running in the rows after it.
    SetUp();
    app->with_agent_backend(c.current).with_available_agent_backends(kBuiltIn);
    if (c.turn_running) app->active_turn_id = "turn-9";
    app->features.backend_picker_of_its_own = c.desktop;
    app->team_member_view = c.team_member;
    // Taken before the command is typed, so items the app may already hold do not count.
    const std::size_t items = app->timeline.items().size();
    type_enter(c.typed);
    EXPECT_EQ(sent_now(), 0u);  // a switch never asks the server
    ASSERT_FALSE(app->recent_events.empty());
    EXPECT_EQ(app->recent_events.back(), c.status);
    // The status prefix tells the outcomes apart. A refusal also adds one error item to the
    // timeline, while "already using" and "restarting" add none.
    const bool refused = c.status.starts_with("error: ");
    ASSERT_EQ(app->timeline.items().size(), items + (refused ? 1 : 0));
    if (refused) {
      EXPECT_EQ(app->timeline.items().back().kind(), kelvo_tui::app::timeline::TimelineItem::Kind::Error);
      // The timeline item has the same text without the prefix; "error: " is 7 characters long.
      EXPECT_EQ(app->timeline.items().back().text(), c.status.substr(7));
    }
    // The command leaves the composer in every case, refused or not.
    EXPECT_EQ(app->composer.text(), "");
    ASSERT_EQ(app->requested_backend_switch.has_value(), c.restart.has_value());
    if (c.restart) {
      EXPECT_EQ(app->requested_backend_switch->backend, *c.restart);
      EXPECT_EQ(app->requested_backend_switch->model ? app->requested_backend_switch->model->to_string() : "",
                c.model);
    }
  }
}

TEST_F(BackendSwitch, ARefusedRequestKeepsTheEarlierOneAndThePopup) {
  app->with_available_agent_backends(kBuiltIn);
  type_enter("/backend codex");
  // The running turn is what makes the next request fail, although Pi is in the available list.
  app->active_turn_id = "turn-1";
  app->provider_menu_open = true;
  // Goes past the composer and the menu keys, so the open menu can be checked apart from key
  // handling.
  app->request_agent_backend_switch_with_model(Choice::Pi, std::nullopt);
  EXPECT_TRUE(app->provider_menu_open);
  ASSERT_TRUE(app->requested_backend_switch);
  EXPECT_EQ(app->requested_backend_switch->backend, Choice::Codex);
  app->active_turn_id.reset();
  // With the menu open, Enter would choose a menu row instead of submitting the composer's text.
  app->provider_menu_open = false;
  // An accepted request replaces the stored one: Codex gives way to Pi, now with a model.
  type_enter("/model pi/anthropic/claude-x");
  ASSERT_TRUE(app->requested_backend_switch);
  EXPECT_EQ(app->requested_backend_switch->backend, Choice::Pi);
  EXPECT_EQ(app->requested_backend_switch->model->to_string(), "pi/anthropic/claude-x");
}

// Polls once with one key ready, then reports nothing more.
class OneKeyInput {
 public:
  explicit OneKeyInput(kelvo_term::Event event) : event_(std::move(event)) {}
  // Stays true until read() has taken the key. After that it waits at most 5 ms, even for a longer
  // timeout, so the loop neither spins nor slows the test down.
  bool poll(std::chrono::milliseconds timeout) {
    if (!read_) return true;
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return false;
  }
  // Marks the key as taken, which is what makes poll() report false from then on.
  kelvo_term::Event read() {
    read_ = true;
    return event_;
  }

 private:
  kelvo_term::Event event_;
  std::atomic<bool> read_{false};
};

TEST_F(BackendSwitch, TheTerminalLoopEndsForTheRestartAndPutsTheTitleBack) {
  app->with_available_agent_backends(kBuiltIn);
  // Set before the loop starts, so the loop has a backend title to write and later to undo.
  app->backend_ui.title = "Pi: fixing";
  app->composer.insert_text("/backend codex");
  kelvo_term::TestBackend screen(100, 30);
  kelvo_term::Terminal terminal(screen);
  OneKeyInput keys(pressed(kelvo_term::KeyCode::Kind::Enter));
  // The callbacks hold a reference to `keys`, which therefore has to outlive `input`.
  kelvo_tui::app::TerminalInput input([&](std::chrono::milliseconds t) { return keys.poll(t); },
                                      [&] { return keys.read(); }, [] { return false; });
  kelvo_tui::app::TerminalSurface surface;
  surface.terminal = &terminal;
  surface.input = &input;
  kelvo_base::Runtime runtime;
  // No quit key is sent, so returning from here already shows that the stored request ended the
  // loop.
  runtime.block_on(kelvo_tui::app::run_surface(*app, surface, std::nullopt, false));
  ASSERT_TRUE(app->requested_backend_switch);
  EXPECT_EQ(app->requested_backend_switch->backend, Choice::Codex);
  const std::string& written = screen.written();
  const std::size_t backend_title = written.find("\x1b]0;Pi: fixing\x07");
  ASSERT_NE(backend_title, std::string::npos);
  // Searching from one past the first hit skips that hit; a second one would mean the title was
  // written again without a change.
  EXPECT_EQ(written.find("\x1b]0;Pi: fixing\x07", backend_title + 1), std::string::npos);
  // The search starts at the backend's title, so the default has to come after it.
  EXPECT_NE(written.find("\x1b]0;Kelvo\x07", backend_title), std::string::npos);
  EXPECT_FALSE(app->backend_ui.title);
}

TEST_F(BackendSwitch, ADesktopTabRefusesAndGoesOn) {
  app->with_available_agent_backends(kBuiltIn);
  app->composer.insert_text("/backend codex");
  auto ends = kelvo_tui::app::NativeSurface::create();
  {
    // Moving the sender into this block ties its life to the block. Both keys are queued before
    // the loop starts and are handled in that order.
    auto sender = std::move(ends.input);
    sender.send(kelvo_tui::app::native_input::Event{pressed(kelvo_term::KeyCode::Kind::Enter)});
    sender.send(kelvo_tui::app::native_input::Event{kelvo_term::key(kelvo_term::KeyCode::character('x'))});
  }  // closing the input ends the tab's loop
  kelvo_base::Runtime runtime;
  // Nothing here sets backend_picker_of_its_own; running on the native surface is enough for the
  // refusal. The loop returns because its input is closed, not because of a switch.
  runtime.block_on(kelvo_tui::app::run_surface(*app, &ends.surface, std::nullopt, false));
  EXPECT_FALSE(app->requested_backend_switch);
  EXPECT_EQ(app->timeline.items().back().text(), "switch backends from the desktop's backend picker");
  // The key after the refusal still reached the composer.
  EXPECT_EQ(app->composer.text(), "x");
}

}  // namespace
}  // namespace backend_switch_test
