// The terminal UI's help, panels and key bindings as a user meets them: the
// real `kelvo` in a private tmux server with the mock model provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiPanelsProgramTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  bool on_screen(const std::string& text) const { return screen().find(text) != std::string::npos; }
};

TEST_F(TuiPanelsProgramTest, WelcomeShortcutsEventLogAndAReboundModeKey) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // The user moves mode cycling from Shift+Tab to Ctrl+Y.
  std::ofstream(root_ / "config" / "config.toml") << "[tui.keymap]\n\"mode/cycle\" = \"ctrl+y\"\n";
  start({"--mode", "default"});

  // The welcome logo builds up to its full star.
  ASSERT_TRUE(eventually([&] { return on_screen("────✦────") && on_screen("   ╲ │ ╱") && on_screen("   ╱ │ ╲"); }))
      << screen();
  EXPECT_FALSE(on_screen("Welcome to Kelvo"));
  EXPECT_TRUE(on_screen("? shortcuts")) << screen();

  // "?" in the empty composer opens the help, which shows the rebound key.
  tmux("send-keys -t ui -l '?'");
  ASSERT_TRUE(eventually([&] { return on_screen(" shortcuts  [?] "); })) << screen();
  const std::string help = screen();
  EXPECT_NE(help.find("  ctrl+y            cycle mode"), std::string::npos) << help;
  EXPECT_NE(help.find("  shift+enter       newline"), std::string::npos) << help;
  EXPECT_NE(help.find("Esc close   ? close   Enter close"), std::string::npos) << help;
  tmux("send-keys -t ui Escape");
  ASSERT_TRUE(eventually([&] { return !on_screen(" shortcuts  [?] "); })) << screen();
  // Esc closed only the help: no quit question, and "?" was never typed.
  EXPECT_FALSE(on_screen("Close the TUI?")) << screen();
  EXPECT_TRUE(on_screen("Ask Kelvo to work on this repo")) << screen();

  // Ctrl+L shows the event log with its own message.
  tmux("send-keys -t ui C-l");
  ASSERT_TRUE(eventually([&] { return on_screen(" events ───") && on_screen("• event log shown"); })) << screen();

  // Shift+Tab no longer cycles the mode; Ctrl+Y does, once.
  EXPECT_TRUE(on_screen("Approve")) << screen();
  tmux("send-keys -t ui BTab");
  tmux("send-keys -t ui C-y");
  ASSERT_TRUE(eventually([&] { return on_screen("Accept All"); })) << screen();
  EXPECT_FALSE(on_screen("Plan  ")) << screen();

  tmux("send-keys -t ui C-c");
  ASSERT_TRUE(eventually([&] { return on_screen("Close the TUI?"); })) << screen();
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

}  // namespace
