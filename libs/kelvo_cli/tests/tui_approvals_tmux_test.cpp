// Approvals in the terminal UI as a user meets them (the real `kelvo` in a
// private tmux server): a cloned workspace's hooks file waits for the user's
// trust before the screen opens, and a command the model wants to run shows
// the command and its folder in the prompt before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_cli_test::have_tmux;

class TuiApprovalsTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiApprovalsTmuxTest, AWorkspacesHooksWaitForTrustAndTheAnswerIsKept) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  fs::create_directories(root_ / "work" / ".kelvo");
  const fs::path hooks = root_ / "work" / ".kelvo" / "hooks.json";
  std::ofstream(hooks) << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch ran"}]}]}})";
  const fs::path store = root_ / "config" / "trusted_workspaces.json";

  // Declined: the UI opens and nothing is remembered.
  start({});
  ASSERT_TRUE(shows("Trust this workspace and run its hooks? [y/N]")) << screen();
  EXPECT_TRUE(shows(hooks.string())) << screen();
  type("n");
  keys("Enter");
  ASSERT_TRUE(started()) << screen();
  EXPECT_FALSE(fs::exists(store));
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  tmux("kill-server");

  // Trusted: remembered for this folder, and not asked again.
  start({});
  ASSERT_TRUE(shows("Trust this workspace and run its hooks? [y/N]")) << screen();
  type("y");
  keys("Enter");
  ASSERT_TRUE(started()) << screen();
  EXPECT_NE(read_all(store).find(fs::canonical(root_ / "work").string()), std::string::npos) << read_all(store);
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  tmux("kill-server");

  start({});
  ASSERT_TRUE(started()) << screen();
  EXPECT_EQ(screen().find("Trust this workspace"), std::string::npos) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// Attaching to a team member runs its session in this folder: the same
// question comes first, and the answer goes to the same list.
TEST_F(TuiApprovalsTmuxTest, TeamAttachAsksAboutTheWorkspacesHooksToo) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  fs::create_directories(root_ / "work" / ".kelvo");
  std::ofstream(root_ / "work" / ".kelvo" / "hooks.json") << R"({"hooks":{}})";
  const fs::path store = root_ / "config" / "trusted_workspaces.json";
  start({"team", "attach", "--team", "t-1", "--member", "m-1"});
  ASSERT_TRUE(shows("Trust this workspace and run its hooks? [y/N]")) << screen();
  type("y");
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return fs::exists(store); })) << screen();
  EXPECT_NE(read_all(store).find(fs::canonical(root_ / "work").string()), std::string::npos) << read_all(store);
}

// A right-to-left override or an isolate would let the terminal (or the
// desktop) show a command in another order than the shell reads it ("ls #"
// and a reversed "rm -rf ~" read as a comment): the prompt shows them as
// marks, as it shows controls. A line too long for the box says how much of
// it is not shown, and the folder stays in view.
TEST_F(TuiApprovalsTmuxTest, TheApprovalPromptShowsTheCommandAndItsFolderAndNoRunsNothing) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::string command;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"touch marker", "Command: touch marker"},
      {"touch marker \u2067#\u202E txt.seton", "Command: touch marker \uFFFD#\uFFFD txt.seton"},
      // A line longer than the box, its end past the buttons.
      {"echo " + std::string(6000, 'a') + "; touch marker", "more characters on this line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    kelvo_fake_model_server::FakeModelServer server;
    server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", "shell",
                                                                      kelvo_base::Json{{"command", c.command}}));
    server.enqueue(kelvo_fake_model_server::chat_completions_text("not run, fine"));
    use_fake_provider(server.base_url());
    start({"--mode", "default"});
    ASSERT_TRUE(started()) << screen();
    type("make the marker");
    keys("Enter");
    ASSERT_TRUE(shows("Run `shell`?")) << screen();
    EXPECT_TRUE(shows(c.shown)) << screen();
    EXPECT_TRUE(shows("In: " + fs::canonical(root_ / "work").string())) << screen();
    // The prompt takes an answer once typing has paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keys("n");
    EXPECT_TRUE(hides("Run `shell`?")) << screen();
    EXPECT_TRUE(shows("not run, fine")) << screen();
    EXPECT_FALSE(fs::exists(root_ / "work" / "marker"));
    keys("C-d");
    ASSERT_TRUE(exited()) << screen();
    tmux("kill-server");
  }
}

}  // namespace
