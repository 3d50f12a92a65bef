// Remote access from the terminal UI: the real `kelvo` in a private tmux
// server opens its in-process app server to remote clients when asked (never
// for a status), and a restart resumes the stored pairing on loopback only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiRemoteTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // The pairing QR code fills the screen: Tab hands the keys to the
  // timeline, which pages back up to `text`; End and Esc give them back.
  bool shows_above(const std::string& text) {
    keys("Tab");
    bool found = false;
    for (int page = 0; page < 6 && !found; ++page) {
      keys("PageUp");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      found = screen().find(text) != std::string::npos;
    }
    if (!found) found = shows(text);
    keys("End");
    keys("Escape");
    // Else the next key would read as Esc's Alt combination.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return found;
  }
};

TEST_F(TuiRemoteTmuxTest, StartStopAndALoopbackResume) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/remote start");
  keys("Enter");
  // Asked for, it listens on every interface, and says so.
  EXPECT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  EXPECT_TRUE(shows_above("Connected clients: 0")) << screen();
  EXPECT_TRUE(std::filesystem::exists(root_ / "config" / "remote-pairing.json"));

  type("/remote stop");
  keys("Enter");
  EXPECT_TRUE(shows("Remote app-server: stopped")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());

  // The stored pairing listens again at start-up, on loopback only.
  tmux("kill-session -t ui");
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote status");
  keys("Enter");
  EXPECT_TRUE(shows("▀▀")) << screen();  // the lines end in the QR code
  EXPECT_EQ(screen().find("Warning: LAN remote app-server"), std::string::npos) << screen();
  EXPECT_TRUE(shows_above("URL: ws://127.0.0.1:")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

TEST_F(TuiRemoteTmuxTest, StatusOnlyReportsAndABareRemoteStarts) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();

  type("/remote status");
  keys("Enter");
  EXPECT_TRUE(shows("Remote app-server: stopped")) << screen();
  // Nothing was started, so no pairing was made.
  EXPECT_FALSE(std::filesystem::exists(root_ / "config" / "remote-pairing.json"));

  type("/remote");
  keys("Enter");
  EXPECT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  EXPECT_TRUE(shows_above("Connected clients: 0")) << screen();
  EXPECT_TRUE(std::filesystem::exists(root_ / "config" / "remote-pairing.json"));
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

}  // namespace
