// An agent's form as a user meets it in kelvo-desktop under Xvfb: the
// loopback model answers with an "a2ui" block, the conversation shows it as
// a live surface in the accessibility tree, a name typed into its field and
// its button pressed put the action's text into the composer, and Enter
// sends that text to the model.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_surfaces_program_test {
namespace {

namespace fs = std::filesystem;
namespace kdt = kelvo_desktop_test;
using Clock = std::chrono::steady_clock;

const char* const kAnswer =
    "Fill this in:\n\n```a2ui\n"
    R"({"version":"1.0","createSurface":{"surfaceId":"s"}})"
    "\n"
    R"({"version":"1.0","updateComponents":{"surfaceId":"s","components":[)"
    R"({"id":"root","component":"Column","children":["name","go"]},)"
    R"({"id":"name","component":"TextField","label":"Your name","value":{"@path":"/name"}},)"
    R"({"id":"go","component":"Button","label":"Greet","onClick":{"event":{"name":"greet","context":{"who":{"@path":"/name"}}}}}]}})"
    "\n```\n";

class SurfaceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program that went away fails the next command rather than the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    auto xvfb = kdt::find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the desktop program test was skipped";
    fs::create_directories(home() / "run");
    fs::permissions(home() / "run", fs::perms::owner_all);
    fs::create_directories(dir.path() / "proj");
    fs::create_directories(config());
    const kdt::Xvfb server = kdt::start_xvfb(*xvfb, home(), dir.path());
    ASSERT_GT(server.pid, 0) << kdt::read_file(dir.path() / "xvfb.log");
    xvfb_ = server.pid;
    display_ = server.display;
  }
  void TearDown() override {
    kdt::stop(desktop_);
    if (fd_ >= 0) ::close(fd_);
    kdt::kill_daemons(config());
    kdt::stop(xvfb_);
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path config() const { return dir.path() / "config"; }

  void start(const kelvo_fake_model_server::FakeModelServer& server) {
    std::ofstream(config() / "config.toml") << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \""
                                            << server.base_url()
                                            << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n";
    fs::permissions(config() / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    desktop_ = kdt::spawn({kdt::program().string()},
                          {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "KELVO_CONFIG_DIR=" + config().string(),
                           "XDG_RUNTIME_DIR=" + (home() / "run").string(), "DISPLAY=:" + std::to_string(display_),
                           "QT_QPA_PLATFORM=xcb", "KELVO_DESKTOP_TEST_CONTROL_FD=3", "ASAN_OPTIONS=detect_leaks=0"},
                          dir.path() / "proj", sv[1], dir.path() / "desktop.log");
    ::close(sv[1]);
    ASSERT_GT(desktop_, 0);
  }

  // One command's answer, up to "ok", "error …" or "end".
  std::string ask(const std::string& command) { return kdt::control_ask(fd_, command); }
  std::string a11y_with(const std::vector<std::string>& wanted, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return kdt::control_a11y_with(fd_, wanted, limit, std::chrono::milliseconds(150));
  }
  void type(std::string_view text) {
    for (char c : text) ASSERT_EQ(ask(c == ' ' ? std::string("key space") : "key " + std::string(1, c)), "ok\n");
  }
  std::string logs() { return kdt::read_file(dir.path() / "desktop.log"); }

  kelvo_base::testing::TempDir dir;
  pid_t xvfb_ = -1;
  pid_t desktop_ = -1;
  int fd_ = -1;
  int display_ = 0;
};

TEST_F(SurfaceProgramTest, AFormFromTheModelTakesANameAndItsButtonFillsTheComposer) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = kAnswer;
  kelvo_fake_model_server::FakeModelServer server(options);
  start(server);

  std::string tree = a11y_with({"What should we work on?", "Message"});
  ASSERT_NE(tree.find("What should we work on?"), std::string::npos) << tree << logs();
  type("form");
  tree = a11y_with({"form"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("form"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");

  // The block is a surface, not code: its field and button are there and
  // the JSON is not.
  tree = a11y_with({"group - Agent surface", "button - Greet", "Your name"});
  ASSERT_NE(tree.find("group - Agent surface"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Fill this in:"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("createSurface"), std::string::npos) << tree;

  ASSERT_EQ(ask("click Your name"), "ok\n");
  // Typed once the field shows it has the focus, as a user would.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && ask("focused") != "focused Your name\nok\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ask("focused"), "focused Your name\nok\n") << logs();
  type("Bob");
  ASSERT_EQ(ask("click Greet"), "ok\n");
  const std::string action = "Action \u00B7 greet {\"who\":\"Bob\"}";
  tree = a11y_with({action}, std::chrono::seconds(20));
  ASSERT_NE(tree.find(action), std::string::npos) << tree << logs();

  // Sent like typed text: the model hears the action.
  const std::size_t before = server.request_count();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(before + 1, std::chrono::seconds(30))) << logs();
  bool heard = false;
  for (const auto& r : server.requests()) heard = heard || r.body.find("greet {\\\"who\\\":\\\"Bob\\\"}") != std::string::npos;
  EXPECT_TRUE(heard) << server.requests().back().body;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_surfaces_program_test
