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

#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"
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
  // Starts the window on a model that streams `reply` in 64 KB deltas (or
  // gives `answer`) and sends the prompt it answers.
  void send_for_reply(kelvo_fake_model_server::FakeModelServer& server, const std::string& reply) {
    send_for_reply(server, kelvo_fake_model_server::chat_completions_deltas(reply, 65536));
  }
  void send_for_reply(kelvo_fake_model_server::FakeModelServer& server,
                      kelvo_fake_model_server::ScriptedResponse answer) {
    server.enqueue(std::move(answer));
    use_provider(server);
    start();
    ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
    type("a long reply");
    ASSERT_NE(a11y_with({"a long reply"}, std::chrono::seconds(20)).find("a long reply"), std::string::npos) << logs();
    ASSERT_EQ(ask("key enter"), "ok\n");
  }
  // One streamed Chat Completions chunk of the answer.
  static std::string chat_chunk(kelvo_base::Json delta, kelvo_base::Json finish) {
    const kelvo_base::Json choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(kelvo_base::Json{
        {"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", kelvo_base::Json::array({choice})}}));
  }
  // The window started, a prompt sent, and the finished turn's progress
  // shown whole.
  void send_and_show_progress() {
    ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
    send_prompt("read the notes");
    const std::string tree = a11y_idle_with({"The notes say hello.", "Show all progress"}, std::chrono::seconds(120));
    ASSERT_NE(tree.find("Show all progress"), std::string::npos) << tree.substr(0, 3000) << logs();
    ASSERT_EQ(ask("click Show all progress"), "ok\n");
  }
  // A turn whose model reads each of `files` (name, text) in one answer, and
  // the group of its calls opened in the finished turn's progress.
  void open_group_of_reads(kelvo_fake_model_server::FakeModelServer& server,
                           const std::vector<std::pair<std::string, std::string>>& files);
  // A real drag from the node so named up over the rows above it.
  void drag_up_from(const std::string& name) {
    const auto at = where(name);
    ASSERT_TRUE(at) << ask("a11y").substr(0, 2000);
    ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second)}));
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first - 40), std::to_string(at->second - 120)}));
    ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first - 60), std::to_string(at->second - 200)}));
    ASSERT_TRUE(xdo({"mouseup", "1"}));
  }
};

TEST_F(ConversationProgramTest, APromptTypedAndSentShowsTheModelsMarkdownAnswer) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Here is **the answer** with `code`:\n\n- first point\n- second point\n\n| col | val |\n|---|---|\n| x | 42 |\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server);
  start();

  // The tab attaches: the empty thread's composer waits for a prompt.
  std::string tree = a11y_with({"Recent threads", "Message"});
  ASSERT_NE(tree.find("Recent threads"), std::string::npos) << tree << logs();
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

