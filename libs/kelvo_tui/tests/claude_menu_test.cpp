// The Claude Code menu: key conversion, the panel picked from Claude Code's
// screen, and the menu's life over the scripted client on the fake clock
// (what each poll reads and sends, and when the menu closes).
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/claude_menu.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"
#include "key_support.hpp"
#include "prompt_support.hpp"

namespace {

namespace cm = kelvo_tui::app::claude_menu;
using kelvo_base::Json;
using kelvo_term::KeyCode;
using kelvo_tui::testing::ch;
using kelvo_tui::testing::code;
using ClaudeCommand = kelvo_api::backend::terminal::BackendTerminalCommand;
using ClaudeFrame = kelvo_api::backend::terminal::BackendTerminalFrame;

std::string claude_input_json(const std::optional<cm::BackendTerminalInput>& input) {
  return input ? kelvo_base::to_json_string(kelvo_base::to_json(*input)) : std::string("none");
}

ClaudeFrame claude_frame(std::vector<std::string> lines, bool ready, bool closed = false) {
  ClaudeFrame frame;
  frame.columns = 100;
  frame.rows = static_cast<std::uint16_t>(lines.size());
  frame.lines = std::move(lines);
  frame.ready_for_turn = ready;
  frame.closed = closed;
  return frame;
}

std::vector<std::string> claude_panel(const ClaudeFrame& frame, ClaudeCommand command) {
  const std::span<const std::string> lines = cm::panel_lines(frame, command);
  return {lines.begin(), lines.end()};
}

std::string claude_row(const kelvo_term::Buffer& buf, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < buf.area().width; ++x) out += buf.at(x, y).symbol;
  return out;
}

// The symbols of `count` cells from column `x` of row `y`.
std::string claude_cells(const kelvo_term::Buffer& buf, std::uint16_t y, std::uint16_t x, std::uint16_t count) {
  std::string out;
  for (std::uint16_t i = 0; i < count; ++i) out += buf.at(static_cast<std::uint16_t>(x + i), y).symbol;
  return out;
}

