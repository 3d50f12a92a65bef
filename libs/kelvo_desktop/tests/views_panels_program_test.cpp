// The session's option panels as a user meets them in kelvo-desktop under
// Xvfb, driven by a loopback model: a write that needs approval shows the
// confirmation dialog over the conversation and a click on "Approve" lets
// the turn finish; the model's questions show as a panel whose option click
// answers the first and whose "Skip question" sends what was answered.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_panels_program_test {
namespace {

namespace fs = std::filesystem;
namespace kdt = kelvo_desktop_test;
namespace fake = kelvo_fake_model_server;
using kelvo_base::Json;

class PanelProgramTest : public kdt::ProgramTest {
 protected:
  // New threads ask before every side-effecting tool call.
  void start(const fake::FakeModelServer& server) {
    use_provider(server.base_url(), "[policy_modes]\ndefault = \"default\"\n\n");
    ProgramTest::start();
  }

  // Types the prompt into the composer of the attached tab and sends it.
  void send_prompt(std::string_view prompt) {
    std::string tree = a11y_with({"Recent threads", "Message"});
    ASSERT_NE(tree.find("Recent threads"), std::string::npos) << tree << logs();
    type(prompt);
    tree = a11y_with({std::string(prompt)}, std::chrono::seconds(20));
    ASSERT_NE(tree.find(prompt), std::string::npos) << tree << logs();
    ASSERT_EQ(ask("key enter"), "ok\n");
  }
  void quit() {
    ASSERT_EQ(ask("key ctrl+q"), "ok\n");
    ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
    desktop_ = -1;
  }
};

// The text of the tool results the model received, in order.
std::string tool_results(const fake::FakeModelServer& server) {
  std::string out;
  for (const auto& request : server.requests()) {
    const Json body = request.json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role").get_string() == "tool") out += kelvo_base::to_json_string(message.at("content")) + "\n";
    }
  }
  return out;
}

TEST_F(PanelProgramTest, AnApprovalDialogIsAnsweredByItsApproveButton) {
  fake::FakeModelServer server;
  server.enqueue(fake::chat_completions_tool_call("call_w", "write_file", Json{{"path", "out.txt"}, {"content", "ok\n"}}));
  server.enqueue(fake::chat_completions_text("The file is written."));
  start(server);
  send_prompt("write the file");

  std::string tree = a11y_with({"Run `write_file`?", "button - Approve", "button - Deny"});
  ASSERT_NE(tree.find("button - Approve"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Needs approval"), std::string::npos) << tree;
  EXPECT_FALSE(fs::exists(project() / "out.txt"));

  ASSERT_EQ(ask("click Approve"), "ok\n");
  tree = a11y_with({"The file is written."});
  ASSERT_NE(tree.find("The file is written."), std::string::npos) << tree << logs();
  // The dialog is gone (the composer's permission chip may still read "Approve").
  EXPECT_EQ(tree.find("button - Deny"), std::string::npos) << tree;
  EXPECT_EQ(kdt::read_file(project() / "out.txt"), "ok\n");
  quit();
}

TEST_F(PanelProgramTest, TheModelsQuestionsAreAnsweredAndSkippedInTheirPanel) {
  fake::FakeModelServer server;
  const auto option = [](const char* label, const char* description) {
    return Json{{"label", label}, {"description", description}};
  };
  Json questions = Json::array();
  questions.push_back(Json{{"header", "Deploy"},
                           {"id", "target"},
                           {"question", "Where to deploy?"},
                           {"options", Json::array({option("Staging", "safe"), option("Production", "live")})}});
  questions.push_back(Json{{"header", "Timing"},
                           {"id", "when"},
                           {"question", "When?"},
                           {"options", Json::array({option("Now", "at once"), option("Tonight", "later")})}});
  server.enqueue(fake::chat_completions_tool_call("call_ask", "request_user_input", Json{{"questions", questions}}));
  server.enqueue(fake::chat_completions_text("deploying as asked"));
  start(server);
  send_prompt("ship it");

  std::string tree = a11y_with({"Deploy", "Question 1 of 2", "button - Production", "button - Skip remaining"});
  ASSERT_NE(tree.find("button - Production"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Production \u00b7 live"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("button - Previous"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Production"), "ok\n");

  tree = a11y_with({"Timing", "Question 2 of 2", "button - Previous", "button - Skip question"});
  ASSERT_NE(tree.find("button - Skip question"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Skip question"), "ok\n");

  tree = a11y_with({"deploying as asked"});
  ASSERT_NE(tree.find("deploying as asked"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Question 2 of 2"), std::string::npos) << tree;
  const std::string results = tool_results(server);
  EXPECT_NE(results.find("Production"), std::string::npos) << results;
  EXPECT_EQ(results.find("Tonight"), std::string::npos) << results;
  EXPECT_EQ(results.find("Now"), std::string::npos) << results;
  quit();
}

}  // namespace
}  // namespace kelvo_desktop_panels_program_test
