// A long pasted prompt as a user sends and reads it back: the real `kelvo`
// in tmux draws every row of its block, in order, wherever the timeline is
// scrolled.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

class TuiLongPasteTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // The numbers of the pasted lines on screen, top to bottom; each row must
  // be one of the prompt's block ("▌" and the line after the indent).
  std::vector<int> pasted_numbers() const {
    std::vector<int> numbers;
    std::istringstream rows(screen());
    const std::regex row("^▌   pasted line ([0-9]+): some text that a user pasted into the prompt *$");
    for (std::string line; std::getline(rows, line);) {
      if (line.find("pasted line ") == std::string::npos) continue;
      std::smatch m;
      if (!std::regex_match(line, m, row)) return {-1};
      numbers.push_back(std::stoi(m[1].str()));
    }
    return numbers;
  }
  // The pasted lines on screen once the screen stays the same between two
  // looks: empty unless at least 20 show, one a row, none left out or
  // repeated.
  std::vector<int> settled_run() const {
    std::vector<int> seen;
    const bool settled = eventually([&] {
      std::vector<int> numbers = pasted_numbers();
      const bool same = numbers == seen;
      seen = std::move(numbers);
      if (!same || seen.size() < 20) return false;
      for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] != seen[i - 1] + 1) return false;
      }
      return true;
    });
    return settled ? seen : std::vector<int>{};
  }
};

TEST_F(TuiLongPasteTest, APastedTenThousandLinePromptDrawsEveryRowWhereverScrolled) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_cli_test::shell_quoted;
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("summary-done"));
  use_fake_provider(server.base_url());
  {
    std::ofstream paste(root_ / "paste.txt");
    paste << "summarise this:";
    for (int i = 0; i < 10'000; ++i) paste << "\npasted line " << i << ": some text that a user pasted into the prompt";
  }

  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  tmux("load-buffer -b p " + shell_quoted((root_ / "paste.txt").string()));
  tmux("paste-buffer -p -d -b p -t ui");
  keys("Enter");
  ASSERT_TRUE(shows("summary-done")) << screen();
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  EXPECT_NE(server.requests()[0].body.find("pasted line 9999: some text"), std::string::npos);

  // From the timeline: the top of the thread, then a page at a time.
  keys("Tab");
  keys("Home");
  ASSERT_TRUE(shows("▌ ❯ summarise this:")) << screen();
  std::vector<int> run = settled_run();
  ASSERT_FALSE(run.empty()) << screen();
  EXPECT_EQ(run.front(), 0) << screen();
  for (int page = 1; page <= 3; ++page) {
    const int before = run.front();
    keys("PageDown");
    ASSERT_TRUE(eventually([&] {
      const std::vector<int> now = pasted_numbers();
      return !now.empty() && now.front() != before;
    })) << screen();
    run = settled_run();
    ASSERT_FALSE(run.empty()) << screen();
    EXPECT_GT(run.front(), before) << screen();
  }
  // The end of the block: the answer below it, then its last lines.
  keys("End");
  ASSERT_TRUE(shows("summary-done")) << screen();
  for (int i = 0; i < 3; ++i) keys("PageUp");
  ASSERT_TRUE(shows("pasted line 99")) << screen();
  run = settled_run();
  ASSERT_FALSE(run.empty()) << screen();
  EXPECT_GT(run.front(), 9'900) << screen();

  keys("Escape");
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

}  // namespace
