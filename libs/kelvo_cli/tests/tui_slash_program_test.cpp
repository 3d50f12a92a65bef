// Slash commands as a user types them: the real `kelvo` on the mock provider
// in a private tmux server, the menu, Tab, /help, a usage error and commands
// answered by the real app server, and the swarm and ultra modes.
#include <gtest/gtest.h>

#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiSlashProgramTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiSlashProgramTest, MenuHelpUsageErrorsAndServerCommands) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  // The menu filters while the name is typed; Tab completes it.
  type("/hel");
  ASSERT_TRUE(shows(" > /help - Show available commands and common workflows.")) << screen();
  keys("Tab");
  // The trailing blank is not in the captured text; the menu closing shows it.
  ASSERT_TRUE(hides("Slash commands")) << screen();
  ASSERT_TRUE(shows("▌ /help")) << screen();
  keys("Enter");
  // The help is longer than the screen: its last lines stay in view.
  EXPECT_TRUE(shows("/pagewick:craft <task> - Craft a reusable Pagewick CLI script.")) << screen();
  EXPECT_TRUE(shows("/help - Show available commands and common workflows.")) << screen();
  EXPECT_TRUE(shows("▌ Ask Kelvo to work on this repo")) << screen();  // the composer is empty again

  // A usage error names the usage and gives the typed text back.
  type("/retry Discard");
  keys("Enter");
  ASSERT_TRUE(shows("usage: /retry [discard]")) << screen();
  EXPECT_TRUE(shows("▌ /retry Discard")) << screen();
  keys("C-u");
  ASSERT_TRUE(hides("▌ /retry Discard")) << screen();

  // /compact asks the server, which has nothing to compact yet.
  type("/compact");
  keys("Enter");
  EXPECT_TRUE(shows("Context compaction skipped: empty_transcript.")) << screen();

  // A word the catalogue lacks is an ordinary prompt to the model.
  type("/nope");
  keys("Enter");
  EXPECT_TRUE(shows("hello from kelvo")) << screen();

  // The goal goes through the real server and comes back in the footer
  // (the server then keeps working towards it, so it comes last; against the
  // mock its turns follow one another so fast in an optimised build that the
  // timeline's summary line scrolls away at once: the timeline's form is
  // checked where the model waits, in the workflows test).
  type("/goal ship the release");
  keys("Enter");
  EXPECT_TRUE(shows("goal:active:ship the release")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// Turning the swarm on under the approving mode offers to switch first; the
// composer's status row names the modes that are on.
TEST_F(TuiSlashProgramTest, SwarmModeAsksToLeaveTheApprovingMode) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({"--mode", "default"});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/agent-swarm on");
  keys("Enter");
  ASSERT_TRUE(shows("Switch to Accept All for the swarm?")) << screen();
  EXPECT_TRUE(shows("Agent-swarm policy")) << screen();
  keys("n");
  ASSERT_TRUE(shows("Keeping default policy mode.")) << screen();
  EXPECT_TRUE(hides("Switch to Accept All for the swarm?")) << screen();
  EXPECT_TRUE(shows("▌ Approve - Agent Swarm  Mock — None")) << screen();

  type("/agent-swarm off");
  keys("Enter");
  ASSERT_TRUE(shows("Agent-swarm mode off.")) << screen();
  type("/agent-swarm on");
  keys("Enter");
  ASSERT_TRUE(shows("Switch to Accept All for the swarm?")) << screen();
  keys("y");
  ASSERT_TRUE(shows("Permissions set to Accept All.")) << screen();
  EXPECT_TRUE(shows("▌ Accept All - Agent Swarm  Mock — None")) << screen();

  type("/ultra on");
  keys("Enter");
  EXPECT_TRUE(shows("▌ Accept All - Ultra · Agent Swarm  Mock — None")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// The listing commands against the real server: each asks it and shows its
// answer (or says there is nothing), and none starts a turn; /model opens the
// provider popup.
TEST_F(TuiSlashProgramTest, ListingCommandsAnswerFromTheServer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  const struct {
    const char* typed;
    const char* shown;
  } cases[] = {
      {"/tasks", "No background tasks."},
      {"/ps", "No Kelvo-owned processes."},
      {"/ps stop-all", "Use /ps stop-all --confirm to stop all Kelvo-owned processes."},
      {"/agents", "No configured subagents."},
      {"/fork status", "This thread is not a fork. Use /fork <name> to fork the conversation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    type(c.typed);
    keys("Enter");
    EXPECT_TRUE(shows(c.shown)) << screen();
  }
  EXPECT_EQ(screen().find("hello from kelvo"), std::string::npos) << screen();

  // /model names the model and opens the provider popup; Esc closes it.
  type("/model");
  keys("Enter");
  EXPECT_TRUE(shows("Menu (Enter select, Esc close)")) << screen();
  EXPECT_TRUE(shows("› Agent backend")) << screen();
  keys("Escape");
  EXPECT_TRUE(hides("Menu (Enter select, Esc close)")) << screen();
  EXPECT_TRUE(shows("Active model: kelvo/mock/mock. Opening model settings.")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

}  // namespace
