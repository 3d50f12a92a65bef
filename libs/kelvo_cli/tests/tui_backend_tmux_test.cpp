// The backend switch as a user makes it: the real `kelvo` on the mock
// provider in a private tmux server, "/backend pi" ends the UI and the same
// process starts again on the Pi backend (a scripted `pi` on PATH), whose
// title, status, widget and notice then show in the UI, cleaned of controls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiBackendTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // start() with `bin` ahead of the usual PATH.
  void start_with_bin(const std::filesystem::path& bin) {
    std::string command = "cd " + shell_quoted((root_ / "work").string()) + " && exec " + user_env() +
                          " PATH=" + shell_quoted(bin.string() + ":/usr/bin:/bin") +
                          " TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" " + shell_quoted(kelvo_program_path());
    std::ofstream(root_ / "run.sh") << command << "\n";
    tmux("new-session -d -s ui -x 100 -y 30 " + shell_quoted("sh " + (root_ / "run.sh").string()) +
         " \\; set-option -g remain-on-exit on");
  }
  // The arguments of the pane's process, one per line.
  std::string pane_command_line() const {
    return kelvo_cli_test::output_of("tr '\\0' '\\n' < /proc/" + pane("#{pane_pid}") + "/cmdline");
  }
};

constexpr const char* kPiTurn = R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"extension_ui_request","id":"u1","method":"setTitle","title":"Pi\u001b]0;x: fixing\nbugs"}'
      emit '{"type":"extension_ui_request","id":"u2","method":"setStatus","statusKey":"git","statusText":"on \u001b[31mmain"}'
      emit '{"type":"extension_ui_request","id":"u3","method":"setWidget","widgetKey":"plan","widgetLines":["step one","step two"],"widgetPlacement":"aboveEditor"}'
      emit '{"type":"extension_ui_request","id":"u4","method":"notify","message":"tests\u0007 pass","notifyType":"warning"}'
      emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"pi says hi"}}'
      emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
      emit '{"type":"agent_settled"}' ;;)";

TEST_F(TuiBackendTmuxTest, BackendSwitchRestartsTheProgramAndPiShapesTheUi) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_ext_pi_backend::testing::FakePi pi(kPiTurn);
  start_with_bin(pi.dir());
  ASSERT_TRUE(started()) << screen();
  const std::string pid = pane("#{pane_pid}");
  EXPECT_EQ(pane_command_line().find("--backend"), std::string::npos);

  type("/backend pi");
  keys("Enter");
  // The same process runs the program again, now on the Pi backend.
  ASSERT_TRUE(eventually([&] { return pane_command_line().find("--backend\npi") != std::string::npos; }))
      << pane_command_line() << "\n" << screen();
  EXPECT_EQ(pane("#{pane_pid}"), pid);
  // The header names the new backend once the new UI is up.
  ASSERT_TRUE(shows(" kelvo  pi")) << screen();

  type("hello");
  keys("Enter");
  ASSERT_TRUE(shows("pi says hi")) << screen();
  EXPECT_TRUE(shows("Pi warning: tests pass")) << screen();
  EXPECT_TRUE(shows("step one")) << screen();
  EXPECT_TRUE(shows("  on [31mmain")) << screen();
  EXPECT_TRUE(eventually([&] { return pane("#{pane_title}") == "Pi]0;x: fixingbugs"; })) << pane("#{pane_title}");

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
  // Leaving puts the default title back.
  EXPECT_EQ(pane("#{pane_title}"), "Kelvo");
}

}  // namespace
