// A thread's menu in the real kelvo-desktop under Xvfb: a secondary press on
// the thread's sidebar row opens it, and Copy › Copy resume command puts the
// shell line that resumes the thread on the clipboard.
#include <gtest/gtest.h>

#include <functional>

#include "desktop_program.hpp"

namespace kelvo_desktop_test {
namespace {

class ThreadMenuProgramTest : public ProgramTest {
 protected:
  std::string tree_when(const std::function<bool(const std::string&)>& done) {
    std::string tree;
    for (int i = 0; i < 200; ++i) {
      tree = ask("a11y");
      if (done(tree)) return tree;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tree;
  }
};

TEST_F(ThreadMenuProgramTest, TheThreadMenuCopiesTheResumeCommand) {
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+b"), "ok\n");
  tree = a11y_with({"group - Project threads", "button selected New thread\n"});
  ASSERT_NE(tree.find("button selected New thread\n"), std::string::npos) << tree;
  // The tab bar's "New thread" button comes first; the second is the row.
  ASSERT_EQ(ask("rclick #2 New thread"), "ok\n");
  tree = a11y_with({"menu - Thread menu", "menuitem - Copy\n"});
  ASSERT_NE(tree.find("menu - Thread menu"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("button - Red label\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("button - Clear label\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Copy"), "ok\n");
  tree = a11y_with({"menuitem - Copy resume command\n"});
  ASSERT_NE(tree.find("menuitem - Back\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Copy resume command"), "ok\n");
  tree = tree_when([](const std::string& t) { return t.find("menu - Thread menu") == std::string::npos; });
  EXPECT_EQ(tree.find("menu - Thread menu"), std::string::npos) << tree;
  const std::string clip = ask("clipboard");
  const std::string want = "clipboard cd -- '" + std::filesystem::canonical(project()).string() +
                           "' && kelvo --backend 'kelvo' resume '";
  EXPECT_EQ(clip.rfind(want, 0), 0U) << clip;
  EXPECT_TRUE(clip.ends_with("'\nok\n")) << clip;
  EXPECT_GT(clip.size(), want.size() + 6) << clip;  // a thread id in the quotes
}

}  // namespace
}  // namespace kelvo_desktop_test
