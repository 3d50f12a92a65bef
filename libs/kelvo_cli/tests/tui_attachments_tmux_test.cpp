// Image attachments in the composer as a user meets them: the real `kelvo`
// in a private tmux server, image files pasted as paths, and the band that
// lists them with its remove buttons, Backspace and the mouse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiAttachmentsTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // Image files in the project folder, each pasted as its own path.
  void attach(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      std::ofstream(root_ / "work" / name, std::ios::binary) << "PNGBYTES";
      tmux("set-buffer -b img " + shell_quoted(name));
      tmux("paste-buffer -p -d -b img -t ui");
      ASSERT_TRUE(shows("image " + name)) << screen();
    }
  }
  // Screen row and column of the first cell of `text`, or (-1, -1).
  std::pair<int, int> where(const std::string& text) const {
    std::istringstream lines(screen());
    int row = 0;
    for (std::string line; std::getline(lines, line); ++row) {
      const std::size_t at = line.find(text);
      // Columns count cells; the rows searched here hold ASCII before the text.
      if (at != std::string::npos) return {row, static_cast<int>(at)};
    }
    return {-1, -1};
  }
  // A left click at a cell, as an SGR mouse report (1-based coordinates).
  void click(int row, int column) const {
    for (const char end : {'M', 'm'}) {
      const std::string report = "\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
      std::string hex;
      for (unsigned char c : report) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x ", c);
        hex += byte;
      }
      tmux("send-keys -t ui -H " + hex);
    }
  }
};

TEST_F(TuiAttachmentsTmuxTest, BackspaceAndTheRemoveButtonsDetachAndTheBandShowsHowManyMore) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();

  // Five images: the band lists the last three and says how many more.
  attach({"one.png", "two.png", "three.png", "four.png", "five.png"});
  EXPECT_TRUE(shows("+2 more images")) << screen();
  EXPECT_TRUE(shows("image five.png")) << screen();

  // Backspace over an empty composer marks the newest attachment; pressed
  // again on its own, it takes it off.
  keys("BSpace");
  ASSERT_TRUE(shows("Backspace again removes it")) << screen();
  EXPECT_TRUE(shows("image five.png")) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  keys("BSpace");
  ASSERT_TRUE(hides("image five.png")) << screen();
  EXPECT_TRUE(shows("image two.png")) << screen();
  EXPECT_TRUE(shows("+1 more image")) << screen();
  keys("C-l");
  EXPECT_TRUE(shows("detached image five.png")) << screen();
  keys("C-l");

  // With text typed, Backspace edits the text and keeps the attachments.
  type("ab");
  ASSERT_TRUE(shows("▌ ab")) << screen();
  keys("BSpace");
  ASSERT_TRUE(hides("▌ ab")) << screen();
  EXPECT_TRUE(shows("image four.png")) << screen();
  keys("BSpace");

  // The [x] on a row removes that attachment.
  ASSERT_TRUE(eventually([&] {
    const std::string now = screen();
    return now.find("image three.png") != std::string::npos && now.find("[x]") != std::string::npos;
  })) << screen();
  const auto [row, column] = where("image three.png");
  ASSERT_GE(row, 0) << screen();
  std::istringstream lines(screen());
  std::string line;
  for (int i = 0; i <= row; ++i) std::getline(lines, line);
  const std::size_t x = line.find("[x]");
  ASSERT_NE(x, std::string::npos) << screen();
  (void)column;
  click(row, static_cast<int>(x) + 1);
  ASSERT_TRUE(hides("image three.png")) << screen();
  EXPECT_TRUE(shows("image four.png")) << screen();
  EXPECT_TRUE(shows("image one.png")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "0") << screen();
}

// A held Backspace that clears the text stops at the attachments: the
// newest is only marked, and a deliberate press after the key is let go
// removes it.
TEST_F(TuiAttachmentsTmuxTest, AHeldBackspaceClearingTheTextKeepsTheImage) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  attach({"shot.png"});
  type("abc");
  ASSERT_TRUE(shows("▌ abc")) << screen();
  // A burst, as a key held down repeats it.
  keys("BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace");
  ASSERT_TRUE(hides("▌ abc")) << screen();
  ASSERT_TRUE(shows("Backspace again removes it")) << screen();
  EXPECT_TRUE(shows("image shot.png")) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(shows("image shot.png")) << screen();
  keys("BSpace");
  ASSERT_TRUE(hides("image shot.png")) << screen();
  keys("C-l");
  EXPECT_TRUE(shows("detached image shot.png")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
