// The composer's popups as a user meets them: the real `kelvo` in a private
// tmux server, typing "@" and "/" into a project folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiComposerProgramTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiComposerProgramTest, MentionPopupOffersProjectFilesAndSlashShowsCommands) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path work = root_ / "work";
  std::filesystem::create_directories(work / "src");
  std::ofstream(work / "src" / "main_module.cc") << "int main() {}\n";
  std::ofstream(work / "README.md") << "# project\n";
  std::filesystem::create_directories(work / ".kelvo" / "commands");
  std::ofstream(work / ".kelvo" / "commands" / "review-code.md") << "---\ndescription: Review the code\n---\nReview it.\n";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("look at @main_mo");
  ASSERT_TRUE(shows(" Files @ mention  tab/enter insert  up/down select")) << screen();
  EXPECT_TRUE(shows(" > src/main_module.cc")) << screen();
  keys("Tab");
  EXPECT_TRUE(shows("look at @src/main_module.cc")) << screen();
  EXPECT_TRUE(hides("@ mention")) << screen();

  // Enter takes the row too, and sends nothing.
  type("and @READ");
  ASSERT_TRUE(shows(" > README.md")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("look at @src/main_module.cc and @README.md")) << screen();
  EXPECT_TRUE(hides("@ mention")) << screen();
  EXPECT_EQ(screen().find("❯ look at"), std::string::npos) << screen();

  // An emptied composer and "/" open the slash-command menu.
  keys("C-u");
  ASSERT_TRUE(hides("@README.md")) << screen();
  type("/review-");
  EXPECT_TRUE(shows(" Slash commands  tab complete  enter run  up/down select")) << screen();
  EXPECT_TRUE(shows(" > /review-code - Review the code")) << screen();
  keys("Tab");
  EXPECT_TRUE(hides("Slash commands")) << screen();
  // The completion ends with a blank, ready for the arguments.
  type("x");
  EXPECT_TRUE(shows("▌ /review-code x")) << screen();
}

// Escape closes the slash-command list first; only an Escape over nothing
// open asks to leave.
TEST_F(TuiComposerProgramTest, EscapeClosesTheSlashListBeforeAskingToQuit) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/");
  ASSERT_TRUE(shows(" Slash commands  tab complete  enter run  up/down select")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Slash commands")) << screen();
  EXPECT_EQ(screen().find("Close the TUI?"), std::string::npos) << screen();
  EXPECT_TRUE(shows("▌ /")) << screen();
  // Typing opens the list again.
  type("he");
  EXPECT_TRUE(shows(" Slash commands")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Slash commands")) << screen();
  keys("Escape");
  EXPECT_TRUE(shows("Close the TUI?")) << screen();
}

// A prompt of wide characters keeps every one of its rows inside the
// window, each with its bar: none spills onto a row of its own.
TEST_F(TuiComposerProgramTest, WideCharacterPromptRowsStayInsideTheWindow) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::string prompt = "[t002] 漢字かな交じり 全角ＡＢＣ 🎉 ✅ 🚀";
  for (int i = 1; i <= 60; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, " P%04d", i);
    prompt += word;
  }
  prompt += " QQ";
  for (const int width : {60, 100, 160}) {
    SCOPED_TRACE(width);
    // A server of its own for each width: the one before may still be going away.
    socket_ = (root_ / ("tmux-" + std::to_string(width) + ".sock")).string();
    start({});
    ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
    tmux("resize-window -t ui -x " + std::to_string(width) + " -y 40");
    ASSERT_TRUE(eventually([&] { return pane("#{pane_width}") == std::to_string(width); }));
    type(prompt);
    keys("Enter");
    ASSERT_TRUE(shows("hello from kelvo")) << screen();
    std::istringstream rows(screen());
    std::size_t prompt_rows = 0;
    for (std::string row; std::getline(rows, row);) {
      if (row.find("P00") == std::string::npos && row.find("QQ") == std::string::npos) continue;
      ++prompt_rows;
      EXPECT_EQ(row.rfind("▌", 0), 0u) << "a prompt row without its bar:\n" << screen();
    }
    EXPECT_GE(prompt_rows, 2u) << screen();
    EXPECT_NE(screen().find("QQ"), std::string::npos) << screen();
    tmux("kill-server");
  }
}

}  // namespace
