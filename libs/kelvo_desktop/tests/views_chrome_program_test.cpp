// The window's own chrome and application menu as a user meets them in the
// real kelvo-desktop under Xvfb: the menu opens with F10 and with a click on
// its button, its items run (the frame-rate counter's check mark, quitting),
// and the window buttons are there to close the window.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;

class ChromeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the desktop program test was skipped";
    fs::create_directories(dir.path() / "home" / "run");
    fs::permissions(dir.path() / "home" / "run", fs::perms::owner_all);
    fs::create_directories(dir.path() / "proj");
    const Xvfb server = start_xvfb(*xvfb, dir.path() / "home", dir.path());
    ASSERT_GT(server.pid, 0) << read_file(dir.path() / "xvfb.log");
    xvfb_ = server.pid;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    desktop_ = spawn({program().string()},
                     {"HOME=" + (dir.path() / "home").string(), "PATH=/usr/bin:/bin",
                      "KELVO_CONFIG_DIR=" + (dir.path() / "config").string(),
                      "XDG_RUNTIME_DIR=" + (dir.path() / "home" / "run").string(),
                      "DISPLAY=:" + std::to_string(server.display), "QT_QPA_PLATFORM=xcb",
                      "KELVO_DESKTOP_TEST_CONTROL_FD=3", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                      "ASAN_OPTIONS=detect_leaks=0"},
                     dir.path() / "proj", sv[1], dir.path() / "desktop.log");
    ::close(sv[1]);
    ASSERT_GT(desktop_, 0);
  }
  void TearDown() override {
    stop(desktop_);
    if (fd_ >= 0) ::close(fd_);
    kill_daemons(dir.path() / "config");
    stop(xvfb_);
  }

  std::string ask(const std::string& command) { return control_ask(fd_, command); }
  std::string tree_with(const std::vector<std::string>& wanted) {
    return control_a11y_with(fd_, wanted, std::chrono::seconds(30), std::chrono::milliseconds(100));
  }
  // The tree once none of the line parts is in it.
  std::string tree_without(const std::string& gone) {
    std::string tree;
    for (int i = 0; i < 200; ++i) {
      tree = ask("a11y");
      if (tree.find(gone) == std::string::npos) return tree;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return tree;
  }
  std::string logs() { return read_file(dir.path() / "desktop.log"); }
  // Waits for the program's end; its status, or -1.
  int ended() {
    const auto status = wait_exit(desktop_, std::chrono::seconds(30));
    if (!status) return -1;
    desktop_ = -1;
    return *status;
  }

  kelvo_base::testing::TempDir dir;
  pid_t xvfb_ = -1;
  pid_t desktop_ = -1;
  int fd_ = -1;
};

TEST_F(ChromeProgramTest, TheMenuOpensByItsKeyAndByAClickAndItsItemsRun) {
  // The window draws its own buttons; the menu's button sits beside them.
  std::string tree = tree_with({"button - Application menu", "button - Close window", "button - Maximize window"});
  ASSERT_NE(tree.find("button - Application menu"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("button - Minimize window"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Quit Kelvo Zinto"), std::string::npos) << tree;

  // F10 opens it with the first item highlighted; Escape closes it.
  ASSERT_EQ(ask("key f10"), "ok\n");
  tree = tree_with({"menu - Application menu", "menuitem - Quit Kelvo Zinto", "menuitem - Show FPS Counter"});
  EXPECT_NE(tree.find("menuitem - Open Folder\u2026"), std::string::npos) << tree;
  EXPECT_NE(tree.find("menuitem - Show FPS Counter"), std::string::npos) << tree;
  ASSERT_EQ(ask("key escape"), "ok\n");
  tree = tree_without("Quit Kelvo Zinto");
  EXPECT_EQ(tree.find("Quit Kelvo Zinto"), std::string::npos) << tree;

  // By the mouse: the check mark follows "Show FPS Counter".
  ASSERT_EQ(ask("click Application menu"), "ok\n");
  tree = tree_with({"menuitem - Show FPS Counter"});
  ASSERT_NE(tree.find("menuitem - Show FPS Counter"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Show FPS Counter"), "ok\n");
  tree = tree_without("menuitem - Show FPS Counter");
  ASSERT_EQ(ask("key f10"), "ok\n");
  tree = tree_with({"menuitem selected Show FPS Counter"});
  EXPECT_NE(tree.find("menuitem selected Show FPS Counter"), std::string::npos) << tree;
  // By the keys (End, then up to the last but one: the pointer may rest on
  // an item and highlight it): Enter takes the mark away again.
  ASSERT_EQ(ask("key end"), "ok\n");
  ASSERT_EQ(ask("key up"), "ok\n");
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = tree_without("menuitem selected Show FPS Counter");
  ASSERT_EQ(ask("key f10"), "ok\n");
  tree = tree_with({"menuitem - Show FPS Counter"});
  EXPECT_NE(tree.find("menuitem - Show FPS Counter"), std::string::npos) << tree;

  // "Quit Kelvo Zinto" ends the program as Ctrl+Q does.
  ASSERT_EQ(ask("click Quit Kelvo Zinto"), "ok\n");
  EXPECT_EQ(ended(), 0) << logs();
}

TEST_F(ChromeProgramTest, TheCloseButtonEndsTheProgram) {
  std::string tree = tree_with({"button - Close window"});
  ASSERT_NE(tree.find("button - Close window"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Close window"), "ok\n");
  EXPECT_EQ(ended(), 0) << logs();
}

}  // namespace
}  // namespace kelvo_desktop_test
