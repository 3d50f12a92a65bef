// Copying from the terminal UI as a user does: the real `kelvo` in a
// private tmux server, a mouse drag over an answer, and source copy mode;
// inside tmux the copies land in tmux's paste buffer.
#include <gtest/gtest.h>

#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiSelectionProgramTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  std::string screen() const { return tmux("capture-pane -p -t ui"); }
  bool on_screen(const std::string& text) const { return screen().find(text) != std::string::npos; }

  // Row and cell column (0-based) where `text` starts on screen.
  std::pair<int, int> where(const std::string& text) const {
    const std::string all = screen();
    int row = 0;
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      if (const auto at = line.find(text); at != std::string::npos) {
        int column = 0;
        for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return {row, column};
      }
      ++row;
      start = end + 1;
    }
    ADD_FAILURE() << "not on screen: " << text << "\n" << all;
    return {0, 0};
  }

  // An SGR mouse report as the terminal writes it (1-based cells).
  void mouse(int button, int row, int column, bool release) const {
    const std::string report = "\x1b[<" + std::to_string(button) + ";" + std::to_string(column + 1) + ";" +
                               std::to_string(row + 1) + (release ? "m" : "M");
    tmux("send-keys -t ui -l " + shell_quoted(report));
  }

  std::string paste_buffer() const { return tmux("show-buffer"); }
};

TEST_F(TuiSelectionProgramTest, DraggedTextAndSourceCopiesReachTheTmuxBuffer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  // Up once the UI reports mouse events in the SGR form.
  ASSERT_TRUE(eventually([&] { return pane("#{alternate_on} #{mouse_sgr_flag}") == "1 1"; })) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("say hi"));
  ASSERT_TRUE(eventually([&] { return on_screen("say hi"); })) << screen();
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] { return on_screen("hello from kelvo") && on_screen("Turn completed in"); }))
      << screen();

  // Press on "from", drag to the end of "kelvo", release: the release copies.
  const auto [row, column] = where("from kelvo");
  mouse(0, row, column, false);
  mouse(32, row, column + 6, false);
  mouse(32, row, column + 9, false);
  mouse(0, row, column + 9, true);
  EXPECT_TRUE(eventually([&] { return paste_buffer() == "from kelvo"; })) << paste_buffer() << "\n" << screen();

  // Source copy mode copies the answer's own text.
  tmux("send-keys -t ui -l /copy");
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] { return on_screen("Copy source 1/1") && on_screen("Response 1 - original Markdown"); }))
      << screen();
  tmux("set-buffer -- placeholder");
  tmux("send-keys -t ui y");
  EXPECT_TRUE(eventually([&] { return paste_buffer() == "hello from kelvo"; })) << paste_buffer() << "\n" << screen();
  // Without a system clipboard program the copy reports that (tmux still got
  // the text) and the mode stays open; with one it has closed.
  ASSERT_TRUE(eventually([&] {
    return !on_screen("Copying to clipboard...") &&
           (on_screen("Clipboard copy failed: no clipboard command available") || !on_screen("Copy source"));
  })) << screen();
  if (on_screen("Copy source")) tmux("send-keys -t ui Escape");
  EXPECT_TRUE(eventually([&] { return !on_screen("Copy source"); })) << screen();
  // The composer takes keys again.
  tmux("send-keys -t ui -l again");
  EXPECT_TRUE(eventually([&] { return on_screen("again"); })) << screen();
}

}  // namespace
