// The composer's popups as a user meets them: the real `kelvo` in a private
// tmux server, typing "@" and "/" into a project folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
