// The switcher's theme page in the real kelvo-desktop under Xvfb: "Change
// theme" lists the theme files of the user's theme folder by their display
// names (one that does not load is left out), and the theme chosen is
// stored as the active one in the state file.
#include <gtest/gtest.h>

#include <functional>

#include "desktop_program.hpp"

namespace kelvo_desktop_test {
namespace {

class ThemeProgramTest : public ProgramTest {};

TEST_F(ThemeProgramTest, ChangeThemeListsTheThemesAndStoresTheChosenOne) {
  std::filesystem::create_directories(config() / "themes");
  std::ofstream(config() / "themes" / "dracula.css") << ":root { --accent: #ff5555 }\n";
  std::ofstream(config() / "themes" / "tokyo-night.css") << ":root { --accent: #7aa2f7 }\n";
  std::filesystem::create_directories(config() / "themes" / "hollow.css");  // listed by name, never loads
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();

  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  tree = a11y_with({"input - Switch to"});
  type("theme");
  tree = a11y_with({"selected Change theme\n"});
  ASSERT_NE(tree.find("selected Change theme\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"Dracula Dark\n", "Tokyo Night Dark\n"});
  ASSERT_NE(tree.find("Tokyo Night Dark\n"), std::string::npos) << tree << logs();
  EXPECT_LT(tree.find("Dracula Dark\n"), tree.find("Tokyo Night Dark\n")) << tree;
  EXPECT_EQ(tree.find("Hollow"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Sandboxes"), std::string::npos) << tree;  // the theme page alone

  // The query keeps the matching themes; Enter stores the highlighted one.
  type("night");
  tree = a11y_with({"selected Tokyo Night Dark\n"});
  ASSERT_NE(tree.find("selected Tokyo Night Dark\n"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Dracula Dark\n"), std::string::npos) << tree;
  ASSERT_EQ(ask("key enter"), "ok\n");
  std::string state;
  for (int i = 0; i < 100 && state.find("tokyo-night") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = read_file(config() / "state.toml");
  }
  EXPECT_NE(state.find("active_theme = 'tokyo-night'"), std::string::npos) << state << logs();
  // The page closes at the next frame, which a loaded machine may draw
  // after the state is written.
  for (int i = 0; i < 100; ++i) {
    tree = ask("a11y");
    if (tree.find("input - Switch to") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(tree.find("input - Switch to"), std::string::npos) << tree;
}

}  // namespace
}  // namespace kelvo_desktop_test