TEST(ClaudeMenuKeys, KeyPressesBecomeTerminalInput) {
  using kelvo_term::kAlt;
  using kelvo_term::kControl;
  using kelvo_term::kShift;
  struct Case {
    kelvo_term::KeyEvent key;
    std::string input;
  };
  const Case cases[] = {
      {ch(U'c', kControl), R"({"kind":"key","key":"C-c"})"},
      {ch(U'C', kControl | kShift), R"({"kind":"key","key":"C-C"})"},
      {ch(U'c', kControl | kAlt), R"({"kind":"key","key":"C-c"})"},
      {ch(U'x', kAlt), "none"},
      {ch(U'x', kelvo_term::kSuper), "none"},
      {ch(U'X', kShift), R"({"kind":"text","text":"X"})"},
      {ch(U'1', kControl), R"({"kind":"text","text":"1"})"},
      {ch(U'\u00e9'), R"({"kind":"text","text":"é"})"},
      {ch(U'\U0001F600'), R"({"kind":"text","text":"😀"})"},
      {ch(U'\x1b'), "none"},
      {code(KeyCode::Kind::Home), "none"},
      {code(KeyCode::Kind::End), "none"},
      {code(KeyCode::Kind::Insert), "none"},
      {kelvo_term::key(KeyCode::function(5)), "none"},
      {code(KeyCode::Kind::BackTab, kShift), R"({"kind":"key","key":"BTab"})"},
      {code(KeyCode::Kind::Tab), R"({"kind":"key","key":"Tab"})"},
      {code(KeyCode::Kind::Backspace, kControl), R"({"kind":"key","key":"BSpace"})"},
      {code(KeyCode::Kind::PageUp), R"({"kind":"key","key":"PPage"})"},
      {code(KeyCode::Kind::PageDown), R"({"kind":"key","key":"NPage"})"},
      {code(KeyCode::Kind::Esc), R"({"kind":"key","key":"Escape"})"},
      {code(KeyCode::Kind::Enter, kAlt), R"({"kind":"key","key":"Enter"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_input_json(cm::key_input(c.key)), c.input) << c.input;
  }
  EXPECT_EQ(kelvo_tui::app::claude_menu_paste_text("a\r\nb\rc"), "a\nb\nc");
}

TEST(ClaudeMenuPanel, TheMenuIsPickedFromTheScreen) {
  const std::string sep8 = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
  struct Case {
    const char* name;
    ClaudeFrame frame;
    ClaudeCommand command;
    std::vector<std::string> panel;
  };
  const Case cases[] = {
      {"lowest heading and the rows below it",
       claude_frame({"Dynamic workflows", "old", "", "  Dynamic workflows  ", "  run a", "  run b", "", ""}, false),
       ClaudeCommand::Workflows, {"  Dynamic workflows  ", "  run a", "  run b"}},
      {"no heading of the tasks menu: the whole busy screen",
       claude_frame({"Dynamic workflows", "  run a"}, false), ClaudeCommand::Tasks, {"Dynamic workflows", "  run a"}},
      {"a heading with a colon is no heading", claude_frame({"Dynamic workflows:", "x"}, true), ClaudeCommand::Workflows, {}},
      {"ready: the rows between prompt and separator",
       claude_frame({"top", "\u276F /workflows more", "  text row", sep8, "after 1", "after 2"}, true),
       ClaudeCommand::Workflows, {"  text row"}},
      {"busy: the rows after the separator",
       claude_frame({"top", "  \u276F  /workflows more", "  text row", sep8, "after 1", "after 2"}, false),
       ClaudeCommand::Workflows, {"after 1", "after 2"}},
      {"upper blocks separate too",
       claude_frame({"\u276F /tasks", "a", "\u2594\u2594\u2594 x", "b"}, false), ClaudeCommand::Tasks, {"b"}},
      {"no separator: everything below the prompt",
       claude_frame({"\u276F /tasks", "", "a", "b", "  "}, true), ClaudeCommand::Tasks, {"a", "b"}},
      {"the prompt as the last row", claude_frame({"x", "\u276F /tasks"}, false), ClaudeCommand::Tasks, {}},
      {"neither, ready", claude_frame({"x", "y"}, true), ClaudeCommand::Tasks, {}},
      {"only blank rows", claude_frame({" ", "", "\t"}, false), ClaudeCommand::Tasks, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_panel(c.frame, c.command), c.panel) << c.name;
  }
}

TEST(ClaudeMenuPanel, DrawnCentredAndOfferedToTheDesktop) {
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  cm::Menu menu;
  menu.command = ClaudeCommand::Tasks;
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 120, 40});
  menu.render(buf, buf.area(), theme);
  // No screen yet: the placeholder in a 48 × 3 panel.
  EXPECT_EQ(buf.at(35, 18).symbol, " ");
  EXPECT_NE(buf.at(36, 18).symbol, " ");
  EXPECT_NE(buf.at(83, 20).symbol, " ");
  EXPECT_EQ(buf.at(84, 20).symbol, " ");
  EXPECT_NE(claude_row(buf, 19).find("Opening Claude Code\u2026"), std::string::npos) << buf.plain_text();
  EXPECT_NE(claude_row(buf, 18).find(" Claude Code subagents "), std::string::npos);
  EXPECT_EQ(menu.native().body, "Opening Claude Code\u2026");
  EXPECT_EQ(menu.native().title, "Claude Code \u00b7 /tasks");
  ASSERT_EQ(menu.native().keys.size(), 3u);
  EXPECT_EQ(menu.native().keys[2].key, "Enter");
  EXPECT_FALSE(menu.native().monospace_body);  // the placeholder is prose

  // An empty panel still shows the placeholder, but the desktop text is empty.
  menu.frame = claude_frame({"x"}, true);
  buf.reset();
  menu.render(buf, buf.area(), theme);
  EXPECT_NE(buf.plain_text().find("Opening Claude Code\u2026"), std::string::npos);
  EXPECT_EQ(menu.native().body, "");

  // 40 rows wider than 100 columns: a 104-column panel, 32 rows shown,
  // each cut at the inner edge; two leading spaces are dropped, not four.
  std::vector<std::string> lines{"\u276F /tasks"};
  lines.push_back("    indented");
  lines.push_back("  two");
  for (int i = 2; i < 40; ++i) lines.push_back(std::to_string(i) + std::string(110, 'z'));
  menu.frame = claude_frame(lines, false);
  buf.reset();
  menu.render(buf, buf.area(), theme);
  // 104 × 34 centred in 120 × 40: columns 8 to 111, rows 3 to 36.
  EXPECT_NE(buf.at(8, 3).symbol, " ");
  EXPECT_EQ(buf.at(7, 3).symbol, " ");
  EXPECT_NE(buf.at(111, 36).symbol, " ");
  EXPECT_EQ(claude_row(buf, 37), std::string(120, ' '));
  EXPECT_EQ(claude_cells(buf, 4, 9, 12), "  indented  ");
  EXPECT_EQ(claude_cells(buf, 5, 9, 5), "two  ");
  EXPECT_EQ(claude_cells(buf, 35, 9, 4), "31zz");
  EXPECT_EQ(buf.at(110, 6).symbol, "z");
  EXPECT_EQ(menu.native().body.substr(0, 18), "    indented\n  two");
  EXPECT_TRUE(menu.native().monospace_body);  // screen lines keep their columns on the desktop

  // On a 30-column area the panel is 28 wide, one column from each edge.
  kelvo_term::Buffer narrow(kelvo_term::Rect{0, 0, 30, 10});
  menu.render(narrow, narrow.area(), theme);
  EXPECT_EQ(narrow.at(0, 1).symbol, " ");
  EXPECT_NE(narrow.at(1, 1).symbol, " ");
  EXPECT_NE(narrow.at(28, 1).symbol, " ");
  EXPECT_EQ(narrow.at(29, 1).symbol, " ");
}

