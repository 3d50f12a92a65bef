// A project's own hooks file runs nothing until the user trusts the folder:
// kelvo-desktop under Xvfb on a project whose UserPromptSubmit hook writes a
// marker, answered "Not now" by pointer, asked again at the next start,
// trusted by keyboard, and not asked at the start after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuestion = "Run this folder's hooks?";

class TrustProgramTest : public ProgramTest {
 protected:
  void quit() {
    ASSERT_EQ(ask("key ctrl+q"), "ok\n");
    ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
    desktop_ = -1;
    ::close(fd_);
    fd_ = -1;
  }
  // Whether the question has left the window within a few seconds (the
  // window redraws after the answer).
  bool question_gone() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (a11y_with({}).find(kQuestion) == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // One prompt and its whole turn (the hook runs as the prompt is
  // submitted, before the model is asked). Every turn gets the same reply,
  // so the turn's end is the model's next request answered and no
  // Interrupt button left.
  void turn(kelvo_fake_model_server::FakeModelServer& server, const std::string& prompt) {
    ASSERT_NE(a11y_with({"Message"}).find("Message"), std::string::npos) << logs();
    type(prompt);
    ASSERT_NE(a11y_with({prompt}, std::chrono::seconds(20)).find(prompt), std::string::npos) << logs();
    const std::size_t asked = server.requests().size();
    ASSERT_EQ(ask("key enter"), "ok\n");
    ASSERT_TRUE(server.wait_for_requests(asked + 1, std::chrono::seconds(30))) << logs();
    const std::string tree = a11y_idle_with({prompt, "hook answer"});
    ASSERT_EQ(tree.find("button - Interrupt\n"), std::string::npos) << tree << logs();
  }
};

TEST_F(TrustProgramTest, TheHooksOfAFolderRunOnlyOnceTheUserTrustsIt) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "hook answer";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server.base_url());
  const fs::path marker = project() / "hook-ran";
  fs::create_directories(project() / ".kelvo");
  const fs::path hooks = project() / ".kelvo" / "hooks.json";
  std::ofstream(hooks) << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )"
                       << marker.string() << R"("}]}]}})";
  const fs::path store = home() / ".kelvo" / "trusted_workspaces.json";

  // Not now, by pointer: the turn runs, its hook does not.
  start();
  std::string tree = a11y_with({kQuestion, "Trust this folder", "Not now"});
  ASSERT_NE(tree.find(kQuestion), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(fs::canonical(hooks).string()), std::string::npos) << tree;
  shot("trust-question");
  ASSERT_EQ(ask("click Not now"), "ok\n");
  ASSERT_TRUE(question_gone()) << a11y_with({});
  turn(server, "first prompt");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(store));
  quit();

  // Asked again; trusted by keyboard (Not now is chosen first): the hook
  // runs from the next prompt, with no restart of the daemon.
  start();
  tree = a11y_with({kQuestion});
  ASSERT_NE(tree.find(kQuestion), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key tab"), "ok\n");
  tree = a11y_with({"button selected Trust this folder"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("button selected Trust this folder"), std::string::npos) << tree;
  shot("trust-chosen");
  ASSERT_EQ(ask("key enter"), "ok\n");
  turn(server, "second prompt");
  EXPECT_TRUE(fs::exists(marker)) << logs();
  ASSERT_TRUE(fs::exists(store)) << logs();
  EXPECT_NE(read_file(store).find(fs::canonical(project()).string()), std::string::npos) << read_file(store);
  quit();

  // Trusted folders are not asked about: by the end of a turn the answer
  // to the start's question has long come.
  fs::remove(marker);
  start();
  turn(server, "third prompt");
  tree = a11y_with({});
  EXPECT_EQ(tree.find(kQuestion), std::string::npos) << tree;
  EXPECT_TRUE(fs::exists(marker)) << logs();
  quit();
}

// The list cannot be written (a folder stands where its file goes): the
// question comes back saying so instead of closing as if trusted.
TEST_F(TrustProgramTest, ATrustThatCannotBeRecordedIsAskedAgainWithTheReason) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  fs::create_directories(project() / ".codex");
  std::ofstream(project() / ".codex" / "hooks.json") << R"({"hooks":{}})";
  fs::create_directories(home() / ".kelvo" / "trusted_workspaces.json");

  start();
  std::string tree = a11y_with({kQuestion});
  ASSERT_NE(tree.find(kQuestion), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(fs::canonical(project() / ".codex" / "hooks.json").string()), std::string::npos) << tree;
  ASSERT_EQ(ask("click Trust this folder"), "ok\n");
  tree = a11y_with({"Could not trust this folder"});
  ASSERT_NE(tree.find("Could not trust this folder"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find(kQuestion), std::string::npos) << tree;
  ASSERT_EQ(ask("key escape"), "ok\n");
  EXPECT_TRUE(question_gone()) << a11y_with({});
  quit();
}

}  // namespace
}  // namespace kelvo_desktop_test
