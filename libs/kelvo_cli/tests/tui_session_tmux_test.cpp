// A terminal UI session as a user drives it: the real `kelvo` in a private
// tmux server against the scripted loopback model, keys typed, the screen
// and the bytes written to the terminal read back: links, split input,
// what is left on the shell after exit, the requests of the start-up and
// the slash commands' answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TuiSessionTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // start(), with the bytes the program writes to its terminal copied to out.bin.
  void start_piped(const std::vector<std::string>& words) {
    start(words);
    tmux("pipe-pane -t ui -o " + shell_quoted("cat >> " + shell_quoted((root_ / "out.bin").string())));
  }
  bool wrote(const std::string& bytes) const {
    return eventually([&] { return read_all(root_ / "out.bin").find(bytes) != std::string::npos; });
  }
  void quit() {
    keys("C-d");
    ASSERT_TRUE(exited()) << screen();
    EXPECT_EQ(exit_status(), "0") << screen();
  }
};

// An answer's link is written as an OSC 8 hyperlink with its id; a
// character whose bytes arrive apart is typed whole; leaving writes nothing
// onto the shell but where the thread was saved.
TEST_F(TuiSessionTmuxTest, LinksCarryTheirIdSplitCharactersArriveAndExitLeavesNoNoise) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("read [the docs](https://example.com/docs) first"));
  use_fake_provider(server.base_url());
  start_piped({});
  ASSERT_TRUE(started()) << screen();

  type("where are the docs?");
  keys("Enter");
  ASSERT_TRUE(shows("read the docs first")) << screen();
  EXPECT_TRUE(wrote("\x1b]8;id=kelvo-0;https://example.com/docs\x1b\\")) << [&] {
    const std::string out = read_all(root_ / "out.bin");
    const std::size_t at = out.find("example.com");
    return kelvo_base::debug_quote(out.substr(at == std::string::npos ? 0 : (at < 40 ? 0 : at - 40), 120));
  }();

  // "é" is c3 a9: the second byte comes well after the escape delay.
  tmux("send-keys -t ui -H c3");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tmux("send-keys -t ui -H a9");
  type("t");
  EXPECT_TRUE(shows("▌ ét")) << screen();
  keys("C-u");

  quit();
  const std::string shell = screen();
  EXPECT_EQ(shell.find("runtime drained"), std::string::npos) << shell;
  EXPECT_EQ(shell.find("invalid option"), std::string::npos) << shell;
  EXPECT_NE(shell.find("kelvo resume"), std::string::npos) << shell;
}

// A tmux the program cannot reach (started by another user, or gone, yet
// named by TMUX) leaves no complaint of tmux's on the shell: the program
// only learns that it cannot change tmux's keys.
TEST_F(TuiSessionTmuxTest, ATmuxThatCannotBeReachedLeavesNoNoise) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  tmux_env_ = "TMUX=" + shell_quoted((root_ / "gone" / "default").string() + ",1,0") + " TMUX_PANE=%0";
  start({});
  ASSERT_TRUE(started()) << screen();
  quit();
  const std::string shell = tmux("capture-pane -p -S -100 -t ui");
  EXPECT_EQ(shell.find("error connecting"), std::string::npos) << shell;
  EXPECT_NE(shell.find("kelvo resume"), std::string::npos) << shell;
}

// What the start-up asks the server, recorded: "skills/list" carries an
// empty params object. A workspace command that a built-in (the UI's or the server's)
// shadows is named in the status lines, and a command file added meanwhile
// reaches the menu.
TEST_F(TuiSessionTmuxTest, StartUpRequestsShadowedCommandsAndCommandsAddedLater) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path commands = root_ / "work" / ".kelvo" / "commands";
  std::filesystem::create_directories(commands);
  std::ofstream(commands / "copy.md") << "---\ndescription: Copy the decks\n---\nCopy it.\n";
  // Named like one of the server's own commands: it gives way, the others stay.
  std::ofstream(commands / "clear.md") << "---\ndescription: Mine\n---\nClear it.\n";
  const std::string transcript = (root_ / "tui.jsonl").string();
  start({"--record-api-transcript", transcript});
  ASSERT_TRUE(started()) << screen();

  keys("C-l");
  EXPECT_TRUE(shows("is shadowed by the built-in command")) << screen();
  EXPECT_TRUE(shows("command /copy from ")) << screen();
  EXPECT_TRUE(shows("command /clear from workspace is shadowed by the built-in command")) << screen();
  keys("C-l");

  std::ofstream(commands / "deploy-now.md") << "---\ndescription: Deploy it now\n---\nDeploy.\n";
  type("/deploy");
  EXPECT_TRUE(shows(" > /deploy-now - Deploy it now")) << screen();
  keys("C-u");

  quit();
  std::ifstream in(transcript);
  ASSERT_TRUE(in.good());
  int skills = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"method\":\"skills/list\"") == std::string::npos) continue;
    ++skills;
    // A params object, empty: the server refuses a request without one.
    EXPECT_NE(line.find("\"params\":{}"), std::string::npos) << line;
  }
  EXPECT_GE(skills, 1);
}

// A command refused for its usage gives the typed text back to edit.
TEST_F(TuiSessionTmuxTest, UsageErrorsGiveTheTypedTextBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  struct Case {
    const char* typed;
    const char* error;
  };
  for (const Case& c : {Case{"/voice loud", "/voice"}, Case{"/chrome fly", "unknown /chrome action: fly"},
                        Case{"/remote fly", "unknown /remote action: fly"}}) {
    type(c.typed);
    keys("Enter");
    ASSERT_TRUE(shows(c.error)) << c.typed << "\n" << screen();
    EXPECT_TRUE(shows(std::string("▌ ") + c.typed)) << screen();
    keys("C-u");
    ASSERT_TRUE(hides(std::string("▌ ") + c.typed)) << screen();
  }
  quit();
}

