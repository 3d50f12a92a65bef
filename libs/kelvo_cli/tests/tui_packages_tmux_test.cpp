// Ephemeral packages as a user meets them: `kelvo -e <folder>` in a private
// tmux server, the package's process extension launched for this run only.
#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_base::Json;
using kelvo_cli_test::have_tmux;
using kelvo_cli_test::output_of;
using kelvo_cli_test::shell_quoted;

class TuiPackagesTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // The answer the model was given for its tool call, from the request that
  // carried it.
  static std::string tool_answer(const kelvo_fake_model_server::FakeModelServer& server) {
    for (const auto& request : server.requests()) {
      Json body = request.json();
      if (!body.contains("messages")) continue;
      for (const Json& message : body.at("messages").get_array()) {
        if (message.at("role") == Json("tool")) return message.at("content").get_string();
      }
    }
    return "<no tool message>";
  }
  static bool offered(const kelvo_fake_model_server::FakeModelServer& server, const std::string& tool) {
    for (const auto& request : server.requests()) {
      if (request.body.find("\"" + tool + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(TuiPackagesTmuxTest, AnApprovedEphemeralPackageLaunchesItsExtensionForTheRun) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  if (output_of("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  // The package as `kelvo packages init` makes it: a python extension with
  // the word_count tool. It is never installed.
  const std::string init = output_of("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                                     shell_quoted(kelvo_program_path()) + " packages init kit 2>&1");
  ASSERT_NE(init.find("initialized package kit"), std::string::npos) << init;

  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_count", "word_count",
                                                                     Json{{"text", "one two  three four"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("the kit counted them"));
  use_fake_provider(server.base_url());

  start({"-e", "./kit", "--approve-ephemeral-extensions", "--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  type("count the words");
  keys("Enter");
  ASSERT_TRUE(shows("the kit counted them")) << screen();
  // The call ran in the extension's process; the timeline shows it, and
  // opened, its answer.
  ASSERT_TRUE(shows("▶ Word Count  one two three four")) << screen();
  EXPECT_EQ(tool_answer(server), "4 words");
  keys("Tab");
  keys("Up");
  ASSERT_TRUE(shows("▶ ● ▶ Word Count")) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("↳ 4 words")) << screen();
  keys("Escape");
  EXPECT_TRUE(offered(server, "word_count"));

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "0");
  // Nothing was installed: the package stays ephemeral.
  const std::string listed = output_of("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                                       shell_quoted(kelvo_program_path()) + " packages 2>&1");
  EXPECT_NE(listed.find("no packages installed"), std::string::npos) << listed;
}

}  // namespace
