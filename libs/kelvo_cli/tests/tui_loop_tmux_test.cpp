// The terminal UI's loop as a user meets it: an answer is on screen as soon
// as the model gives it, answering a plan exit keeps the program alive, and
// a "!command" is shown once it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "process_groups.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
namespace fake = kelvo_fake_model_server;

class TuiLoopTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

// An idle UI waits an hour here between its polls: the answer can reach the
// screen only through the event that brings it, never through a time-out.
TEST_F(TuiLoopTmuxTest, AnAnswerIsDrawnWhenItArrivesNotAtTheNextPoll) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  fake::FakeModelServer server;
  server.set_fallback([](const fake::RecordedRequest&) { return fake::chat_completions_text("the instant answer"); });
  use_fake_provider(server.base_url());
  extra_env_ = " KELVO_TUI_IDLE_WAIT_MS=3600000";
  start({});
  ASSERT_TRUE(started()) << screen();

  type("say hi");
  keys("Enter");
  ASSERT_TRUE(shows("the instant answer")) << screen();
  EXPECT_TRUE(shows("Turn completed in")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "0");
}

// The model asks to leave plan mode and then keeps the turn running (its next
// answer never comes), so the request stays open for y or n. Answering it
// once crashed the program in most sessions (a payload freed twice); several
// sessions each answer once, under the sanitizers of the test build.
// A "!command" that leaves a process holding its output is shown with its
// output soon after it exits (not after the two-minute limit, as a failure),
// and that process is stopped.
TEST_F(TuiLoopTmuxTest, AShellCommandsLeftoverHoldingItsOutputDoesNotHoldTheCommand) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  type("!(sleep 300 & echo $! > holder.pid); echo started-here");
  keys("Enter");
  ASSERT_TRUE(shows("kept its output open")) << screen();
  EXPECT_NE(screen().find("started-here"), std::string::npos) << screen();
  int holder = 0;
  std::ifstream(root_ / "work" / "holder.pid") >> holder;
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(kelvo_cli_test::process_gone_within(holder, std::chrono::seconds(5)));
}

TEST_F(TuiLoopTmuxTest, AnsweringAPlanExitKeepsTheProgramRunning) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  fake::FakeModelServer server;
  server.set_fallback([](const fake::RecordedRequest& request) {
    if (request.body.find("\"role\":\"tool\"") != std::string::npos) {
      fake::ScriptedResponse waiting;
      waiting.stall_before_headers = true;
      return waiting;
    }
    return fake::chat_completions_tool_call("call-1", "exit_plan_mode",
                                            kelvo_base::Json{{"summary", "tidy the notes"}});
  });
  use_fake_provider(server.base_url());

  for (const char* answer : {"y", "n", "y", "n"}) {
    SCOPED_TRACE(std::string("answer ") + answer);
    start({"--mode", "plan"});
    ASSERT_TRUE(started()) << screen();
    type("make a plan");
    keys("Enter");
    ASSERT_TRUE(shows("exit plan? y approve / n reject: tidy the notes")) << screen();

    keys(answer);
    ASSERT_TRUE(hides("exit plan? y approve")) << screen();
    // The key answered the request: it was not typed into the composer.
    EXPECT_EQ(screen().find("▌ " + std::string(answer) + "\n"), std::string::npos) << screen();
    EXPECT_EQ(pane("#{pane_dead}"), "0") << screen();

    keys("C-d");
    ASSERT_TRUE(exited()) << screen();
    EXPECT_EQ(exit_status(), "0") << screen();
    tmux("kill-server");
  }
  server.release_stalls();
}

}  // namespace