// A goal the model never completes runs turn after turn; interrupting one
// pauses the goal, and no further turn starts on its own.
TEST_F(TuiSessionTmuxTest, InterruptingAGoalsTurnPausesTheGoal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  type("/goal ship it");
  keys("Enter");
  ASSERT_TRUE(shows("goal:active:ship it")) << screen();
  ASSERT_TRUE(shows("Turn completed")) << screen();
  // Esc asks to interrupt while a turn runs (to close the UI between two:
  // declined).
  bool paused = false;
  for (int attempt = 0; attempt < 10 && !paused; ++attempt) {
    keys("Escape");
    ASSERT_TRUE(eventually([&] {
      const std::string now = screen();
      return now.find("Stop the current response?") != std::string::npos ||
             now.find("Close the TUI?") != std::string::npos;
    })) << screen();
    const bool stopping = screen().find("Stop the current response?") != std::string::npos;
    keys(stopping ? "y" : "n");
    if (stopping) {
      paused = eventually([&] { return screen().find("goal:paused:ship it") != std::string::npos; });
    } else {
      // The next Esc waits for this dialog to go: on a slow screen the old
      // dialog could still show and a "n" meant for it decline the stop.
      ASSERT_TRUE(eventually([&] { return screen().find("Close the TUI?") == std::string::npos; })) << screen();
    }
  }
  ASSERT_TRUE(paused) << screen();
  EXPECT_TRUE(shows(" ready ")) << screen();
  const std::string before = screen();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(screen(), before) << "a turn started after the pause";
  quit();
}

// A goal the model sets itself is asked for, with what it will pursue;
// approved, and every command it then asks for declined, it pauses itself
// after three goal turns, and the timeline says why.
TEST_F(TuiSessionTmuxTest, AGoalTheModelSetsItselfIsAskedForAndPausesWhenEveryCommandIsDeclined) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
      "call_goal", "create_goal", kelvo_base::Json{{"objective", "tidy the notes"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("the goal is set"));
  for (int i = 0; i < 6; ++i) {
    server.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
        "call_sh" + std::to_string(i), "shell", kelvo_base::Json{{"command", "touch marker" + std::to_string(i)}}));
    server.enqueue(kelvo_fake_model_server::chat_completions_text("the command was declined"));
  }
  use_fake_provider(server.base_url());
  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();
  type("tidy the notes");
  keys("Enter");
  ASSERT_TRUE(shows("Run `create_goal`?")) << screen();
  EXPECT_TRUE(shows("The model wants to set itself a goal.")) << screen();
  EXPECT_TRUE(shows("Goal: tidy the notes")) << screen();
  // The prompt takes an answer once typing has paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  keys("y");
  ASSERT_TRUE(shows("goal:active:tidy the notes")) << screen();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shows("Command: touch marker" + std::to_string(i))) << screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keys("n");
    ASSERT_TRUE(hides("Command: touch marker" + std::to_string(i))) << screen();
  }
  ASSERT_TRUE(shows("Goal paused: the last 3 goal turns")) << screen();
  EXPECT_TRUE(shows("goal:paused:tidy the notes")) << screen();
  EXPECT_EQ(server.request_count(), 8u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "marker0"));
  quit();
}

// Another terminal's `kelvo exec resume` adds a turn to the thread the UI
// has open: the summary at exit counts what the thread stores, not only what
// this UI saw.
TEST_F(TuiSessionTmuxTest, TheExitSummaryCountsMessagesOtherProcessesStored) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  type("say hi");
  keys("Enter");
  ASSERT_TRUE(shows("hello from kelvo")) << screen();
  const std::vector<std::string> threads = stored_thread_ids(root_ / "config");
  ASSERT_EQ(threads.size(), 1u);
  const std::string& thread_id = threads.front();

  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto resumed = runtime.block_on(kelvo_base::run_process(
      kelvo_program_options({"exec", "resume", thread_id, "once more"}, root_ / "work",
                            {{"HOME", (root_ / "home").string()},
                             {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                             {"KELVO_DATA_DIR", (root_ / "config").string()}}),
      kRunLimit, ""));
  ASSERT_EQ(resumed.status.code, 0) << resumed.stdout_bytes << resumed.stderr_bytes;

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  EXPECT_TRUE(shows(", 4 messages)")) << screen();
}

// Leaving the UI ends the program at once while the start-up catalogue
// build is still reading a huge workspace; the build given up says nothing.
// Before, the program ended only with the build.
TEST_F(TuiSessionTmuxTest, LeavingEndsAtOnceWhileTheCatalogueBuildIsHeld) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  fill_with_large_commands(root_ / "work");
  start_piped({});
  ASSERT_TRUE(started()) << screen();
  const auto left = std::chrono::steady_clock::now();
  keys("C-d");
  // Timed to the terminal's closing: tmux's reaping of the process can lag
  // under load (exited() waits for that too).
  ASSERT_TRUE(eventually([&] { return pane("#{pane_dead}") == "1"; })) << screen();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
  EXPECT_LT(took.count(), 5'000) << "the program waited for the catalogue build";
  ASSERT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "0") << screen();
  EXPECT_EQ(read_all(root_ / "out.bin").find("discovery catalog"), std::string::npos) << screen();
}

}  // namespace
