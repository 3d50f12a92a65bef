// The terminal UI's side panels as a user opens them: the real `kelvo` on
// the mock provider in a private tmux server, its real app server behind
// the palette's skill rows, the plugin browser, the Chrome panel and the
// pagewick command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiPanelsTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiPanelsTmuxTest, SkillsPluginsChromeAndPagewick) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path skill = root_ / "work" / ".agents" / "skills" / "lint";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: lint\ndescription: Lints the code\n---\nRun it.\n";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  // The palette's skill rows come from "skills/list" for this folder.
  keys("C-k");
  type("lint");
  EXPECT_TRUE(shows("Skill: lint")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Skill: lint")) << screen();

  // The plugin browser opens on the (empty) marketplaces and closes on Esc.
  keys("C-k");
  type("Browse installable plugins");
  ASSERT_TRUE(shows("Browse installable plugins")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("Install plugins (Enter install, A install all variants, Esc close)")) << screen();
  EXPECT_TRUE(shows("No installable plugins")) << screen();
  EXPECT_TRUE(shows("No plugins found. Install or refresh marketplaces first.")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Install plugins (Enter install")) << screen();

  // The Chrome panel shows the bridge with no extension connected; its tab
  // listing fails in the panel, and Esc closes it.
  type("/chrome");
  keys("Enter");
  ASSERT_TRUE(shows("Chrome browser plugin (p pair")) << screen();
  EXPECT_TRUE(shows("Connected: no")) << screen();
  EXPECT_TRUE(shows("Remote app-server: stopped")) << screen();
  type("t");
  EXPECT_TRUE(shows("chrome/tabs/list failed: ")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Chrome browser plugin (p pair")) << screen();
  EXPECT_TRUE(shows("▌ Ask Kelvo to work on this repo")) << screen();  // "t" never reached the composer

  type("/chrome status");
  keys("Enter");
  EXPECT_TRUE(shows("Chrome: not connected")) << screen();

  type("/pagewick");
  keys("Enter");
  EXPECT_TRUE(shows("Usage: /pagewick [inspect|tail] <workspace>")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

}  // namespace
