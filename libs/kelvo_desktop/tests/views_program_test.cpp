// kelvo-desktop as a user meets it: started under Xvfb in a project folder
// with its own configuration folder, its window read through the
// accessibility tree and a screenshot, keys delivered through Qt to the
// focused item (over the program's test control socket: no X11 input tool
// is installed), Ctrl+Q ending it with the session on disk, and a second
// start restoring it.
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/chrome.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/session.hpp"

extern char** environ;

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;
namespace model = kelvo_desktop::model;
using Clock = std::chrono::steady_clock;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// One running kelvo-desktop and its control socket.
class Desktop {
 public:
  Desktop(const fs::path& home, const fs::path& config, const fs::path& cwd, int display, const fs::path& log) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "PATH=/usr/bin:/bin",
                                          "KELVO_CONFIG_DIR=" + config.string(),
                                          "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "DISPLAY=:" + std::to_string(display),
                                          "QT_QPA_PLATFORM=xcb",
                                          "KELVO_DESKTOP_TEST_CONTROL_FD=3",
                                          "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                          // Mesa and D-Bus leave allocations at exit from libraries
                                          // unloaded before the leak check, which no suppression can
                                          // name; the rest of the sanitizers stay on.
                                          "ASAN_OPTIONS=detect_leaks=0"};
    pid_ = spawn({program().string()}, env, cwd, sv[1], log);
    ::close(sv[1]);
  }
  ~Desktop() {
    if (pid_ > 0) stop(pid_);
    if (fd_ >= 0) ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  void ended() { pid_ = -1; }

  // Sends one command and returns its answer, up to "ok", "error …" or
  // "end"; empty when the program did not answer in time.
  std::string ask(const std::string& command) { return kelvo_desktop_test::control_ask(fd_, command); }
  // The accessibility tree once it holds every wanted line part.
  std::string a11y_with(const std::vector<std::string>& wanted) {
    return kelvo_desktop_test::control_a11y_with(fd_, wanted, std::chrono::seconds(30), std::chrono::milliseconds(100));
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the desktop program test was skipped";
    fs::create_directories(dir.path() / "home" / "run");
    fs::permissions(dir.path() / "home" / "run", fs::perms::owner_all);
    fs::create_directories(dir.path() / "proj");
    fs::create_directories(dir.path() / "other");
    const Xvfb server = start_xvfb(*xvfb, dir.path() / "home", dir.path());
    ASSERT_GT(server.pid, 0) << read_file(dir.path() / "xvfb.log");
    xvfb_ = server.pid;
    display_ = server.display;
  }
  void TearDown() override {
    kill_daemons(config());
    stop(xvfb_);
  }

  fs::path config() const { return dir.path() / "config"; }
  fs::path state_dir() const {
    return config() / "desktop" / sha256_hex(fs::canonical(dir.path() / "proj").native());
  }
  std::unique_ptr<Desktop> start() {
    return std::make_unique<Desktop>(dir.path() / "home", config(), dir.path() / "proj", display_,
                                     dir.path() / "desktop.log");
  }

  kelvo_base::testing::TempDir dir;
  pid_t xvfb_ = -1;
  int display_ = 0;
};

TEST_F(DesktopProgramTest, OpensTheSavedProjectsQuitsWithCtrlQOrASignalAndRestoresThemNextTime) {
  const std::string proj = fs::canonical(dir.path() / "proj").string();
  const std::string other = fs::canonical(dir.path() / "other").string();
  model::SavedSession seed;
  model::SavedTab a;
  a.folder = proj;
  a.thread = "t-proj";
  a.backend = "kelvo";
  model::SavedTab b = a;
  b.folder = other;
  b.thread = "t-other";
  seed.tabs = {a, b};
  seed.active = 1;
  model::save_session(seed, state_dir());

  {
    auto desktop = start();
    ASSERT_GT(desktop->pid(), 0);
    // Both projects in the bar, the saved active one selected; without a
    // daemon the tab shows its attach error and "Reconnect".
    const std::string tree =
        desktop->a11y_with({"tab selected other", "tab - proj", "text - Connection failed", "button - Reconnect"});
    EXPECT_NE(tree.find("tablist - Projects"), std::string::npos) << tree;
    EXPECT_NE(tree.find("tab selected other"), std::string::npos) << tree << read_file(dir.path() / "desktop.log");
    EXPECT_NE(tree.find("button - Reconnect"), std::string::npos) << tree;

    // Known colours at known places: the bar's chrome background at its
    // right end, the window background under the conversation.
    const fs::path shot = dir.path() / "shot.png";
    ASSERT_EQ(desktop->ask("grab " + shot.string()), "ok\n");
    QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull());
    ASSERT_GE(image.width(), 1080);
    // The bar's material at its top: the gradient's top stop over the
    // window background.
    const model::Rgba chrome_bg = model::chrome_colors(std::nullopt).background;
    const model::Rgba top = model::chrome::bar_stops(chrome_bg).top;
    const model::Rgba expected = model::over(top, top.a, model::window_background(std::nullopt));
    const QColor at_top = image.pixelColor(image.width() - 4, 3);
    EXPECT_NEAR(at_top.red(), expected.r * 255, 3) << at_top.name().toStdString();
    EXPECT_NEAR(at_top.green(), expected.g * 255, 3) << at_top.name().toStdString();
    EXPECT_NEAR(at_top.blue(), expected.b * 255, 3) << at_top.name().toStdString();
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() - 10), QColor(0x1A, 0x19, 0x17));

    // Ctrl+1 selects the first project; Ctrl+Q ends the program cleanly.
    EXPECT_EQ(desktop->ask("key ctrl+1"), "ok\n");
    const std::string after = desktop->a11y_with({"tab selected proj"});
    EXPECT_NE(after.find("tab selected proj"), std::string::npos) << after;
    EXPECT_EQ(desktop->ask("key ctrl+q"), "ok\n");
    const auto status = wait_exit(desktop->pid(), std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "kelvo-desktop did not end after Ctrl+Q\n" << read_file(dir.path() / "desktop.log");
    desktop->ended();
    EXPECT_EQ(*status, 0) << read_file(dir.path() / "desktop.log");
  }
  const model::SavedSession saved = model::read_session(state_dir());
  ASSERT_EQ(saved.tabs.size(), 2U);
  EXPECT_EQ(saved.tabs[0].folder, proj);
  EXPECT_EQ(saved.tabs[0].thread, "t-proj");
  EXPECT_EQ(saved.tabs[1].folder, other);
  EXPECT_EQ(saved.active, 0U);
  EXPECT_EQ(model::parse_last_workspace(read_file(config() / "desktop" / "last-workspace.json")), proj);

  auto again = start();
  const std::string tree = again->a11y_with({"tab selected proj", "tab - other"});
  EXPECT_NE(tree.find("tab selected proj"), std::string::npos) << tree;
  EXPECT_NE(tree.find("tab - other"), std::string::npos) << tree;
  // Ended by a signal, the program still leaves the last selection on disk.
  EXPECT_EQ(again->ask("key ctrl+2"), "ok\n");
  again->a11y_with({"tab selected other"});
  ::kill(again->pid(), SIGTERM);
  const auto status = wait_exit(again->pid(), std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  again->ended();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(model::read_session(state_dir()).active, 1U);
}

}  // namespace
}  // namespace kelvo_desktop_test
