// The terminal UI rings the terminal bell when something waits for the
// user: `kelvo` in a private tmux server, whose window bell flag tells that
// a bare BEL reached the terminal (the escape sequences the UI draws with
// end in BEL too, and never set it).
#include <gtest/gtest.h>

#include <filesystem>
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

#endif

}  // namespace
