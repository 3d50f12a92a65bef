// A prompt left unsent in a tab survives the window: kelvo-desktop under
// Xvfb, a draft typed after a first answer, Ctrl+Q, and a second start that
// resumes the thread with the draft back in its composer.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_test {
namespace {

class DraftProgramTest : public ProgramTest {};

TEST_F(DraftProgramTest, AnUnsentDraftComesBackWhenTheWindowIsOpenedAgain) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "first answer";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server.base_url());
  start();

  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("say hi");
  ASSERT_NE(a11y_with({"say hi"}, std::chrono::seconds(20)).find("say hi"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_idle_with({"first answer"});
  ASSERT_NE(tree.find("first answer"), std::string::npos) << tree << logs();

  type("half a thought");
  tree = a11y_with({"half a thought"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("half a thought"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
  ::close(fd_);
  fd_ = -1;

  start();
  tree = a11y_with({"first answer", "half a thought"});
  EXPECT_NE(tree.find("first answer"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("half a thought"), std::string::npos) << tree << logs();
  // The draft is the composer's again: sending it reaches the model.
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30))) << logs();
  EXPECT_NE(server.requests().back().body.find("half a thought"), std::string::npos) << server.requests().back().body;
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// The window's editing keys reach the tab's session as edits of its
// draft: a word deleted, the caret to the line's start, and what is sent is
// the draft they made.
TEST_F(DraftProgramTest, TheComposersEditingKeysShapeTheDraftThatIsSent) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  ASSERT_NE(a11y_with({"Message"}).find("Message"), std::string::npos) << logs();
  type("fix teh");
  ASSERT_NE(a11y_with({"fix teh"}, std::chrono::seconds(20)).find("fix teh"), std::string::npos) << logs();
  ASSERT_EQ(ask("key ctrl+backspace"), "ok\n");
  type("the parser");
  ASSERT_EQ(ask("key home"), "ok\n");
  type("please ");
  const std::string tree = a11y_with({"please fix the parser"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("please fix the parser"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30))) << logs();
  EXPECT_NE(server.requests().back().body.find("please fix the parser"), std::string::npos)
      << server.requests().back().body;
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_test
