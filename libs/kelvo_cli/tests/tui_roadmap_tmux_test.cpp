// Roadmap mode as a user enters it: the real `kelvo` in a private tmux
// server, in a project with a roadmap/ folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiRoadmapTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiRoadmapTmuxTest, EnteringTheModeLoadsThePlanOrSaysWhyNot) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path plans = root_ / "work" / "roadmap";
  std::filesystem::create_directories(plans);
  std::ofstream(plans / "02-storage.md") << "# Storage\n\n**Goal:** Store.\n\n## Tasks\n\n- [ ] Writer\n";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/roadmap 02-storage");
  keys("Enter");
  EXPECT_TRUE(shows("roadmap:02-storage.md")) << screen();
  keys("C-l");  // the event log
  EXPECT_TRUE(shows("Roadmapping mode: 02-storage")) << screen();

  type("/roadmap ../notes.md");
  keys("Enter");
  EXPECT_TRUE(shows("roadmap load failed: plan must resolve under roadmap/*.md")) << screen();
  EXPECT_TRUE(shows("roadmap:notes.md")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

}  // namespace
