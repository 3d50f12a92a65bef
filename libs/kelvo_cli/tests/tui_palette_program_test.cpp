// The command palette as a user meets it: the real `kelvo` in a private
// tmux server, a theme file in the project, the palette opened with its
// key, and the colours read back with capture-pane -e.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_tui/theme/discovery.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiPaletteProgramTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  std::string screen() const { return tmux("capture-pane -p -t ui"); }
  // The first row (the header, whose " kelvo" is in the accent colour)
  // with its colour escapes.
  std::string header_with_colours() const {
    const std::string all = tmux("capture-pane -e -p -t ui");
    return all.substr(0, all.find('\n'));
  }
  std::string state_toml() const {
    std::ifstream in(root_ / "config" / "state.toml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The accent of the "neon" theme, as tmux writes a 24-bit colour.
constexpr const char* kNeon = "38;2;255;0;170";

TEST_F(TuiPaletteProgramTest, ChoosingAThemeRecoloursTheScreenAndIsRemembered) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::filesystem::create_directories(root_ / "work" / "themes");
  std::ofstream(root_ / "work" / "themes" / "neon.css") << ":root { --accent: #ff00aa; }\n";
  start({});
  ASSERT_TRUE(eventually([&] { return screen().find("kelvo") != std::string::npos; })) << screen();
  const std::string before = header_with_colours();
  EXPECT_EQ(before.find(kNeon), std::string::npos) << before;

  // Ctrl+K opens it; typing filters it, and the highlighted theme previews.
  tmux("send-keys -t ui C-k");
  ASSERT_TRUE(eventually([&] { return screen().find("Command palette") != std::string::npos; })) << screen();
  tmux("send-keys -t ui -l neon");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    return s.find("Command palette /neon") != std::string::npos && s.find("Theme: neon") != std::string::npos;
  })) << screen();
  EXPECT_TRUE(eventually([&] { return header_with_colours().find(kNeon) != std::string::npos; }))
      << header_with_colours();

  // Esc closes it and puts the colours back; nothing is remembered.
  tmux("send-keys -t ui Escape");
  ASSERT_TRUE(eventually([&] { return screen().find("Command palette") == std::string::npos; })) << screen();
  EXPECT_TRUE(eventually([&] { return header_with_colours() == before; })) << header_with_colours();
  EXPECT_FALSE(std::filesystem::exists(root_ / "config" / "state.toml"));

  // Enter on the theme applies it.
  tmux("send-keys -t ui C-k");
  ASSERT_TRUE(eventually([&] { return screen().find("Command palette") != std::string::npos; })) << screen();
  tmux("send-keys -t ui -l neon");
  ASSERT_TRUE(eventually([&] { return screen().find("Theme: neon") != std::string::npos; })) << screen();
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] { return screen().find("Command palette") == std::string::npos; })) << screen();
  EXPECT_NE(header_with_colours().find(kNeon), std::string::npos) << header_with_colours();

  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(kelvo_tui::theme::read_active_theme_from(root_ / "config" / "state.toml"), "neon") << state_toml();
}

TEST_F(TuiPaletteProgramTest, TheNextStartUsesTheRememberedTheme) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::filesystem::create_directories(root_ / "work" / "themes");
  std::ofstream(root_ / "work" / "themes" / "neon.css") << ":root { --accent: #ff00aa; }\n";
  std::ofstream(root_ / "config" / "state.toml") << "[tui]\nactive_theme = \"neon\"\n";
  start({});
  ASSERT_TRUE(eventually([&] { return header_with_colours().find(kNeon) != std::string::npos; }))
      << header_with_colours();
  // The palette marks it as the active one.
  tmux("send-keys -t ui C-k");
  tmux("send-keys -t ui -l neon");
  EXPECT_TRUE(eventually([&] { return screen().find("Theme: neon (active)") != std::string::npos; })) << screen();
  tmux("send-keys -t ui Escape");
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
}

}  // namespace
