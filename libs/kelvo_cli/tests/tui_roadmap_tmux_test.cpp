// Roadmap mode as a user drives it: the real `kelvo` in a private tmux
// server, in a project with a roadmap/ folder; its workspace, its keys and
// a worker spawned on the in-process app server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiRoadmapTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiRoadmapTmuxTest, TheWorkspaceShowsThePlanAndSpawnsWorkers) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path plans = root_ / "work" / "roadmap";
  std::filesystem::create_directories(plans);
  std::ofstream(plans / "01-parser.md")
      << "# Parser Implementation Plan\n\n**Goal:** Parse.\n\n## Tasks\n\n- [x] Lexer\n- [ ] Grammar\n- [ ] Printer\n";
  std::ofstream(plans / "02-storage.md") << "# Storage\n\n**Goal:** Store.\n\n## Tasks\n\n- [ ] Writer\n";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/roadmap 01-parser");
  keys("Enter");
  EXPECT_TRUE(shows("Roadmap Parser  ")) << screen();
  EXPECT_TRUE(shows("1/3 · 33%")) << screen();
  EXPECT_TRUE(shows("Plans · 2")) << screen();
  EXPECT_TRUE(shows("Tasks · 1/3")) << screen();
  EXPECT_TRUE(shows(">▸ ready    Grammar")) << screen();
  EXPECT_TRUE(shows("roadmap/01-parser.md")) << screen();
  EXPECT_TRUE(shows("no workers yet")) << screen();
  EXPECT_TRUE(shows("no worker activity yet")) << screen();

  keys("j");  // the next task
  EXPECT_TRUE(shows(">▸ ready    Printer")) << screen();
  keys("s");  // a worker for it, made by the app server
  EXPECT_TRUE(shows("Workers · 1")) << screen();
  EXPECT_TRUE(shows("1 worker ")) << screen();
  EXPECT_TRUE(shows("●1")) << screen();

  keys("BTab");  // the plans pane, then the next plan
  keys("j");
  EXPECT_TRUE(shows("Roadmap Storage")) << screen();
  EXPECT_TRUE(shows("Tasks · 0/1")) << screen();

  keys("Escape");  // back to the conversation
  EXPECT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  keys("C-l");
  EXPECT_TRUE(shows("left roadmapping mode")) << screen();
  EXPECT_TRUE(shows("spawned roadmap worker ")) << screen();

  type("/roadmap ../notes.md");
  keys("Enter");
  EXPECT_TRUE(shows("select a roadmap")) << screen();
  EXPECT_TRUE(shows("no roadmap documents")) << screen();
  keys("Escape");
  EXPECT_TRUE(shows("roadmap load failed: plan must resolve under roadmap/*.md")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// At 60 columns the plans pane is a dozen cells wide: a title of wide
// characters is cut by cells, so each row keeps its count against the border.
TEST_F(TuiRoadmapTmuxTest, WidePlanTitlesKeepTheirCountsInsideThePane) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path plans = root_ / "work" / "roadmap";
  std::filesystem::create_directories(plans);
  std::ofstream(plans / "01-parser.md")
      << "# 漢字かな交じりの構文解析器\n\n**Goal:** Parse.\n\n## Tasks\n\n- [x] Lexer\n- [ ] Grammar\n- [ ] Printer\n";
  std::ofstream(plans / "02-storage.md") << "# Storage\n\n**Goal:** Store.\n\n## Tasks\n\n- [ ] Writer\n";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  tmux("resize-window -t ui -x 60 -y 30");
  ASSERT_TRUE(eventually([&] { return pane("#{pane_width}") == "60"; }));

  type("/roadmap 01-parser");
  keys("Enter");
  ASSERT_TRUE(shows("Tasks · 1/3")) << screen();
  EXPECT_TRUE(shows(">◐ 漢字か… 1/3│")) << screen();
  EXPECT_TRUE(shows(" · Storage 0/1│")) << screen();
  EXPECT_TRUE(shows("Roadmap 漢字かな")) << screen();

  keys("Escape");
  EXPECT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// Enter on a worker leaves the workspace for the worker's own thread.
TEST_F(TuiRoadmapTmuxTest, EnterOnAWorkerShowsItsThread) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path plans = root_ / "work" / "roadmap";
  std::filesystem::create_directories(plans);
  std::ofstream(plans / "01-parser.md") << "# Parser\n\n**Goal:** Parse.\n\n## Tasks\n\n- [ ] Grammar\n";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/roadmap 01-parser");
  keys("Enter");
  ASSERT_TRUE(shows("Tasks · 0/1")) << screen();
  keys("s");
  ASSERT_TRUE(shows("Workers · 1")) << screen();
  keys("Tab");  // the task's pane, then the workers'
  keys("Tab");
  keys("Enter");
  ASSERT_TRUE(shows("monitoring roadmap worker ")) << screen();
  EXPECT_TRUE(hides("Workers · 1")) << screen();
  EXPECT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// `kelvo roadmap` and `kelvo roadmap open <plan>` start the UI in roadmap
// mode; a plan that cannot be opened ends the command before the UI.
TEST_F(TuiRoadmapTmuxTest, TheRoadmapCommandOpensTheWorkspace) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path plans = root_ / "work" / "roadmap";
  std::filesystem::create_directories(plans);
  std::ofstream(plans / "01-parser.md") << "# Parser Implementation Plan\n\n**Goal:** Parse.\n\n## Tasks\n\n"
                                           "- [x] Lexer\n- [ ] Grammar\n- [ ] Printer\n";
  std::ofstream(plans / "02-storage.md") << "# Storage\n\n**Goal:** Store.\n\n## Tasks\n\n- [ ] Writer\n";

  start({"roadmap"});
  EXPECT_TRUE(shows("Roadmap Parser  ")) << screen();
  EXPECT_TRUE(shows("Plans · 2")) << screen();
  EXPECT_TRUE(shows(">▸ ready    Grammar")) << screen();
  keys("Escape");
  EXPECT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
  tmux("kill-session -t ui");

  start({"roadmap", "open", "02-storage"});
  EXPECT_TRUE(shows("Roadmap Storage")) << screen();
  EXPECT_TRUE(shows("Tasks · 0/1")) << screen();
  // Opened through the app server: the roadmap state names the plan.
  std::ifstream state_file(root_ / "config" / "roadmaps" / "state.json");
  const std::string state((std::istreambuf_iterator<char>(state_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(state.find("02-storage.md"), std::string::npos) << state;
  keys("Escape");
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();

  // A plan that does not exist ends the command before the UI starts.
  tmux("kill-session -t ui");
  start({"roadmap", "open", "09-missing"});
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "1") << screen();
}

}  // namespace