// The UI on the Claude Code backend over the scripted client, its clock fake.
class ClaudeMenuFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    client = kelvo_tui::testing::prompt_client();
    client->results["commands/list"] = kelvo_base::parse_json(
        R"({"commands":[{"name":"tasks","source":"workspace","has_shell_includes":false,"has_url_includes":false},)"
        R"({"name":"zz","source":"user","has_shell_includes":false,"has_url_includes":false}]})");
    client->results["thread/terminal/input"] = kelvo_base::parse_json(R"({"ok":false})");
    app = kelvo_tui::testing::start_app(client);
    app->clock = &clock;
    app->agent_backend = kelvo_tui::app::AgentBackendChoice::ClaudeCode;
    // As typing "/" refreshes it: the menu's four names join the catalogue.
    runtime.block_on(app->refresh_command_catalog());
  }
  void type_enter(const std::string& text) {
    app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
    app->composer.insert_text(text);
    press(code(KeyCode::Kind::Enter));
  }
  // Each step, then the answers it asked for, as the next loop pass takes them.
  void press(kelvo_term::KeyEvent key) {
    runtime.block_on(kelvo_tui::testing::answered(*app, kelvo_tui::app::handle_input_event(*app, key)));
  }
  void paste(std::string text) {
    runtime.block_on(kelvo_tui::testing::answered(
        *app, kelvo_tui::app::handle_input_event(*app, kelvo_term::PasteEvent{std::move(text)})));
  }
  void screen(std::vector<std::string> lines, bool ready, bool closed = false) {
    client->results["thread/terminal/read"] = kelvo_base::to_json(claude_frame(std::move(lines), ready, closed));
  }
  bool poll() {
    const bool changed = runtime.block_on(cm::poll(*app, clock.now()));
    return runtime.block_on(kelvo_tui::testing::collect_answers(*app)) || changed;
  }
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& request : client->sent) n += request.method == method ? 1 : 0;
    return n;
  }
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (const auto& request : client->sent) {
      if (request.method == "thread/terminal/input") out.push_back(kelvo_base::to_json_string(*request.params));
    }
    return out;
  }
  std::string last_text() const { return std::string(app->timeline.items().back().text()); }

  kelvo_base::Runtime runtime;
  kelvo_tui::FakeClock clock;
  std::shared_ptr<kelvo_tui::testing::ScriptedClient> client;
  std::unique_ptr<kelvo_tui::app::TuiApp> app;
};

