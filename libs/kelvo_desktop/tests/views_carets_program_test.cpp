// Where the keys go, one text caret shows, in kelvo-desktop under Xvfb with
// real X keys and pointer: the composer's, the switcher's query, the
// palette's search, an agent form's field, or the composer of whichever
// pane of a split project the pointer chose.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_carets_program_test {
namespace {

namespace kdt = kelvo_desktop_test;

class CaretProgramTest : public kdt::ProgramTest {
 protected:
  // The carets drawn once the window has settled on `count` (a frame or two
  // after the key that changed it).
  std::string carets_settled(int count) {
    const std::string want = "carets " + std::to_string(count) + "\nok\n";
    std::string got;
    for (int i = 0; i < 30; ++i) {
      got = ask("carets");
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still so a moment later: not a frame caught between two states.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ask("carets");
  }
};

TEST_F(CaretProgramTest, OneCaretShowsWhereverTheKeysGo) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Noted.";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server.base_url());
  start();
  std::string tree = a11y_with({"Recent threads", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << "the composer's";

  // The switcher's query takes the keys: its caret, and none in the composer.
  ASSERT_TRUE(xdo({"key", "ctrl+k"}));
  ASSERT_NE(a11y_with({"input - Switch to"}).find("input - Switch to"), std::string::npos) << logs();
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << "the switcher's query";
  shot("caret-switcher");
  ASSERT_TRUE(xdo({"type", "--delay", "40", "pro"}));
  ASSERT_NE(a11y_with({"input - Switch to\n"}).find("Switch to"), std::string::npos);
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << "the switcher's query, typed into";
  ASSERT_TRUE(xdo({"key", "Escape"}));
  for (int i = 0; i < 50 && ask("a11y").find("input - Switch to") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << "the composer's again";

  // The palette's search.
  ASSERT_TRUE(xdo({"key", "ctrl+shift+k"}));
  ASSERT_NE(a11y_with({"input - Search commands and threads\n"}).find("Search commands"), std::string::npos) << logs();
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << "the palette's search";
  shot("caret-palette");
  ASSERT_TRUE(xdo({"key", "Escape"}));
  for (int i = 0; i < 50 && ask("a11y").find("Search commands") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n");

  // A split project: two composers, one caret, in the pane the pointer
  // pressed, then in the other one.
  type("hello");
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_NE(a11y_with({"Noted."}, std::chrono::seconds(30)).find("Noted."), std::string::npos) << logs();
  ASSERT_TRUE(xdo({"key", "ctrl+d"}));
  for (int i = 0; i < 100; ++i) {
    tree = ask("a11y");
    std::size_t first = tree.find("input - Message\n");
    if (first != std::string::npos && tree.find("input - Message\n", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::size_t first = tree.find("input - Message\n");
  ASSERT_NE(first, std::string::npos) << tree;
  ASSERT_NE(tree.find("input - Message\n", first + 1), std::string::npos) << "two panes" << tree << logs();
  EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << "the new pane's";
  shot("caret-split");
  for (const char* pane : {"#1 Message", "#2 Message"}) {
    ASSERT_TRUE(real_click(pane)) << kdt::read_file(dir.path() / "xdotool.log");
    EXPECT_EQ(carets_settled(1), "carets 1\nok\n") << pane;
  }

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_carets_program_test