// A quote nested hundreds deep (a hostile or runaway answer) keeps its text
// inside the window: the bar's indent stops growing after a few levels.
TEST_F(ConversationProgramTest, AQuoteNestedHundredsDeepKeepsItsTextInTheWindow) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = std::string(300, '>') + " deep quoted words\n\nafter the quote\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server);
  start();

  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  type("quote me");
  ASSERT_NE(a11y_with({"quote me"}, std::chrono::seconds(20)).find("quote me"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  const std::string tree = a11y_with({"deep quoted words", "after the quote"});
  ASSERT_NE(tree.find("after the quote"), std::string::npos) << tree << logs();

  // "where X Y WX WY WW WH NX NY NW NH": the text's box lies within the window's.
  std::istringstream where(ask("where deep quoted words"));
  std::string word;
  int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0, nw = 0, nh = 0;
  where >> word >> x >> y >> wx >> wy >> ww >> wh >> nx >> ny >> nw >> nh;
  ASSERT_EQ(word, "where") << where.str();
  EXPECT_GT(nw, 0) << where.str();
  EXPECT_GE(nx, wx) << where.str();
  EXPECT_LE(nx + nw, wx + ww) << where.str();
}

// A reply of a hundred thousand short lines is laid out in time linear in
// its length: the window keeps answering while it shows, and the last line
// comes into the tree (laid out line by line from the text's start, it froze
// the window for half a minute).
TEST_F(ConversationProgramTest, AReplyOfAHundredThousandLinesKeepsTheWindowAnswering) {
  kelvo_fake_model_server::FakeServerOptions options;
  for (int i = 0; i < 100000; ++i) options.reply_text += "l" + std::to_string(i) + "\n";
  options.reply_text += "\nlast of the lines\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server);
  start();

  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  type("many lines");
  ASSERT_NE(a11y_with({"many lines"}, std::chrono::seconds(20)).find("many lines"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  const std::string tree = a11y_idle_with({"last of the lines"});
  ASSERT_NE(tree.find("last of the lines"), std::string::npos) << tree.substr(0, 2000) << logs();

  // A selection dragged over the lines (one block, a style run per line) is
  // laid out at every frame: matching each piece against every run froze
  // the window at full CPU, deaf to Ctrl+Q and SIGTERM alike.
  drag_up_from("last of the lines");
  EXPECT_TRUE(ask("a11y").ends_with("end\n")) << logs();
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  const auto status = wait_exit(desktop_, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "kelvo-desktop did not end after Ctrl+Q" << logs();
  desktop_ = -1;
  EXPECT_EQ(*status, 0) << logs();
  // The tabs were saved on the way out.
  std::string saved;
  for (const auto& e : fs::recursive_directory_iterator(config())) {
    if (e.path().filename() == "tabs.json") saved += read_file(e.path());
  }
  EXPECT_NE(saved.find(project().string()), std::string::npos) << saved;
}

// A reply of megabytes of short soft-broken lines (one paragraph) streams
// in, a selection is dragged over it, and Ctrl+Q ends the window at once.
// The paragraph was laid out whole on every delta and again for every step
// of the drag (the selection was part of its shape): frames of seconds,
// which the quit waited out.
TEST_F(ConversationProgramTest, AMegabytesLongReplyDraggedOverQuitsAtOnce) {
  std::string reply;
  for (int i = 0; reply.size() < 3000000; ++i) reply += "l" + std::to_string(i) + "\n";
  reply += "\nhalfway marker\n\n";
  for (int i = 0; reply.size() < 10000000; ++i) reply += "m" + std::to_string(i) + "\n";
  reply += "\nend of the reply\n";
  // The stream holds still after its first 4 MB (the rest comes when the
  // server stops): the turn is still running when Ctrl+Q comes, and the
  // frame being drawn then is the drag's, not one that takes in megabytes
  // more, which a sanitised build under load takes seconds over.
  auto answer = kelvo_fake_model_server::chat_completions_deltas(reply, 65536);
  answer.body.insert(answer.body.begin() + 1 + 4000000 / 65536,
                     kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Stall, "", {}});
  kelvo_fake_model_server::FakeModelServer server;
  send_for_reply(server, std::move(answer));
  if (HasFatalFailure()) return;
  const std::string tree = a11y_with({"halfway marker"}, std::chrono::seconds(60));
  ASSERT_NE(tree.find("halfway marker"), std::string::npos) << logs();
  ASSERT_NE(tree.find("button - Interrupt\n"), std::string::npos) << "the turn had ended";
  drag_up_from("halfway marker");
  const auto asked = Clock::now();
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  const auto status = wait_exit(desktop_, std::chrono::seconds(120));
  const auto took = std::chrono::duration<double>(Clock::now() - asked).count();
  ASSERT_TRUE(status) << "kelvo-desktop did not end after Ctrl+Q" << logs();
  desktop_ = -1;
  EXPECT_EQ(*status, 0) << logs();
  // Generous for a sanitised build: a frame that lays the reply out whole
  // takes several times this.
  EXPECT_LT(took, 3.0) << "Ctrl+Q took " << took << " s" << logs();
}

// A long reply scrolled through with the scrollbar and back to its start
// shows the same pixels there: the parts drawn on the way have given back
// what was shaped to draw them, and the start, given back too, is shaped
// again the same.
TEST_F(ConversationProgramTest, ALongReplyScrolledThroughAndBackShowsItsStartTheSame) {
  std::string reply = "Start of the long reply.\n\n";
  for (int i = 0; reply.size() < 2000000; ++i) reply += "w" + std::to_string(i) + (i % 9 ? " " : " `code` ");
  reply += "\n\nend of the reply\n";
  kelvo_fake_model_server::FakeModelServer server;
  send_for_reply(server, reply);
  if (HasFatalFailure()) return;
  ASSERT_NE(a11y_idle_with({"end of the reply"}, std::chrono::seconds(120)).find("end of the reply"), std::string::npos)
      << logs();
  // The scrollbar shows from the frame after the one that measured the reply.
  ASSERT_NE(a11y_with({"Conversation position"}).find("Conversation position"), std::string::npos) << logs();
  std::istringstream box(ask("where Conversation position"));
  std::string word;
  int cx = 0, cy = 0, wx = 0, wy = 0, ww = 0, wh = 0, bx = 0, by = 0, bw = 0, bh = 0;
  box >> word >> cx >> cy >> wx >> wy >> ww >> wh >> bx >> by >> bw >> bh;
  ASSERT_EQ(word, "where") << ask("a11y").substr(0, 2000);
  const std::string bar_x = std::to_string(bx + bw / 2);
  // The window once two grabs a moment apart agree (the pointer away from
  // the scrollbar, whose hover shows a badge).
  auto settled = [&](const std::string& name) {
    EXPECT_TRUE(xdo({"mousemove", std::to_string(wx + ww / 3), std::to_string(wy + wh / 2)}));
    QImage last;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const fs::path shot = dir.path() / (name + std::to_string(i) + ".png");
      EXPECT_EQ(ask("grab " + shot.string()), "ok\n");
      QImage now(QString::fromStdString(shot.string()));
      if (!now.isNull() && now == last) return now;
      last = std::move(now);
    }
    return QImage();
  };
  ASSERT_EQ(ask("key ctrl+home"), "ok\n");
  ASSERT_NE(a11y_with({"Start of the long reply."}).find("Start of the long reply."), std::string::npos);
  const QImage start = settled("start");
  ASSERT_FALSE(start.isNull()) << "the window did not settle";

  // The thumb dragged from the top of the track to its end, a step at a
  // time, each step showing another stretch of the reply.
  ASSERT_TRUE(xdo({"mousemove", bar_x, std::to_string(by + 2)}));
  ASSERT_TRUE(xdo({"mousedown", "1"}));
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(xdo({"mousemove", bar_x, std::to_string(by + 2 + (bh - 4) * i / 40)}));
    EXPECT_TRUE(ask("a11y").ends_with("end\n"));  // a frame between the steps
  }
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  ASSERT_EQ(ask("key ctrl+home"), "ok\n");
  const QImage again = settled("again");
  EXPECT_TRUE(again == start) << "the reply's start shows differently after scrolling through it";

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A reply of one 2 MB line with nowhere to break wraps at the window's width
// in time linear in its length, and a selection dragged over it keeps the
// window answering (Qt's wrapping looked for a break to the end of the line
// on every line, a minute's freeze; carets were then worked out for every
// line at once).
TEST_F(ConversationProgramTest, AReplyOfOneLongUnbrokenLineKeepsTheWindowAnswering) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Start of the reply.\n\n";
  std::uint32_t seed = 1;
  for (int i = 0; i < 2000000; ++i) {
    seed = seed * 1103515245u + 12345u;
    options.reply_text += "abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> 16) % 36];
  }
  options.reply_text += "\n\nafter the long line\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server);
  start();

  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  type("one long line");
  ASSERT_NE(a11y_with({"one long line"}, std::chrono::seconds(20)).find("one long line"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  const std::string tree = a11y_idle_with({"after the long line"});
  ASSERT_NE(tree.find("after the long line"), std::string::npos) << tree.substr(0, 2000) << logs();

  // A real drag from the end of the reply up into the long line's rows.
  drag_up_from("after the long line");
  EXPECT_TRUE(ask("a11y").ends_with("end\n")) << logs();
  EXPECT_EQ(ask("key ctrl+q"), "ok\n");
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

  std::string tree = a11y_with({"Recent threads", "Message"});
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

// Leak detection on: a tab's reports posted as the program ends never run,
// and they held the window and its whole last frame past the end (status 1
// from the sanitizer at every Ctrl+Q with a tab open).
TEST_F(ConversationProgramTest, ARowOpenedAndClosedThenCtrlQFreesTheWindow) {
  extra_env.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0");
  kelvo_fake_model_server::FakeModelServer server;
  fold_a_read(server);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ask("click Read notes.txt"), "ok\n");
    const std::string tree = a11y_with({"hello from the notes"}, std::chrono::seconds(20));
    ASSERT_NE(tree.find("hello from the notes"), std::string::npos) << tree.substr(0, 3000);
    ASSERT_EQ(ask("click Read notes.txt"), "ok\n");
  }
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  EXPECT_EQ(wait_exit(desktop_, std::chrono::seconds(60)), 0) << logs().substr(0, 6000);
  desktop_ = -1;
}

// A call whose arguments run to megabytes (a model that wrote 20 MiB into
// one argument) shows as a row whose label is one bounded line: the label
// held the arguments whole, 20 MiB shaped and laid out as one line (and as
// the row's accessible name), and the open row still offers all of them.
TEST_F(ConversationProgramTest, AToolCallWithMegabytesOfArgumentsShowsABoundedRow) {
  kelvo_fake_model_server::FakeModelServer server;
  const kelvo_base::Json arguments{{"path", "notes.txt"}, {"note", std::string(20u << 20, 'x')}};
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file", arguments));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("The notes say **hello**."));
  use_provider(server);
  std::ofstream(dir.path() / "proj" / "notes.txt") << "hello from the notes\n";
  start();

  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  send_prompt("read the notes");
  const auto sent = Clock::now();
  std::string tree = a11y_idle_with({"The notes say hello.", "Show all progress"}, std::chrono::seconds(180));
  ASSERT_NE(tree.find("Show all progress"), std::string::npos) << tree.substr(0, 3000) << logs();
  ASSERT_EQ(ask("click Show all progress"), "ok\n");
  tree = a11y_with({"Read notes.txt note=xxx"}, std::chrono::seconds(120));
  const double shown = std::chrono::duration<double>(Clock::now() - sent).count();
  const auto at = tree.find("Read notes.txt note=xxx");
  ASSERT_NE(at, std::string::npos) << tree.substr(0, 3000) << logs();
  const auto line = tree.substr(at, tree.find('\n', at) - at);
  EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
  EXPECT_NE(line.find("x\u2026"), std::string::npos) << line.substr(line.size() > 200 ? line.size() - 200 : 0);
  // Generous for a sanitised build: laid out whole, the row took minutes.
  EXPECT_LT(shown, 90.0) << "the row showed after " << shown << " s";

  // Open, the row offers the whole input to copy, and the window answers.
  ASSERT_EQ(ask("click " + line), "ok\n");
  tree = a11y_with({"Copy input"}, std::chrono::seconds(60));
  EXPECT_NE(tree.find("Copy input"), std::string::npos) << tree.substr(0, 3000) << logs();
  const auto asked = Clock::now();
  EXPECT_TRUE(ask("a11y").ends_with("end\n")) << logs();
  const double answered = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_LT(answered, 10.0) << "the tree took " << answered << " s";
  std::fprintf(stderr, "row shown after %.1f s; open tree in %.2f s\n", shown, answered);

  // "Copy input" copies the arguments byte for byte, read from the call
  // when clicked; the raw view shows the pretty-printed start of them.
  ASSERT_EQ(ask("click Copy input"), "ok\n");
  const std::string clip = ask("clipboard");
  const std::string want = "clipboard " + kelvo_base::to_json_string(arguments) + "\nok\n";
  EXPECT_TRUE(clip == want) << clip.size() << " bytes, not " << want.size() << ": " << clip.substr(0, 200);
  ASSERT_EQ(ask("click Show raw input"), "ok\n");
  const std::string start = "{\n  \"path\": \"notes.txt\",\n  \"note\": \"xxxx";
  tree = a11y_with({"Hide raw input", start}, std::chrono::seconds(60));
  EXPECT_NE(tree.find("Hide raw input"), std::string::npos) << tree.substr(0, 3000);
  EXPECT_NE(tree.find(start), std::string::npos) << tree.substr(0, 3000);

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// An open call whose output runs past the panel's 240 px scrolls inside the
// panel: squeezed into it, its controls lay under the output's text, which
// took their clicks. The wheel over the panel scrolls it, not the transcript.
TEST_F(ConversationProgramTest, AnOpenCallsLongOutputScrollsInsideItsPanel) {
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_read", "read_file",
                                                                     kelvo_base::Json{{"path", "notes.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("The notes say **hello**."));
  use_provider(server);
  {
    std::ofstream notes(dir.path() / "proj" / "notes.txt");
    for (int i = 1; i <= 60; ++i) notes << "note line " << i << "\n";
  }
  start();
  send_and_show_progress();
  if (HasFatalFailure()) return;
  a11y_with({"Read notes.txt"}, std::chrono::seconds(60));
  ASSERT_EQ(ask("click Read notes.txt"), "ok\n");
  std::string tree = a11y_with({"Copy output", "60: note line 60"}, std::chrono::seconds(60));
  ASSERT_NE(tree.find("60: note line 60"), std::string::npos) << tree.substr(0, 3000) << logs();

  const auto row = top("Read notes.txt");
  const auto copy = top("Copy output");
  ASSERT_TRUE(row && copy) << ask("where Copy output");
  // Each part keeps its line: "Copy output" lies below the input's controls,
  // its own box a line tall, where the panel had squeezed them over each
  // other and over the field list.
  const auto input_controls = top("Copy input");
  ASSERT_TRUE(input_controls);
  EXPECT_GE(*input_controls, *row + 24 + 18) << "the controls lie over the input's fields";
  EXPECT_GE(*copy, *input_controls + 18) << "\"Copy output\" lies over the input's controls";
  EXPECT_GE(where_at("Copy output", 9).value_or(0), 18) << "the control is squeezed below its line of text";
  // Nothing lies over the control: a press at its centre reaches it, and it
  // copies the whole output.
  EXPECT_TRUE(ask("hit Copy output").ends_with("/copy-output/call_read\nok\n")) << ask("hit Copy output");
  ASSERT_EQ(ask("click Copy output"), "ok\n");
  const std::string clip = ask("clipboard");
  EXPECT_TRUE(clip.starts_with("clipboard ") && clip.find("\\n   60: note line 60") != std::string::npos)
      << clip.substr(0, 300);
  // The first line keeps the padding of its number, as the later ones do.
  EXPECT_TRUE(clip.starts_with("clipboard     1: note line 1\\n    2: note line 2")) << clip.substr(0, 300);

  // The wheel over the output scrolls the panel to its later lines; the
  // row above it stays where it was.
  const std::filesystem::path before = shot("tool-panel-open");
  const auto at = where("Copy output");
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(*copy + 120)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"click", "--repeat", "40", "--delay", "30", "5"}));
  std::optional<int> moved;
  for (int i = 0; i < 50; ++i) {
    moved = top("Copy output");
    if (moved && *moved < *copy - 800) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(moved);
  // 60 lines of 18 px in a panel of 240: the last of them is in view.
  EXPECT_LT(*moved, *copy - 800) << "the panel did not scroll to its end";
  EXPECT_EQ(top("Read notes.txt"), row) << "the transcript moved instead of the panel";
  const std::filesystem::path after = shot("tool-panel-scrolled");
  const QImage was(QString::fromStdString(before.string()));
  const QImage now(QString::fromStdString(after.string()));
  ASSERT_FALSE(was.isNull() || now.isNull());
  // The panel's area shows other lines: most of its text rows changed.
  const int y0 = *row - where_at("Read notes.txt", 3).value_or(0) + 30;
  int changed = 0;
  for (int y = y0; y < y0 + 200; ++y) {
    for (int x = 0; x < was.width(); ++x) changed += was.pixel(x, y) != now.pixel(x, y);
  }
  EXPECT_GT(changed, 500) << "see " << before << " and " << after;

  // Back up, the panel shows its start again.
  ASSERT_TRUE(xdo({"click", "--repeat", "40", "--delay", "30", "4"}));
  for (int i = 0; i < 50 && top("Copy output") != copy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(top("Copy output"), copy);

  // A row closed and opened again with real presses leaves the keys with the
  // composer: real keys typed with the pointer over the row land in the draft.
  for (const bool open : {false, true}) {
    ASSERT_TRUE(real_click("Read notes.txt"));
    bool shown = !open;
    for (int i = 0; i < 50 && shown != open; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shown = ask("a11y").find("button - Copy output") != std::string::npos;
    }
    ASSERT_EQ(shown, open) << "the press did not " << (open ? "open" : "close") << " the row";
  }
  ASSERT_TRUE(xdo({"type", "--delay", "40", "typed"}));
  tree = a11y_with({"input - Message\n", "text - typed\n"}, std::chrono::seconds(20));
  const std::size_t box = tree.find("input - Message\n");
  ASSERT_NE(box, std::string::npos) << tree.substr(0, 3000);
  const std::size_t draft = tree.find('\n', box) + 1;
  EXPECT_TRUE(tree.substr(draft, tree.find('\n', draft) - draft).ends_with(" text - typed")) << tree.substr(box, 300);
  quit();
}

void ConversationProgramTest::open_group_of_reads(kelvo_fake_model_server::FakeModelServer& server,
                                                  const std::vector<std::pair<std::string, std::string>>& files) {
  namespace fake = kelvo_fake_model_server;
  kelvo_base::Json calls = kelvo_base::Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ofstream(dir.path() / "proj" / files[i].first) << files[i].second;
    calls.push_back(kelvo_base::Json{
        {"index", i},
        {"id", "call_" + std::to_string(i + 1)},
        {"type", "function"},
        {"function", kelvo_base::Json{{"name", "read_file"},
                                      {"arguments", kelvo_base::to_json_string(kelvo_base::Json{{"path", files[i].first}})}}}});
  }
  server.enqueue(fake::ScriptedResponse::event_stream(
      {chat_chunk(kelvo_base::Json{{"role", "assistant"}, {"tool_calls", std::move(calls)}}, nullptr),
       chat_chunk(kelvo_base::Json::object(), "tool_calls"), fake::sse_frame("[DONE]")}));
  server.enqueue(fake::chat_completions_text("The notes say **hello**."));
  use_provider(server);
  start();
  send_and_show_progress();
  if (HasFatalFailure()) return;
  const std::string group = "Read " + std::to_string(files.size()) + " files";
  std::string tree = a11y_with({group}, std::chrono::seconds(60));
  ASSERT_NE(tree.find(group), std::string::npos) << tree.substr(0, 3000);
  ASSERT_EQ(ask("click " + group), "ok\n");
  const std::string last = "Read " + files.back().first;
  tree = a11y_with({last}, std::chrono::seconds(60));
  ASSERT_NE(tree.find(last), std::string::npos) << tree.substr(0, 3000);
}

// The open group of fifteen calls (360 px of rows) scrolls inside its
// 300 px list: squeezed into it, its rows were drawn over each other and the
// later ones could not be brought into view.
TEST_F(ConversationProgramTest, AGroupOfFifteenCallsScrollsInsideItsActivityList) {
  kelvo_fake_model_server::FakeModelServer server;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i <= 15; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    files.emplace_back("f" + n + ".txt", "contents of f" + n + "\n");
  }
  open_group_of_reads(server, files);
  if (HasFatalFailure()) return;
  auto name = [&](std::size_t i) { return "Read " + files[i].first; };

  // Each row keeps its 24 px and its place in order.
  std::vector<int> tops;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto t = top(name(i));
    ASSERT_TRUE(t) << ask("where " + name(i));
    tops.push_back(*t);
    EXPECT_EQ(where_at(name(i), 9), 24) << name(i);
    if (i > 0) {
      EXPECT_EQ(tops[i] - tops[i - 1], 24) << name(i) << " against the row above it";
    }
  }

  // The wheel over the list scrolls it to its end (60 px more than it
  // shows); the group's row above it stays where it is in the transcript.
  const auto group = top("Read 15 files");
  ASSERT_TRUE(group);
  const int offset = tops.front() - *group;
  const auto at = where(name(2));
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"click", "--repeat", "10", "--delay", "30", "5"}));
  auto scrolled = [&] { return offset - (top(name(0)).value_or(0) - top("Read 15 files").value_or(0)); };
  for (int i = 0; i < 50 && scrolled() < 60; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(scrolled(), 60) << "the list did not scroll to its last row";

  // A click on the last row, now in view, opens it; the list scrolls on to
  // its output.
  ASSERT_TRUE(real_click(name(14)));
  std::string tree = a11y_with({"Copy output", "contents of f15"}, std::chrono::seconds(60));
  ASSERT_NE(tree.find("contents of f15"), std::string::npos) << tree.substr(0, 3000);
  EXPECT_EQ(where_at(name(14), 9), 24);
  EXPECT_GE(top("Copy output").value_or(0), top(name(14)).value_or(0) + 24);
  ASSERT_TRUE(xdo({"click", "--repeat", "10", "--delay", "30", "5"}));
  for (int i = 0; i < 50 && !ask("hit Copy output").ends_with("/copy-output/call_15\nok\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ask("hit Copy output").ends_with("/copy-output/call_15\nok\n")) << ask("hit Copy output");
  quit();
}

// Three calls, the first open on a long output (24 + 240 + 24 + 24 px): the
// rows under its panel keep their height, and the last one, scrolled into
// view, opens when clicked.
TEST_F(ConversationProgramTest, TheRowsUnderAnOpenCallInAGroupKeepTheirPlaces) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "note line " + std::to_string(i) + "\n";
  open_group_of_reads(server, {{"a.txt", lines}, {"b.txt", "contents of b\n"}, {"c.txt", "contents of c\n"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(real_click("Read a.txt"));
  std::string tree = a11y_with({"Copy output", "60: note line 60"}, std::chrono::seconds(60));
  ASSERT_NE(tree.find("60: note line 60"), std::string::npos) << tree.substr(0, 3000);

  const auto a = top("Read a.txt");
  const auto b = top("Read b.txt");
  const auto c = top("Read c.txt");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*b - *a, 24 + 240) << "the next row lies over the open call's panel";
  EXPECT_EQ(*c - *b, 24);
  EXPECT_EQ(where_at("Read b.txt", 9), 24);
  EXPECT_EQ(where_at("Read c.txt", 9), 24);

  // The wheel over a closed row scrolls the list by what it hides (12 px).
  const auto at = where("Read b.txt");
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"click", "--repeat", "3", "--delay", "30", "5"}));
  const auto group = top("Read 3 files");
  ASSERT_TRUE(group);
  auto scrolled = [&] { return (*a - *group) - (top("Read a.txt").value_or(0) - top("Read 3 files").value_or(0)); };
  for (int i = 0; i < 50 && scrolled() < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(scrolled(), 12);
  ASSERT_TRUE(real_click("Read c.txt"));
  tree = a11y_with({"contents of c"}, std::chrono::seconds(60));
  EXPECT_NE(tree.find("contents of c"), std::string::npos) << tree.substr(0, 3000);
  quit();
}

// A draft taller than the composer's room scrolls: the line being typed
// stays in view, and the wheel brings the first lines back. Clipped, what
// was typed past the room could not be seen at all.
TEST_F(ConversationProgramTest, ALongDraftScrollsToTheLineBeingTyped) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server);
  start();
  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  for (int i = 1; i <= 24; ++i) {
    if (i > 1) {
      ASSERT_EQ(ask("key shift+enter"), "ok\n");
    }
    type("line" + std::to_string(i));
  }
  ASSERT_NE(a11y_with({"line24"}, std::chrono::seconds(20)).find("line24"), std::string::npos) << logs();
  // The composer's box in the window grab, and how many of its pixels two
  // grabs differ in.
  const auto x = where_at("Message", 6);
  const auto y = where_at("Message", 7);
  const auto w = where_at("Message", 8);
  const auto h = where_at("Message", 9);
  ASSERT_TRUE(x && y && w && h) << ask("where Message");
  const int left = *x - where_at("Message", 2).value_or(0);
  const int top_y = *y - where_at("Message", 3).value_or(0);
  auto changed = [&](const std::filesystem::path& a, const std::filesystem::path& b) {
    const QImage one(QString::fromStdString(a.string()));
    const QImage two(QString::fromStdString(b.string()));
    int n = 0;
    for (int r = std::max(0, top_y); r < std::min(one.height(), top_y + *h); ++r) {
      for (int col = std::max(0, left); col < std::min(one.width(), left + *w); ++col) n += one.pixel(col, r) != two.pixel(col, r);
    }
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::filesystem::path typed = shot("draft-long");
  type("wxyz");
  ASSERT_NE(a11y_with({"line24wxyz"}, std::chrono::seconds(20)).find("line24wxyz"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::filesystem::path more = shot("draft-typed-on");
  EXPECT_GT(changed(typed, more), 20) << "what was typed on the last line did not show: see " << typed << " and " << more;

  // Over the draft, right of its short lines.
  ASSERT_TRUE(xdo({"mousemove", std::to_string(*x + *w * 3 / 4), std::to_string(*y + *h / 3)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"click", "--repeat", "30", "--delay", "30", "4"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::filesystem::path back = shot("draft-scrolled-up");
  EXPECT_GT(changed(more, back), 200) << "the wheel did not scroll the draft: see " << more << " and " << back;
  quit();
}

// A press anywhere in the draft's area puts the caret where it lands: left
// of a line at its start, right of a short line (out to the box's middle
// and beyond) at its end. The press was the box's only, so the caret stayed
// where typing had left it. With Shift held the press extends the selection
// from its anchor, which later Shift presses keep (it only moved the caret).
TEST_F(ConversationProgramTest, APressInTheDraftPutsTheCaretWhereItLands) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server);
  start();
  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  type("hello world");
  ASSERT_EQ(ask("key shift+enter"), "ok\n");
  type("two");
  ASSERT_NE(a11y_with({"hello world\ntwo"}, std::chrono::seconds(20)).find("hello world\ntwo"), std::string::npos);
  const auto x = where_at("Message", 6);
  const auto y = where_at("Message", 7);
  const auto w = where_at("Message", 8);
  ASSERT_TRUE(x && y && w) << ask("where Message");
  // The box's border and padding, then lines of 19 px.
  const int line1 = *y + 11 + 9;
  const int line2 = line1 + 19;
  const struct {
    int x, y;
    bool shift;
    std::string typed, draft;
  } presses[] = {
      {*x + 15, line1, false, "A", "Ahello world\ntwo"},
      {*x + *w / 2, line1, false, "Z", "Ahello worldZ\ntwo"},
      {*x + *w - 60, line2, false, "!", "Ahello worldZ\ntwo!"},
      {*x + 15, line2, false, "B", "Ahello worldZ\nBtwo!"},
      // Back over the line break: "\nB" selected, then typed over.
      {*x + *w / 2, line1, true, "-", "Ahello worldZ-two!"},
      // From the caret to the line's start, then (same anchor) to its end.
      {*x + 15, line1, true, "", "Ahello worldZ-two!"},
      {*x + *w / 2, line1, true, "?", "Ahello worldZ-?"},
  };
  for (const auto& p : presses) {
    ASSERT_TRUE(!p.shift || xdo({"keydown", "shift"}));
    ASSERT_TRUE(real_click(p.x, p.y));
    ASSERT_TRUE(!p.shift || xdo({"keyup", "shift"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type(p.typed);
    const std::string tree = a11y_with({p.draft}, std::chrono::seconds(10));
    ASSERT_NE(tree.find(p.draft), std::string::npos) << "pressed at " << p.x - *x << "," << p.y - *y
                                                     << (p.shift ? " with Shift" : "") << ", typed "
                                                     << p.typed << "\n" << tree.substr(0, 3000);
  }
  quit();
}

// A message from the daemon past 64 MiB (here the completed reasoning of a
// model that thought at length, 65 MiB) reaches the window: refused by the
// client's message bound, it dropped the tab's connection ("Connection
// failed"), the answer after it never showed and the next prompt had
// nowhere to go.
TEST_F(ConversationProgramTest, AnItemPastSixtyFourMebibytesKeepsTheConnection) {
  namespace fake = kelvo_fake_model_server;
  const auto chunk = &ConversationProgramTest::chat_chunk;
  std::vector<std::string> frames{chunk(kelvo_base::Json{{"role", "assistant"}}, nullptr)};
  const std::string thought(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 65; ++i) frames.push_back(chunk(kelvo_base::Json{{"reasoning_content", thought}}, nullptr));
  frames.push_back(chunk(kelvo_base::Json{{"content", "The notes say **hello**."}}, nullptr));
  frames.push_back(chunk(kelvo_base::Json::object(), "stop"));
  frames.push_back(fake::sse_frame("[DONE]"));
  fake::FakeModelServer server;
  server.enqueue(fake::ScriptedResponse::event_stream(std::move(frames)));
  server.enqueue(fake::chat_completions_text("second answer here"));
  use_provider(server);
  start();

  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  send_prompt("think it over");
  // Until the answer shows with its turn ended, or the connection is lost.
  std::string tree;
  for (const auto end = Clock::now() + std::chrono::minutes(2); Clock::now() < end;) {
    tree = a11y_idle_with({"The notes say hello."}, std::chrono::seconds(1));
    if (tree.find("Connection failed") != std::string::npos) break;
    if (tree.find("The notes say hello.") != std::string::npos && tree.find("button - Interrupt\n") == std::string::npos) break;
  }
  EXPECT_EQ(tree.find("Connection failed"), std::string::npos) << tree.substr(0, 3000) << logs();
  ASSERT_NE(tree.find("The notes say hello."), std::string::npos) << tree.substr(0, 3000) << logs();
  // The turn's end, sent behind the 65 MiB item, reached the window too (the
  // daemon dropped it while the item was being read, and the turn ran on).
  ASSERT_EQ(tree.find("button - Interrupt\n"), std::string::npos) << tree.substr(0, 3000) << logs();

  // The same connection carries the next turn.
  send_prompt("again");
  tree = a11y_idle_with({"second answer here"}, std::chrono::seconds(120));
  EXPECT_NE(tree.find("second answer here"), std::string::npos) << tree.substr(0, 3000) << logs();
  quit();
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

  std::string tree = a11y_with({"Recent threads", "Message"});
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

  // The chip follows "Add files" in the composer's row; it names the mode in force.
  std::string tree = a11y_with({"Message", "button - fake-model"});
  const auto composer = tree.find("input - Message");
  ASSERT_NE(composer, std::string::npos) << tree << logs();
  const auto attach = tree.find("button - Add files", composer);
  ASSERT_NE(attach, std::string::npos) << tree;
  const auto chip = tree.find("button - ", attach + 1);
  ASSERT_NE(chip, std::string::npos) << tree;
  const std::string mode = tree.substr(chip + 9, tree.find('\n', chip) - chip - 9);
  ASSERT_NE(mode, "Plan") << tree;
  ASSERT_EQ(ask("click " + mode), "ok\n");
  // The picker is the session's: its query takes the typed keys.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  type("plan");
  ASSERT_EQ(ask("key enter"), "ok\n");
  // The picker opens over the conversation at the chip and closes on Enter.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    tree = a11y_with({"button - Plan"}, std::chrono::seconds(20));
  } while (tree.find(" dialog - ") != std::string::npos && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(tree.find(" dialog - "), std::string::npos) << tree;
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

// The queue is the project daemon's: during a stalled turn two follow-ups
// wait there; a row's menu moves one down, a click opens one in the composer
// under the edit bar (the daemon holds the queue meanwhile), Save writes the
// change back, and the daemon sends the queue in its new order once the turn
// ends, each delivered prompt shown in the transcript.
TEST_F(ConversationProgramTest, AQueuedFollowUpIsMovedEditedAndSavedBackToTheDaemonsQueue) {
  kelvo_fake_model_server::FakeModelServer server;
  auto slow = kelvo_fake_model_server::chat_completions_text("first done");
  slow.body.insert(slow.body.begin(), kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Stall, "",
                                                                       std::chrono::milliseconds(0)});
  server.enqueue(std::move(slow));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("yak done"));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("zebra done"));
  use_provider(server);
  start();

  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("first");
  ASSERT_NE(a11y_with({"first"}, std::chrono::seconds(20)).find("first"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30))) << logs();
  ASSERT_NE(a11y_with({"Interrupt"}, std::chrono::seconds(20)).find("Interrupt"), std::string::npos) << logs();
  for (const char* text : {"zebra", "yak"}) {
    type(text);
    ASSERT_NE(a11y_with({text}, std::chrono::seconds(20)).find(text), std::string::npos) << logs();
    ASSERT_EQ(ask("key tab"), "ok\n");
    const std::string row = std::string("Queued \u00B7 ") + text;
    ASSERT_NE(a11y_with({row}, std::chrono::seconds(20)).find(row), std::string::npos) << logs();
  }
  tree = a11y_with({"Queued \u00B7 zebra", "Queued \u00B7 yak"});
  ASSERT_LT(tree.find("Queued \u00B7 zebra"), tree.find("Queued \u00B7 yak")) << tree;

  // The first row's menu: Edit, Move down; Down then Enter moves it.
  ASSERT_EQ(ask("click More actions"), "ok\n");
  tree = a11y_with({"Queued message actions", "Move down"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Move down"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Move up"), std::string::npos) << tree;
  ASSERT_EQ(ask("key down"), "ok\n");
  ASSERT_EQ(ask("key enter"), "ok\n");
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    tree = a11y_with({"Queued \u00B7 zebra", "Queued \u00B7 yak"});
    if (tree.find("Queued \u00B7 yak") < tree.find("Queued \u00B7 zebra") || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_LT(tree.find("Queued \u00B7 yak"), tree.find("Queued \u00B7 zebra")) << tree << logs();
  EXPECT_EQ(tree.find("Queued message actions"), std::string::npos) << tree;

  // A click opens "zebra" in the composer under the edit bar.
  ASSERT_EQ(ask("click Queued \u00B7 zebra"), "ok\n");
  tree = a11y_with({"Editing \u00B7 Queue paused", "Save"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Editing \u00B7 Queue paused"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("button - Interrupt"), std::string::npos) << tree;
  type(" striped");
  ASSERT_NE(a11y_with({"zebra striped"}, std::chrono::seconds(20)).find("zebra striped"), std::string::npos)
      << logs();
  ASSERT_EQ(ask("click Save"), "ok\n");
  tree = a11y_with({"Queued \u00B7 zebra striped"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Queued \u00B7 zebra striped"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Editing \u00B7 Queue paused"), std::string::npos) << tree;
  EXPECT_EQ(server.request_count(), 1u);

  // The daemon sends them in the new order after the turn.
  server.release_stalls();
  ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(60))) << logs();
  tree = a11y_with({"zebra done"}, std::chrono::seconds(30));
  ASSERT_NE(tree.find("zebra done"), std::string::npos) << tree << logs();
  // The mirror follows the daemon, whose queue is empty now.
  const auto emptied = Clock::now() + std::chrono::seconds(20);
  while (tree.find("Queued messages") != std::string::npos && Clock::now() < emptied) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = a11y_with({"zebra done"});
  }
  EXPECT_EQ(tree.find("Queued \u00B7"), std::string::npos) << tree;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("yak"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("zebra"), std::string::npos);
  EXPECT_NE(requests[2].body.find("zebra striped"), std::string::npos);
  // Each delivered prompt shows as the user's message.
  EXPECT_LT(tree.find("yak"), tree.find("yak done")) << tree;
  EXPECT_LT(tree.find("zebra striped"), tree.find("zebra done")) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// "Add files" asks for files (the desktop's own picker where no portal
// answers, as here); the chosen file shows in the composer with its Remove,
// and the prompt sent carries its content to the model.
TEST_F(ConversationProgramTest, AddFilesAttachesTheChosenFileToThePrompt) {
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text("read it"));
  use_provider(server);
  {
    std::ofstream notes(project() / "notes.txt");
    notes << "the marmot sleeps at noon\n";
  }
  start();
  std::string tree = a11y_with({"Message", "button - Add files"});
  ASSERT_NE(tree.find("button - Add files"), std::string::npos) << tree << logs();

  auto choose_notes = [&] {
    ASSERT_EQ(ask("click Add files"), "ok\n");
    std::string picker = a11y_with({"notes.txt"}, std::chrono::seconds(20));
    ASSERT_NE(picker.find("notes.txt"), std::string::npos) << picker << logs();
    ASSERT_EQ(ask("click notes.txt"), "ok\n");
    ASSERT_EQ(ask("key enter"), "ok\n");
    picker = a11y_with({"button - Remove notes.txt"}, std::chrono::seconds(20));
    ASSERT_NE(picker.find("button - Remove notes.txt"), std::string::npos) << picker << logs();
  };
  choose_notes();
  // Remove takes it off the draft again.
  ASSERT_EQ(ask("click Remove notes.txt"), "ok\n");
  const auto end = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = a11y_with({"Message"});
  } while (tree.find("Remove notes.txt") != std::string::npos && Clock::now() < end);
  ASSERT_EQ(tree.find("Remove notes.txt"), std::string::npos) << tree;

  choose_notes();
  type("summarise");
  ASSERT_NE(a11y_with({"summarise"}, std::chrono::seconds(20)).find("summarise"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30))) << logs();
  const auto requests = server.requests();
  EXPECT_NE(requests[0].body.find("the marmot sleeps at noon"), std::string::npos) << requests[0].body;
  tree = a11y_with({"read it"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("read it"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Remove notes.txt"), std::string::npos) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// Typing "@" and part of a file's name lists the project's matching files
// over the composer; a click on one puts its mention into the draft.
TEST_F(ConversationProgramTest, AMentionRowClickedGoesIntoTheDraft) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server);
  { std::ofstream(project() / "marmot_notes.txt") << "x\n"; }
  start();
  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("see @marm");
  tree = a11y_with({"Composer suggestions", "@marmot_notes.txt"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Composer suggestions"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click @marmot_notes.txt"), "ok\n");
  const auto end = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = a11y_with({"Message"});
  } while (tree.find("Composer suggestions") != std::string::npos && Clock::now() < end);
  EXPECT_EQ(tree.find("Composer suggestions"), std::string::npos) << tree;
  EXPECT_NE(tree.find("see @marmot_notes.txt"), std::string::npos) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A command's open call row links to the session's tool detail view, which
// then takes the transcript's place with the command's output.
TEST_F(ConversationProgramTest, InspectCommandOpensTheSessionsToolDetail) {
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
      "call_run", "exec_command", kelvo_base::Json{{"cmd", "echo inspected-$((40+2))"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("It printed."));
  use_provider(server);
  start();
  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("run it");
  ASSERT_NE(a11y_with({"run it"}, std::chrono::seconds(20)).find("run it"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  // The steps fold under "Show all progress" once the turn has ended, a
  // moment after its answer shows.
  tree = a11y_with({"It printed.", "Show all progress"}, std::chrono::seconds(30));
  ASSERT_NE(tree.find("Show all progress"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Show all progress"), "ok\n");
  tree = a11y_with({"Hide progress", "Ran shell command"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("button - Ran shell command"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Ran shell command"), "ok\n");
  tree = a11y_with({"Inspect command"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("button - Inspect command"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Inspect command"), "ok\n");
  // The detail view is the session's panel; it shows what the command printed.
  const auto end = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = a11y_with({"inspected-42"});
  } while (tree.find("Hide progress") != std::string::npos && Clock::now() < end);
  EXPECT_EQ(tree.find("Hide progress"), std::string::npos) << tree;
  EXPECT_NE(tree.find("inspected-42"), std::string::npos) << tree;

  ASSERT_EQ(ask("key escape"), "ok\n");
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// The session's event log in the dock: Ctrl+L typed in the composer shows
// its lines, newest first, and takes them away again; the View menu's
// "Show Event Log" does the same by pointer, its check mark following.
TEST_F(ConversationProgramTest, TheEventLogShowsByItsKeyAndByTheViewMenu) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server);
  start();
  const auto without = [&](const std::string& gone) {
    std::string tree;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      tree = a11y_with({});
      if (tree.find(gone) == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tree;
  };
  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("event log shown"), std::string::npos) << tree;

  ASSERT_EQ(ask("key ctrl+l"), "ok\n");
  tree = a11y_with({"event log shown"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("event log shown"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key ctrl+l"), "ok\n");
  tree = without("event log shown");
  ASSERT_EQ(tree.find("event log shown"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("event log hidden"), std::string::npos) << tree;

  // Shown again: the newest line first, the hiding just before above it.
  ASSERT_EQ(ask("key ctrl+l"), "ok\n");
  tree = a11y_with({"event log shown", "event log hidden"}, std::chrono::seconds(20));
  const std::size_t shown = tree.find("event log shown");
  const std::size_t hidden = tree.find("event log hidden");
  ASSERT_NE(hidden, std::string::npos) << tree << logs();
  EXPECT_LT(shown, hidden) << tree;
  ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree;
  EXPECT_LT(hidden, tree.find("input - Message")) << "the lines stand above the composer\n" << tree;
  shot("event-log");

  // By pointer: the item is checked while the log shows, and hides it.
  ASSERT_EQ(ask("click Application menu"), "ok\n");
  tree = a11y_with({"menuitem selected Show Event Log"});
  ASSERT_NE(tree.find("menuitem selected Show Event Log"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Show Event Log"), "ok\n");
  tree = without("event log shown");
  EXPECT_EQ(tree.find("event log shown"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Application menu"), "ok\n");
  tree = a11y_with({"menuitem - Show Event Log"});
  ASSERT_NE(tree.find("menuitem - Show Event Log"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Show Event Log"), "ok\n");
  tree = a11y_with({"event log shown"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("event log shown"), std::string::npos) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A Pi turn that sets a status and a widget, as the scripted `pi` plays it.
constexpr const char* kPiLinesTurn = R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"extension_ui_request","id":"u1","method":"setStatus","statusKey":"git","statusText":"on branch \u001b[31mmain"}'
      emit '{"type":"extension_ui_request","id":"u2","method":"setWidget","widgetKey":"plan","widgetLines":["step one","step two"],"widgetPlacement":"aboveEditor"}'
      emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"pi says hi"}}'
      emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
      emit '{"type":"agent_settled"}' ;;)";

// On the Pi backend the lines Pi shows beside the conversation (its widget's
// lines, then its statuses) reach the window, in order and cleaned of controls.
TEST_F(ConversationProgramTest, APiWidgetAndStatusShowAsBackendLines) {
  kelvo_ext_pi_backend::testing::FakePi pi(kPiLinesTurn);
  path = pi.dir().string() + ":/usr/bin:/bin";
  extra_env.push_back("KELVO_BACKEND=pi");
  start();
  std::string tree = a11y_with({"Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("hello");
  ASSERT_NE(a11y_with({"hello"}, std::chrono::seconds(20)).find("hello"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");

  tree = a11y_with({"pi says hi", "step one", "step two", "on branch [31mmain"});
  const std::size_t one = tree.find("step one");
  const std::size_t two = tree.find("step two");
  const std::size_t status = tree.find("on branch [31mmain");
  ASSERT_NE(status, std::string::npos) << tree << logs();
  EXPECT_LT(one, two) << tree;
  EXPECT_LT(two, status) << tree;
  EXPECT_EQ(tree.find('\x1b'), std::string::npos) << tree;
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_test