TEST_F(ClaudeMenuFlow, TheCatalogueTakesTheFourMenuNames) {
  std::vector<std::string> names;
  for (const auto& command : app->command_catalog) names.push_back(command.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* name : {"workflows", "tasks", "agents", "subagents"}) {
    const auto found = std::find_if(app->command_catalog.begin(), app->command_catalog.end(),
                                    [&](const auto& c) { return c.name == name; });
    ASSERT_NE(found, app->command_catalog.end()) << name;
    EXPECT_EQ(found->source, "Claude Code");
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
  }
  EXPECT_EQ(cm::native_command("subagents"), ClaudeCommand::Tasks);
  EXPECT_EQ(cm::native_command("Tasks"), std::nullopt);
}

TEST_F(ClaudeMenuFlow, OpensTypesItsCommandOnceReadyAndClosesAtThePrompt) {
  type_enter("/workflows   foo  bar ");
  ASSERT_TRUE(app->claude_code_menu);
  EXPECT_EQ(app->claude_code_menu->arguments, "foo  bar");
  EXPECT_EQ(app->claude_code_menu->command, ClaudeCommand::Workflows);
  EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "");
  EXPECT_EQ(count("commands/expand"), 0u);
  EXPECT_EQ(count("thread/terminal/read"), 0u);

  // Busy at first: read, but nothing typed; a second poll within 110 ms reads nothing.
  screen({"Claude is thinking"}, false);
  EXPECT_TRUE(poll());
  EXPECT_EQ(count("thread/terminal/read"), 1u);
  EXPECT_TRUE(inputs().empty());
  clock.advance(std::chrono::milliseconds(109));
  EXPECT_FALSE(poll());
  EXPECT_EQ(count("thread/terminal/read"), 1u);
  // The same screen again asks for no redraw.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(poll());
  EXPECT_EQ(count("thread/terminal/read"), 2u);

  // Ready: the command goes to the main thread once (an "ok" false counts).
  screen({"\u276F "}, true);
  clock.advance(std::chrono::milliseconds(110));
  EXPECT_TRUE(poll());
  EXPECT_EQ(inputs(), (std::vector<std::string>{
                          R"({"threadId":"thread-main","input":{"kind":"command","command":"workflows","arguments":"foo  bar"}})"}));
  ASSERT_TRUE(app->claude_code_menu);
  EXPECT_TRUE(app->claude_code_menu->command_sent);
  clock.advance(std::chrono::milliseconds(110));
  poll();
  EXPECT_EQ(inputs().size(), 1u);
  EXPECT_FALSE(app->claude_code_menu->menu_entered);

  // Claude Code shows its menu (its controls stripped); keys go there.
  screen({"  Dynamic workflows\x1b[0m", "  \xc2\x9b run a"}, false);
  clock.advance(std::chrono::milliseconds(110));
  EXPECT_TRUE(poll());
  EXPECT_TRUE(app->claude_code_menu->menu_entered);
  EXPECT_EQ(app->claude_code_menu->frame->lines,
            (std::vector<std::string>{"  Dynamic workflows[0m", "   run a"}));
  press(code(KeyCode::Kind::Down));
  press(ch(U'q'));
  press(code(KeyCode::Kind::Home));  // no conversion: nothing sent
  paste("x\r\ny");
  EXPECT_EQ(inputs().size(), 4u);
  EXPECT_EQ(inputs()[1], R"({"threadId":"thread-main","input":{"kind":"key","key":"Down"}})");
  EXPECT_EQ(inputs()[3], R"({"threadId":"thread-main","input":{"kind":"paste","text":"x\ny"}})");
  // The composer saw none of it.
  EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "");

  // Esc inside Claude Code's menu keeps the panel; back at the prompt it closes.
  press(code(KeyCode::Kind::Esc));
  EXPECT_TRUE(app->claude_code_menu);
  EXPECT_EQ(inputs().back(), R"({"threadId":"thread-main","input":{"kind":"key","key":"Escape"}})");
  screen({"\u276F "}, true);
  clock.advance(std::chrono::milliseconds(110));
  EXPECT_TRUE(poll());
  EXPECT_FALSE(app->claude_code_menu);
  for (const std::string& line : app->recent_events) EXPECT_FALSE(line.starts_with("error:")) << line;
}

