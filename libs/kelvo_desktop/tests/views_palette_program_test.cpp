// The command palette as a user meets it in the real kelvo-desktop under
// Xvfb: opened from the switcher's "Commands" row or by Ctrl+Shift+K, its
// sources filter the entries, typed text reaches the session's query, and a
// clicked or entered entry acts (here the permission mode, which the
// composer's chip shows); its "Esc" control closes it.
#include <gtest/gtest.h>

#include <functional>

#include "desktop_program.hpp"

namespace kelvo_desktop_test {
namespace {

class PaletteProgramTest : public ProgramTest {
 protected:
  std::string tree_when(const std::function<bool(const std::string&)>& done) {
    std::string tree;
    for (int i = 0; i < 300; ++i) {
      tree = ask("a11y");
      if (done(tree)) return tree;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tree;
  }
  static bool has(const std::string& tree, const std::string& part) { return tree.find(part) != std::string::npos; }
};

constexpr const char* kSearch = "input - Search commands and threads\n";

TEST_F(PaletteProgramTest, ThePaletteOpensFiltersByItsSourcesAndItsEntriesAct) {
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_TRUE(has(tree, "input - Message\n")) << tree << logs();
  ASSERT_FALSE(has(tree, "button - Plan\n")) << tree;

  // The switcher's "Commands" row opens the palette in the pane.
  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  tree = a11y_with({"input - Switch to"});
  type("commands");
  tree = a11y_with({"selected Commands\n"});
  ASSERT_TRUE(has(tree, "selected Commands\n")) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({kSearch, "button selected All commands\n", "button - Permissions\n", "button - Close commands\n"});
  ASSERT_TRUE(has(tree, kSearch)) << tree << logs();
  EXPECT_FALSE(has(tree, "input - Switch to")) << tree;
  EXPECT_TRUE(has(tree, "button - Permissions\n")) << tree;

  // A source row filters the entries to that source.
  ASSERT_EQ(ask("click Permissions"), "ok\n");
  tree = tree_when([](const std::string& t) {
    return has(t, "button selected Permissions\n") && has(t, "button - All commands\n") &&
           has(t, "button - Accept All\n") && has(t, "Plan\n");
  });
  ASSERT_TRUE(has(tree, "button selected Permissions\n")) << tree;

  // Typed text is the session's query.
  type("plan");
  tree = tree_when([](const std::string& t) {
    return !has(t, "Approve\n") && !has(t, "Bypass\n") && has(t, "button selected Plan\n") && has(t, kSearch);
  });
  ASSERT_FALSE(has(tree, "Approve\n")) << tree;
  ASSERT_TRUE(has(tree, "button selected Plan\n")) << tree;

  // A click on an entry runs it: the palette closes, the mode is in force.
  ASSERT_EQ(ask("click Plan"), "ok\n");
  tree = tree_when([](const std::string& t) { return !has(t, kSearch) && has(t, "button - Plan\n"); });
  EXPECT_FALSE(has(tree, kSearch)) << tree;
  EXPECT_TRUE(has(tree, "button - Plan\n")) << tree;

  // Ctrl+Shift+K opens it again; Enter runs the selected match.
  ASSERT_EQ(ask("key ctrl+shift+k"), "ok\n");
  tree = a11y_with({kSearch});
  ASSERT_TRUE(has(tree, kSearch)) << tree;
  type("accept all");
  tree = tree_when([](const std::string& t) { return has(t, "button selected Accept All\n"); });
  ASSERT_TRUE(has(tree, "button selected Accept All\n")) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = tree_when([](const std::string& t) { return !has(t, kSearch) && has(t, "button - Accept All\n"); });
  EXPECT_FALSE(has(tree, kSearch)) << tree;
  EXPECT_TRUE(has(tree, "button - Accept All\n")) << tree;

  // The "Esc" control closes the palette without acting.
  ASSERT_EQ(ask("key ctrl+shift+k"), "ok\n");
  tree = a11y_with({"button - Close commands\n"});
  ASSERT_EQ(ask("click Close commands"), "ok\n");
  tree = tree_when([](const std::string& t) { return !has(t, kSearch); });
  EXPECT_FALSE(has(tree, kSearch)) << tree;
  EXPECT_TRUE(has(tree, "button - Accept All\n")) << tree;
}

}  // namespace
}  // namespace kelvo_desktop_test
