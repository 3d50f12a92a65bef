// The transcript's scrollbar, turn rail and "Jump to latest", and the
// composer's select-all, as a user meets them in kelvo-desktop under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_test {
namespace {

class HistoryProgramTest : public ProgramTest {};

// A reply of 40 short paragraphs: "<word> 1" … "<word> 40".
std::string long_reply(const std::string& word) {
  std::string out;
  for (int i = 1; i <= 40; ++i) out += word + " " + std::to_string(i) + "\n\n";
  return out;
}

bool has_line(const std::string& tree, const std::string& text) { return tree.find(" - " + text + "\n") != std::string::npos; }

TEST_F(HistoryProgramTest, APressOnTheScrollbarMovesTheHistory) {
  kelvo_fake_model_server::FakeModelServer server;
  for (const char* word : {"alpha", "bravo", "charlie"}) {
    server.enqueue(kelvo_fake_model_server::chat_completions_text(long_reply(word)));
  }
  use_provider(server.base_url());
  start();
  std::string tree = a11y_with({"Recent threads", "Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  for (const char* word : {"alpha", "bravo", "charlie"}) {
    const std::string prompt = std::string("tell me ") + word;
    type(prompt);
    ASSERT_NE(a11y_with({prompt}, std::chrono::seconds(20)).find(prompt), std::string::npos) << logs();
    ASSERT_EQ(ask("key enter"), "ok\n");
    const std::string last = std::string(word) + " 40";
    tree = a11y_idle_with({last}, std::chrono::seconds(30));
    ASSERT_TRUE(has_line(tree, last)) << tree << logs();
  }
  // Following the end: the last reply shows, the middle one does not.
  tree = a11y_with({"Conversation position", "charlie 40"});
  ASSERT_NE(tree.find("slider - Conversation position"), std::string::npos) << tree;
  EXPECT_FALSE(has_line(tree, "bravo 20")) << tree;

  // A press in the middle of the track jumps to the middle of the history.
  ASSERT_EQ(ask("click Conversation position"), "ok\n");
  tree = a11y_with({"bravo 20"}, std::chrono::seconds(20));
  EXPECT_TRUE(has_line(tree, "bravo 20")) << tree;
  EXPECT_FALSE(has_line(tree, "charlie 40")) << tree;
  EXPECT_FALSE(has_line(tree, "alpha 1")) << tree;

  // Scrolled away from the end, "Jump to latest" takes the reader back.
  ASSERT_NE(a11y_with({"button - Jump to latest"}, std::chrono::seconds(20)).find("Jump to latest"), std::string::npos);
  ASSERT_EQ(ask("click Jump to latest"), "ok\n");
  tree = a11y_with({"charlie 40"}, std::chrono::seconds(20));
  EXPECT_TRUE(has_line(tree, "charlie 40")) << tree;
  // The middle of the turn rail is the second of three turns: a click there
  // puts its prompt at the top.
  ASSERT_NE(tree.find("slider - Jump to turn"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Jump to turn"), "ok\n");
  tree = a11y_with({"tell me bravo", "bravo 1\n"}, std::chrono::seconds(20));
  EXPECT_TRUE(has_line(tree, "tell me bravo")) << tree;
  EXPECT_TRUE(has_line(tree, "bravo 1")) << tree;
  EXPECT_FALSE(has_line(tree, "charlie 40")) << tree;
  EXPECT_FALSE(has_line(tree, "alpha 40")) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

TEST_F(HistoryProgramTest, CtrlAThenTypingReplacesTheDraft) {
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("replaced it"));
  use_provider(server.base_url());
  start();
  std::string tree = a11y_with({"Recent threads", "Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("quokka one");
  ASSERT_EQ(ask("key shift+enter"), "ok\n");
  type("quokka two");
  tree = a11y_with({"quokka two"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("quokka one"), std::string::npos) << tree << logs();

  ASSERT_EQ(ask("key ctrl+a"), "ok\n");
  tree = a11y_with({"input selected Message"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("input selected Message"), std::string::npos) << tree;
  type("zanzibar");
  tree = a11y_with({"zanzibar"}, std::chrono::seconds(20));
  EXPECT_EQ(tree.find("quokka one"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("quokka two"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("input selected Message"), std::string::npos) << tree;

  // Ctrl+A and Backspace empty it; the next text is sent alone.
  ASSERT_EQ(ask("key ctrl+a"), "ok\n");
  ASSERT_NE(a11y_with({"input selected Message"}, std::chrono::seconds(20)).find("input selected"), std::string::npos);
  ASSERT_EQ(ask("key backspace"), "ok\n");
  tree = a11y_with({"Ask Kelvo anything"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Ask Kelvo anything"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("zanzibar"), std::string::npos) << tree;
  type("wombat alone");
  ASSERT_NE(a11y_with({"wombat alone"}, std::chrono::seconds(20)).find("wombat alone"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30))) << logs();
  const std::string body = server.requests()[0].body;
  EXPECT_NE(body.find("wombat alone"), std::string::npos) << body;
  EXPECT_EQ(body.find("zanzibar"), std::string::npos) << body;
  EXPECT_EQ(body.find("quokka one"), std::string::npos) << body;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_test
