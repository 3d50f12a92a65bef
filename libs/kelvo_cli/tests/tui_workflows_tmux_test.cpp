// Workflow runs and the thread goal as a user meets them: the real
// `kelvo` in a private tmux server, its screen read back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiWorkflowsTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  std::size_t saved_notices() const {
    const std::string shown = screen();
    std::size_t n = 0;
    for (std::size_t at = shown.find("Workflow script saved:"); at != std::string::npos;
         at = shown.find("Workflow script saved:", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(TuiWorkflowsTmuxTest, APlannedWorkflowIsApprovedOrDeniedAndItsRunShownAndSaved) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  use_fake_provider(server.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  type("run a workflow over the tests");
  ASSERT_TRUE(shows("workflow trigger Enter plans a workflow · Esc ignores once")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("workflow trigger")) << screen();
  EXPECT_EQ(screen().find("Close the TUI?"), std::string::npos) << "Esc went to the suggestion, not to quitting";
  type("!");
  ASSERT_TRUE(shows("workflow trigger")) << screen();

  // Enter plans instead of prompting the model: the approval comes up.
  keys("Enter");
  ASSERT_TRUE(shows("workflow approval")) << screen();
  ASSERT_TRUE(shows("Scope child agents only; normal policy and lane limits apply")) << screen();
  // Keys in the approval's first 300 ms were typed for the composer; a user
  // reads the prompt first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  keys("v");
  ASSERT_TRUE(shows("Script preview")) << screen();
  keys("n");
  ASSERT_TRUE(shows("Workflow denied: ")) << screen();
  ASSERT_TRUE(hides("Script preview")) << screen();
  // The run stays in the progress panel below the composer.
  ASSERT_TRUE(shows("workflow progress")) << screen();

  // The run list, the run's detail, and its script saved from there.
  type("/workflows");
  keys("Enter");
  ASSERT_TRUE(shows("Enter detail · p pause · u resume · s stop · v save · r refresh · Esc close")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("workflow detail")) << screen();
  ASSERT_TRUE(shows("Selected detail")) << screen();
  keys("v");
  keys("Escape");
  ASSERT_TRUE(hides("workflow detail")) << screen();
  // The notice is in the timeline, which the page covered.
  ASSERT_TRUE(shows("Workflow script saved:")) << screen();

  // Saving again asks before the saved script is replaced.
  type("/workflows");
  keys("Enter");
  ASSERT_TRUE(shows("Enter detail")) << screen();
  keys("v");
  ASSERT_TRUE(shows("Replace the saved script?")) << screen();
  keys("y");
  ASSERT_TRUE(hides("Replace the saved script?")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Enter detail")) << screen();
  EXPECT_TRUE(eventually([&] { return saved_notices() == 2; })) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

TEST_F(TuiWorkflowsTmuxTest, AGoalSetWithTheCommandShowsInTheTimelineAndTheFooter) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  // The server works towards the goal at once; its first turn waits, so the
  // turns that would follow cannot push the goal's line off the timeline.
  auto waiting = kelvo_fake_model_server::chat_completions_text("working on it");
  using kelvo_fake_model_server::BodyStep;
  waiting.body.insert(waiting.body.begin(), BodyStep{BodyStep::Kind::Stall, "", std::chrono::milliseconds(0)});
  server.enqueue(std::move(waiting));
  use_fake_provider(server.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  type("/goal Ship the parser");
  keys("Enter");
  ASSERT_TRUE(shows("Goal active: Ship the parser")) << screen();
  ASSERT_TRUE(shows("goal:active:Ship the parser")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
