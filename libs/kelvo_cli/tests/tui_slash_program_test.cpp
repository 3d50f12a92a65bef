// Slash commands as a user types them: the real `kelvo` on the mock provider
// in a private tmux server, the menu, Tab, /help, a usage error and commands
// answered by the real app server.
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

  // The goal goes through the real server and comes back as its summary
  // (the server then keeps working towards it, so it comes last).
  type("/goal ship the release");
  keys("Enter");
  EXPECT_TRUE(shows("Goal active: ship the release")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

}  // namespace