TEST_F(ClaudeMenuFlow, EscapeAndClosingRules) {
  // Esc before Claude Code was ever ready closes at once, sending nothing.
  type_enter("/agents");
  ASSERT_TRUE(app->claude_code_menu);
  EXPECT_EQ(app->claude_code_menu->command, ClaudeCommand::Tasks);
  press(code(KeyCode::Kind::Esc));
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_TRUE(inputs().empty());

  // The command without arguments has no "arguments" key; Esc while the
  // last screen showed the prompt closes after sending Escape.
  type_enter("/subagents");
  screen({"\u276F "}, true);
  poll();
  EXPECT_EQ(inputs().back(), R"({"threadId":"thread-main","input":{"kind":"command","command":"tasks"}})");
  press(code(KeyCode::Kind::Esc));
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_EQ(inputs().back(), R"({"threadId":"thread-main","input":{"kind":"key","key":"Escape"}})");

  // Reopening while open starts over and sends the new command once ready
  // (the palette can; typed keys go to the open menu).
  type_enter("/tasks");
  cm::open(*app, ClaudeCommand::Workflows, " ");
  EXPECT_FALSE(app->claude_code_menu->command_sent);
  EXPECT_EQ(app->claude_code_menu->arguments, "");
  poll();
  EXPECT_EQ(inputs().back(), R"({"threadId":"thread-main","input":{"kind":"command","command":"workflows"}})");

  // A closed terminal closes the menu with its message.
  cm::open(*app, ClaudeCommand::Tasks, "");
  screen({"bye"}, false, true);
  EXPECT_TRUE(poll());
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_EQ(last_text(), "Claude Code menu: Claude Code exited");

  // A failing paste keeps the menu; a failing key closes it.
  type_enter("/tasks");
  client->errors["thread/terminal/input"] = {-32000, "Claude Code exited. Unload and resume the thread to reopen it.",
                                             std::nullopt};
  paste("p");
  ASSERT_TRUE(app->claude_code_menu);
  EXPECT_EQ(last_text(), "Claude Code menu: Claude Code exited. Unload and resume the thread to reopen it.");
  press(ch(U'x'));
  EXPECT_FALSE(app->claude_code_menu);

  // A refused menu command and a failing read close it too.
  type_enter("/tasks");
  screen({"\u276F "}, true);
  EXPECT_TRUE(poll());
  EXPECT_FALSE(app->claude_code_menu);
  client->errors.erase("thread/terminal/input");
  client->errors["thread/terminal/read"] = {-32001, "no terminal", std::nullopt};
  type_enter("/tasks");
  EXPECT_TRUE(poll());
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_EQ(app->recent_events.back(), "error: Claude Code menu: no terminal");
}

