// The command palette as a user meets it in the real kelvo-desktop under
// Xvfb: opened from the switcher's "Commands" row or by Ctrl+Shift+K, its
// sources filter the entries, typed text reaches the session's query, and a
// clicked or entered entry acts (here the permission mode, which the
// composer's chip shows); its "Esc" control closes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

  // A source row filters the entries to that source. Its first entry is the
  // selected one.
  ASSERT_EQ(ask("click Permissions"), "ok\n");
  tree = tree_when([](const std::string& t) {
    return has(t, "button selected Permissions\n") && has(t, "button - All commands\n") &&
           has(t, "button selected Accept All\n") && has(t, "Plan\n");
  });
  ASSERT_TRUE(has(tree, "button selected Permissions\n")) << tree;
  EXPECT_TRUE(has(tree, "button selected Accept All\n")) << tree;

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

// Keys bound in [tui.keymap] to the palette and the permission modes work in
// the window as they do in a terminal: the window's own key map sends the
// commands they name.
TEST_F(PaletteProgramTest, KeysBoundInTheKeymapOpenThePaletteAndCycleTheModes) {
  std::ofstream(config() / "config.toml") << "[policy_modes]\ndefault = \"default\"\n\n[tui.keymap]\n"
                                             "\"palette/open\" = \"alt+p\"\n\"mode/cycle\" = \"alt+y\"\n";
  std::filesystem::permissions(config() / "config.toml",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_TRUE(has(tree, "input - Message\n")) << tree << logs();
  ASSERT_FALSE(has(tree, "button - Accept All\n")) << tree;

  ASSERT_EQ(ask("key alt+p"), "ok\n");
  tree = a11y_with({kSearch});
  ASSERT_TRUE(has(tree, kSearch)) << tree << logs();
  ASSERT_EQ(ask("key escape"), "ok\n");
  tree = tree_when([](const std::string& t) { return !has(t, kSearch); });
  ASSERT_FALSE(has(tree, kSearch)) << tree;

  ASSERT_EQ(ask("key alt+y"), "ok\n");
  tree = tree_when([](const std::string& t) { return has(t, "button - Accept All\n"); });
  EXPECT_TRUE(has(tree, "button - Accept All\n")) << tree << logs();
}

// In a short window the sources column scrolls: each source keeps its line,
// the wheel over the column brings the last one into view, and a click on
// it filters by it. Squeezed into the column, they were drawn over each
// other and the last ones could not be reached.
TEST_F(PaletteProgramTest, ManySourcesInAShortWindowScrollInTheirColumn) {
  start();
  ASSERT_TRUE(has(a11y_with({"tab selected proj", "input - Message\n"}), "input - Message\n")) << logs();
  ASSERT_TRUE(xdo({"search", "--onlyvisible", "--pid", std::to_string(desktop_), ".", "windowsize", "1080", "300"}));
  ASSERT_EQ(ask("key ctrl+shift+k"), "ok\n");
  const std::string tree = a11y_with({kSearch, "button selected All commands\n", "Palette entries"});
  // The source rows: the buttons from "All commands" to the entries' list.
  std::vector<std::string> sources;
  std::istringstream lines(tree.substr(tree.find("button selected All commands\n")));
  for (std::string line; std::getline(lines, line) && line.find("Palette entries") == std::string::npos;) {
    const std::size_t name = line.find("button - ");
    if (name == std::string::npos) continue;
    // A name found elsewhere in the window too (the title bar's "Commands")
    // would not name the row.
    const std::string title = line.substr(name + 9);
    const std::string button = "button - " + title + "\n";
    if (tree.find(button) == tree.rfind(button)) sources.push_back(title);
  }
  ASSERT_GE(sources.size(), 6u) << tree;
  const std::string& last = sources.back();
  const auto first_top = top("All commands");
  const auto window_bottom = where_at("All commands", 3).value_or(0) + where_at("All commands", 5).value_or(0);
  ASSERT_TRUE(first_top);
  // Each row a line tall, below the one before.
  int below = *first_top + where_at("All commands", 9).value_or(0);
  for (const std::string& name : sources) {
    EXPECT_GE(where_at(name, 9).value_or(0), 24) << name << " is squeezed below its line";
    EXPECT_GE(top(name).value_or(0), below) << name << " lies over the source above it";
    below = top(name).value_or(0) + where_at(name, 9).value_or(0);
  }
  const int last_top = top(last).value_or(0);
  ASSERT_GT(last_top + where_at(last, 9).value_or(0), window_bottom) << "the sources fit: no scrolling to test";
  shot("palette-sources-short");

  // The wheel over the column scrolls it, not the entries beside it.
  const std::string entry_before = ask("where #1 Palette entries");
  point_at("All commands");
  ASSERT_TRUE(xdo({"click", "--repeat", "30", "--delay", "30", "5"}));
  std::optional<int> moved;
  for (int i = 0; i < 50; ++i) {
    moved = top(last);
    if (moved && *moved + where_at(last, 9).value_or(0) <= window_bottom) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(moved);
  EXPECT_LE(*moved + where_at(last, 9).value_or(0), window_bottom) << "the last source did not come into view";
  EXPECT_LT(top("All commands").value_or(0), *first_top);
  EXPECT_EQ(ask("where #1 Palette entries"), entry_before);
  shot("palette-sources-scrolled");
  EXPECT_TRUE(ask("hit " + last).find("/sources/source#") != std::string::npos)
      << ask("hit " + last);
  ASSERT_TRUE(real_click(last));
  EXPECT_TRUE(has(a11y_with({"button selected " + last + "\n"}), "button selected " + last + "\n"));

  // Back up, "All commands" is where it was.
  ASSERT_TRUE(xdo({"click", "--repeat", "30", "--delay", "30", "4"}));
  for (int i = 0; i < 50 && top("All commands") != first_top; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(top("All commands"), first_top);
}

}  // namespace
}  // namespace kelvo_desktop_test
