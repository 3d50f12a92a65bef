// The switcher's theme page in the real kelvo-desktop under Xvfb: "Change
// theme" lists the theme files of the user's theme folder by their display
// names (one that does not load is left out), and the theme chosen is
// stored as the active one in the state file; a chosen theme's accent is the
// conversation's (the composer's caret is drawn in it).
#include <gtest/gtest.h>

#include <QtGui/QImage>

#include <functional>
#include <sstream>

#include "desktop_program.hpp"
#include "screenshot_colours.hpp"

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

TEST_F(ThemeProgramTest, AThemesAccentDrawsTheComposersCaret) {
  std::filesystem::create_directories(config() / "themes");
  std::ofstream(config() / "themes" / "dracula.css") << ":root { --accent: #ff5555 }\n";
  start();
  std::string tree = a11y_with({"tab selected proj", "input - Message\n"});
  ASSERT_NE(tree.find("input - Message\n"), std::string::npos) << tree << logs();
  // The composer's box in the window, from the screen's coordinates.
  auto composer_box = [&]() -> QRect {
    std::istringstream in(ask("where Message"));
    std::string word;
    int cx = 0, cy = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0, nw = 0, nh = 0;
    in >> word >> cx >> cy >> wx >> wy >> ww >> wh >> nx >> ny >> nw >> nh;
    return word == "where" ? QRect(nx - wx, ny - wy, nw, nh) : QRect();
  };
  const kelvo_desktop::model::Rgba accent = kelvo_desktop::model::rgb_hex(0xFF5555);
  const QRect before_box = composer_box();
  ASSERT_FALSE(before_box.isEmpty());
  const QImage before(QString::fromStdString(shot("theme-accent-before").string()));
  ASSERT_FALSE(before.isNull());
  ASSERT_FALSE(kelvo_desktop_test::has_colour_near(before, before_box, accent, 40));

  ASSERT_EQ(ask("key ctrl+k"), "ok\n");
  tree = a11y_with({"input - Switch to"});
  type("theme");
  tree = a11y_with({"selected Change theme\n"});
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"Dracula Dark\n"});
  type("dracula");
  tree = a11y_with({"selected Dracula Dark\n"});
  ASSERT_NE(tree.find("selected Dracula Dark\n"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  bool red = false;
  for (int i = 0; i < 100 && !red; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = ask("a11y");
    if (tree.find("input - Switch to") != std::string::npos) continue;
    const QImage after(QString::fromStdString(shot("theme-accent-after").string()));
    red = !after.isNull() && kelvo_desktop_test::has_colour_near(after, composer_box(), accent, 40);
  }
  EXPECT_TRUE(red) << "no caret in the theme's accent" << logs();
}

}  // namespace
}  // namespace kelvo_desktop_test