TEST_F(ClaudeMenuFlow, BelongsToItsThreadAndBackend) {
  // Not while a turn runs: the composer stays empty and no menu opens.
  app->active_turn_id = "turn-1";
  type_enter("/workflows");
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_EQ(last_text(), "Finish the current Claude Code turn to open its menu.");
  EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "");
  app->active_turn_id.reset();

  // Another thread shown: the menu closes before anything reaches either thread.
  type_enter("/tasks");
  screen({"\u276F "}, true);
  app->thread_id = "thread-other";
  EXPECT_TRUE(poll());
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_EQ(count("thread/terminal/read"), 0u);

  // Another backend: the next key closes it and is not forwarded.
  app->thread_id = "thread-main";
  type_enter("/tasks");
  app->agent_backend = kelvo_tui::app::AgentBackendChoice::BuiltIn;
  press(ch(U'x'));
  EXPECT_FALSE(app->claude_code_menu);
  EXPECT_TRUE(inputs().empty());

  // With another backend the names are the UI's own commands again.
  type_enter("/agents");
  EXPECT_FALSE(app->claude_code_menu);
}

TEST_F(ClaudeMenuFlow, AClaudeCodeThatHoldsItsThreadHoldsNeitherTheLoopNorTheWayOut) {
  type_enter("/tasks");
  screen({"\u276F "}, true);
  poll();
  screen({"  Background", "  > lint-agent"}, false);
  clock.advance(std::chrono::milliseconds(110));
  poll();
  ASSERT_TRUE(app->claude_code_menu && app->claude_code_menu->menu_entered);

  // Claude Code takes nothing more: each step returns, the requests wait in order.
  client->held = {"thread/terminal/input", "thread/terminal/read"};
  const auto step = [&](kelvo_term::Event event) {
    runtime.block_on(kelvo_tui::app::handle_input_event(*app, std::move(event)));
  };
  const auto loop_pass = [&] {
    clock.advance(std::chrono::milliseconds(110));
    runtime.block_on(app->finish_background_requests_if_ready());
    return runtime.block_on(cm::poll(*app, clock.now()));
  };
  step(kelvo_term::PasteEvent{"big"});
  EXPECT_FALSE(loop_pass());
  EXPECT_FALSE(loop_pass());  // one read at a time
  step(code(KeyCode::Kind::Down));
  step(code(KeyCode::Kind::Esc));
  EXPECT_EQ(app->background_requests.size(), 4u);
  ASSERT_TRUE(app->claude_code_menu);
  // A second Esc while the first is unanswered leaves; keys are the UI's again.
  step(code(KeyCode::Kind::Esc));
  EXPECT_FALSE(app->claude_code_menu);
  app->composer = kelvo_tui::app::composer::composer_textarea(app->theme);
  step(ch(U'x'));
  EXPECT_EQ(kelvo_tui::app::composer::composer_text(app->composer), "x");

  // Once Claude Code answers, everything reached it in the order made, and
  // the answers of the closed menu neither reopen it nor say anything.
  client->release();
  runtime.block_on(kelvo_tui::testing::collect_answers(*app));
  EXPECT_TRUE(app->background_requests.empty());
  EXPECT_FALSE(app->claude_code_menu);
  const std::vector<std::string> sent = inputs();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"({"threadId":"thread-main","input":{"kind":"paste","text":"big"}})");
  EXPECT_EQ(sent[2], R"({"threadId":"thread-main","input":{"kind":"key","key":"Down"}})");
  EXPECT_EQ(sent[3], R"({"threadId":"thread-main","input":{"kind":"key","key":"Escape"}})");
  EXPECT_EQ(count("thread/terminal/read"), 3u);
  for (const std::string& line : app->recent_events) EXPECT_FALSE(line.starts_with("error:")) << line;
}

TEST_F(ClaudeMenuFlow, TheLoopPollsOnItsClock) {
  // input_wait gives the open menu 100 ms waits; the poll itself reads at
  // most once per 110 ms of the clock, however often it runs.
  type_enter("/tasks");
  screen({"busy"}, false);
  for (int step = 0; step < 100; ++step) {
    poll();
    clock.advance(std::chrono::milliseconds(10));
  }
  // 1,000 ms: reads at 0, 110, …, 990.
  EXPECT_EQ(count("thread/terminal/read"), 10u);
  EXPECT_EQ(kelvo_tui::app::input_wait(*app, true, clock.now(), clock.now()).timeout, std::chrono::milliseconds(100));
}

}  // namespace
