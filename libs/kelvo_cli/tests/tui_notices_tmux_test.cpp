// The terminal UI rings the terminal bell when something waits for the
// user: `kelvo` in a private tmux server, whose window bell flag tells that
// a bare BEL reached the terminal (the escape sequences the UI draws with
// end in BEL too, and never set it). The runner's own failure is told in
// the timeline once, however many calls meet it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

#ifdef KELVO_PROGRAM

using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;

class TuiNoticesTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  bool rang() const { return pane("#{window_bell_flag}") == "1"; }
};

TEST_F(TuiNoticesTmuxTest, TheBellRingsWhenATurnFinishesOrAnApprovalWaits) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* name;
    bool approval;
  };
  for (const Case c : {Case{"a finished turn", false}, Case{"an approval", true}}) {
    SCOPED_TRACE(c.name);
    kelvo_fake_model_server::FakeModelServer server;
    if (c.approval) {
      server.enqueue(chat_completions_tool_call("call_1", "write_file", Json{{"path", "a.txt"}, {"content", "a\n"}}));
    }
    server.enqueue(chat_completions_text("all done"));
    use_fake_provider(server.base_url());
    start({"--mode", "default"});
    ASSERT_TRUE(started()) << screen();
    EXPECT_FALSE(rang()) << "a bell before anything happened";
    type("go");
    keys("Enter");
    ASSERT_TRUE(eventually([&] { return rang(); })) << screen();
    if (c.approval) {
      // The turn still waits on the answer: the bell came from the request.
      EXPECT_EQ(screen().find("all done"), std::string::npos) << screen();
      EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "a.txt"));
    } else {
      EXPECT_TRUE(shows("all done")) << screen();
    }
    keys("C-d");
    ASSERT_TRUE(exited());
    tmux("kill-server");
  }
}

// The thread's Docker runner cannot start (a `docker` that answers as with no
// engine running): each of two calls fails in its row, and the user reads
// the runner's failure, with what to do, once in the timeline.
TEST_F(TuiNoticesTmuxTest, ARunnerThatCannotStartIsToldOnce) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "docker") << "#!/bin/sh\n"
                                << "echo 'docker: Cannot connect to the Docker daemon at "
                                   "unix:///var/run/docker.sock. Is the docker daemon running?' >&2\n"
                                << "exit 125\n";
  std::filesystem::permissions(bin / "docker", std::filesystem::perms::owner_all);
  extra_env_ = " PATH=" + kelvo_cli_test::shell_quoted(bin.string()) + ":/usr/bin:/bin";
  std::ofstream(root_ / "work" / "notes.txt") << "the host's copy\n";
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "read_file", Json{{"path", "notes.txt"}}));
  server.enqueue(chat_completions_tool_call("call_2", "read_file", Json{{"path", "other.txt"}}));
  server.enqueue(chat_completions_text("could not read it"));
  use_fake_provider(server.base_url(), "chat_completions",
                    "\n[remote_runners]\nenabled = true\ndefault_destination = \"box\"\n\n"
                    "[remote_runners.destinations.box]\nprovider = \"docker\"\n"
                    "config = { image = \"kelvo-test-image\", working_dir = \"/workspace\" }\n");
  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();
  type("read notes.txt");
  keys("Enter");
  ASSERT_TRUE(shows("could not read it")) << screen();
  ASSERT_GE(server.requests().size(), 3u) << screen();
  const std::string all = tmux("capture-pane -p -J -S -300 -t ui");
  const std::string notice = "warning: remote runner workspace is unavailable: ";
  const std::size_t first = all.find(notice);
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_NE(all.find("start dockerd", first), std::string::npos) << all;
  EXPECT_EQ(all.find(notice, first + 1), std::string::npos) << "told twice: " << all;
  EXPECT_EQ(all.find("the host's copy"), std::string::npos) << "never read on the host: " << all;
  keys("C-d");
  ASSERT_TRUE(exited());
}

#endif

}  // namespace
