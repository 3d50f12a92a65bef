// The conversation's main road as a user walks it: kelvo-desktop under Xvfb
// in a fresh project whose configuration points at a loopback model server;
// the tab attaches to the project's daemon (which the program starts), a
// prompt typed and sent with Enter comes back with the model's markdown
// answer in the accessibility tree, Ctrl+Q ends the program with nothing of
// it left behind but the daemon, and a second start resumes the thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Alive and not a zombie (a daemon is not our child: init reaps it).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<pid_t> daemon_pid(const fs::path& config) {
  auto pids = daemon_pids(config);
  if (pids.empty()) return std::nullopt;
  return pids.front();
}

class ConversationProgramTest : public kelvo_desktop_test::ProgramTest {
 protected:
  void use_provider(const kelvo_fake_model_server::FakeModelServer& server) {
    ProgramTest::use_provider(server.base_url());
  }
  void fold_a_read(kelvo_fake_model_server::FakeModelServer& server);
};

TEST_F(ConversationProgramTest, APromptTypedAndSentShowsTheModelsMarkdownAnswer) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Here is **the answer** with `code`:\n\n- first point\n- second point\n\n| col | val |\n|---|---|\n| x | 42 |\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server);
  start();

  // The tab attaches: the empty thread's composer waits for a prompt.
  std::string tree = a11y_with({"What should we work on?", "Message"});
  ASSERT_NE(tree.find("What should we work on?"), std::string::npos) << tree << logs();
  type("say hi");
  tree = a11y_with({"say hi"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("say hi"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");

  // The bubble, then the answer folded from markdown: styled text without
  // its markers, list items, and the table's cells.
  tree = a11y_with({"Here is the answer with code:", "first point", "second point", "42"});
  EXPECT_NE(tree.find("Here is the answer with code:"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("**the answer**"), std::string::npos) << tree;
  EXPECT_NE(tree.find("first point"), std::string::npos) << tree;
  EXPECT_NE(tree.find("42"), std::string::npos) << tree;
  EXPECT_NE(tree.find("say hi"), std::string::npos) << tree;
  EXPECT_GE(server.request_count(), 1u);
  bool asked = false;
  for (const auto& r : server.requests()) asked = asked || r.body.find("say hi") != std::string::npos;
  EXPECT_TRUE(asked);

  const auto daemon = daemon_pid(config());
  ASSERT_TRUE(daemon) << "no endpoint.json under " << config();
  EXPECT_TRUE(running(*daemon));

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  const auto status = wait_exit(desktop_, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "kelvo-desktop did not end after Ctrl+Q" << logs();
  EXPECT_EQ(*status, 0) << logs();
  // Nothing of the program's own process group outlives it.
  EXPECT_EQ(::kill(-desktop_, 0), -1);
  desktop_ = -1;

  // Started again, the saved tab resumes its thread from the same daemon.
  ::close(fd_);
  fd_ = -1;
  start();
  tree = a11y_with({"say hi", "Here is the answer with code:"});
  EXPECT_NE(tree.find("say hi"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Here is the answer with code:"), std::string::npos) << tree;
  EXPECT_EQ(daemon_pid(config()), daemon);
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30)));
  desktop_ = -1;

  // The daemon serves the project beyond the window; an orderly stop ends it.
  ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
  EXPECT_TRUE(gone_within(*daemon, std::chrono::seconds(20)));
}

// A turn that reads a file, sent with the toolbar's button: the finished turn
// folds its tool call into one progress row between the prompt and the
// answer, and opening it shows the call row.
void ConversationProgramTest::fold_a_read(kelvo_fake_model_server::FakeModelServer& server) {
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file",
                                                                      kelvo_base::Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("The notes say **hello**."));
  use_provider(server);
  std::ofstream(dir.path() / "proj" / "notes.txt") << "hello from the notes\n";
  start();

  std::string tree = a11y_with({"What should we work on?", "Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("read the notes");
  ASSERT_NE(a11y_with({"read the notes"}, std::chrono::seconds(20)).find("read the notes"), std::string::npos) << logs();
  ASSERT_EQ(ask("click Send"), "ok\n");

  tree = a11y_with({"The notes say hello.", "Show all progress"});
  ASSERT_NE(tree.find("Show all progress"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("The notes say hello."), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Read notes.txt"), std::string::npos) << tree;

  ASSERT_EQ(ask("click Show all progress"), "ok\n");
  tree = a11y_with({"Hide progress", "Read notes.txt"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Read notes.txt"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("hello from the notes"), std::string::npos) << tree;
}

TEST_F(ConversationProgramTest, AToolCallFoldsIntoTheTurnsProgress) {
  kelvo_fake_model_server::FakeModelServer server;
  fold_a_read(server);
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// The call row clicked right after the progress opened: the press must reach
// the row as it is drawn.
TEST_F(ConversationProgramTest, AToolCallOpensToItsOutput) {
  kelvo_fake_model_server::FakeModelServer server;
  fold_a_read(server);
  ASSERT_EQ(ask("click Read notes.txt"), "ok\n");
  std::string tree = a11y_with({"hello from the notes"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("hello from the notes"), std::string::npos) << tree << ask("hit Read notes.txt");
  // The read's arguments as a field list, its output as text.
  EXPECT_NE(tree.find("Show raw input"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Copy output"), std::string::npos) << tree;
  EXPECT_NE(tree.find("The notes say hello."), std::string::npos) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A follow-up typed during a slow turn waits in the queue above the composer
// and is sent as the next turn once the first one ends.
TEST_F(ConversationProgramTest, AFollowUpQueuedDuringASlowTurnIsSentNext) {
  kelvo_fake_model_server::FakeModelServer server;
  auto slow = kelvo_fake_model_server::chat_completions_text("first done");
  slow.body.insert(slow.body.begin(), kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Stall, "",
                                                                       std::chrono::milliseconds(0)});
  server.enqueue(std::move(slow));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("second done"));
  use_provider(server);
  start();

  std::string tree = a11y_with({"What should we work on?", "Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("first");
  ASSERT_NE(a11y_with({"first"}, std::chrono::seconds(20)).find("first"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30))) << logs();
  // The turn runs: the toolbar offers Interrupt instead of Send.
  tree = a11y_with({"Interrupt"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Interrupt"), std::string::npos) << tree;

  type("zebra");
  ASSERT_NE(a11y_with({"zebra"}, std::chrono::seconds(20)).find("zebra"), std::string::npos) << logs();
  ASSERT_EQ(ask("key tab"), "ok\n");
  tree = a11y_with({"Queued \u00B7 zebra"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Queued \u00B7 zebra"), std::string::npos) << tree << logs();
  EXPECT_EQ(server.request_count(), 1u);

  server.release_stalls();
  tree = a11y_with({"first done", "second done"});
  EXPECT_NE(tree.find("second done"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Queued \u00B7 zebra"), std::string::npos) << tree;
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.find("zebra"), std::string::npos);
  EXPECT_NE(requests.back().body.find("zebra"), std::string::npos);

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// The toolbar's permission chip opens the session's mode picker; the mode
// chosen there is the thread's, and the chip names it from the next view.
TEST_F(ConversationProgramTest, ThePermissionChipChangesTheThreadsMode) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server);
  start();

  // The chip is the composer's first button; it names the mode in force.
  std::string tree = a11y_with({"Message", "button - fake-model"});
  const auto composer = tree.find("input - Message");
  ASSERT_NE(composer, std::string::npos) << tree << logs();
  const auto chip = tree.find("button - ", composer);
  ASSERT_NE(chip, std::string::npos) << tree;
  const std::string mode = tree.substr(chip + 9, tree.find('\n', chip) - chip - 9);
  ASSERT_NE(mode, "Plan") << tree;
  ASSERT_EQ(ask("click " + mode), "ok\n");
  // The picker is the session's: its query takes the typed keys.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  type("plan");
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"button - Plan"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("button - Plan"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("button - " + mode + "\n"), std::string::npos) << tree;
  // Nothing reached the model: choosing a mode is not a prompt.
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// During a stalled turn the toolbar's Queue puts a draft behind the turn,
// while a draft steered with its button is not queued: it reaches the model
// in the same turn's next request.
TEST_F(ConversationProgramTest, SteerDuringAStalledTurnReachesTheModelsNextRequest) {
  kelvo_fake_model_server::FakeModelServer server;
  auto slow = kelvo_fake_model_server::chat_completions_text("first done");
  slow.body.insert(slow.body.begin(), kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Stall, "",
                                                                       std::chrono::milliseconds(0)});
  server.enqueue(std::move(slow));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("steered done"));
  use_provider(server);
  start();

  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("first");
  ASSERT_NE(a11y_with({"first"}, std::chrono::seconds(20)).find("first"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30))) << logs();
  // The running turn offers steering, queueing and stopping, not sending.
  tree = a11y_with({"Steer now", "Queue", "Interrupt"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Steer now"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("button - Send"), std::string::npos) << tree;

  // Queue puts a draft behind the turn.
  type("yak");
  ASSERT_NE(a11y_with({"yak"}, std::chrono::seconds(20)).find("yak"), std::string::npos) << logs();
  ASSERT_EQ(ask("click Queue"), "ok\n");
  tree = a11y_with({"Queued \u00B7 yak"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Queued \u00B7 yak"), std::string::npos) << tree << logs();

  type("zebra");
  ASSERT_NE(a11y_with({"zebra"}, std::chrono::seconds(20)).find("zebra"), std::string::npos) << logs();
  EXPECT_EQ(server.request_count(), 1u);
  ASSERT_EQ(ask("click Steer now"), "ok\n");
  // Taken from the composer into the turn, never into the queue.
  tree = a11y_with({"Ask Kelvo anything"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("Ask Kelvo anything"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Queued \u00B7 zebra"), std::string::npos) << tree;

  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30))) << logs();
  server.release_stalls();
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].body.find("zebra"), std::string::npos);
  EXPECT_NE(requests.back().body.find("zebra"), std::string::npos) << requests.back().body;
  tree = a11y_with({"steered done"});
  EXPECT_NE(tree.find("steered done"), std::string::npos) << tree << logs();

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_test
