// Remote access from the terminal UI: the real `kelvo` in a private tmux
// server opens its in-process app server to remote clients when asked (never
// for a status), and a restart resumes the stored pairing on loopback only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kelvo_base/json.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiRemoteTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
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

// The pairing file remembers the host with the port: an explicit start after
// a restart listens where the first one did, so a device paired over the
// network reaches it again; the resume at start-up still stays on loopback.
TEST_F(TuiRemoteTmuxTest, AnExplicitStartAfterARestartBindsTheRememberedHostAgain) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path file = root_ / "config" / "remote-pairing.json";
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote start");
  keys("Enter");
  ASSERT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  const kelvo_base::Json first = kelvo_base::parse_json(slurp(file));
  ASSERT_NE(first.find("host"), nullptr) << slurp(file);
  EXPECT_EQ(first.find("host")->get_string(), "0.0.0.0");
  const std::uint64_t port = *first.find("port")->as_u64();
  ASSERT_NE(port, 0u);
  keys("C-d");
  ASSERT_TRUE(exited());

  tmux("kill-session -t ui");
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  type("/remote status");
  keys("Enter");
  EXPECT_TRUE(shows_above("URL: ws://127.0.0.1:" + std::to_string(port))) << screen();
  EXPECT_EQ(screen().find("Warning: LAN remote app-server"), std::string::npos) << screen();
  type("/remote stop");
  keys("Enter");
  ASSERT_TRUE(shows("Remote app-server: stopped")) << screen();
  type("/remote start");
  keys("Enter");
  EXPECT_TRUE(shows("Warning: LAN remote app-server uses bearer auth without TLS")) << screen();
  EXPECT_TRUE(shows_above("URL: ws://127.0.0.1:" + std::to_string(port))) << screen();
  const kelvo_base::Json again = kelvo_base::parse_json(slurp(file));
  EXPECT_EQ(*again.find("port")->as_u64(), port);
  EXPECT_EQ(again.find("host")->get_string(), "0.0.0.0");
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
