// The command palette against a server part that does not answer: the real
// `kelvo` in a private tmux server, with a provider whose model list is
// asked of a socket that accepts and never replies. The palette still opens
// with every other source and says which request it gave up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

// A loopback port whose connections are queued by the kernel and never read.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
      return;
    }
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TuiPaletteLimitsTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiPaletteLimitsTest, APopulationRequestThatNeverAnswersIsGivenUp) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  // No model list in the configuration: the provider asks its server.
  std::ofstream(root_ / "config" / "config.toml")
      << "[providers.silent]\nbase_url = \"http://127.0.0.1:" << silent.port()
      << "/v1\"\nprotocol = \"chat_completions\"\n";
  start({});
  ASSERT_TRUE(started()) << screen();
  keys("C-k");
  ASSERT_TRUE(shows("Command palette")) << screen();
  // The rows that need no provider list are there.
  type("plan");
  EXPECT_TRUE(shows("Plan-only mode")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Command palette")) << screen();
  keys("C-l");
  EXPECT_TRUE(shows("providers/list unavailable: timed out")) << screen();
  keys("Escape");
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

TEST_F(TuiPaletteLimitsTest, AFailedPopulationRequestSaysSoAndTheOthersStaySilent) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // A project package list that cannot be parsed: "packages/list" fails.
  std::filesystem::create_directories(root_ / "work" / ".kelvo");
  std::ofstream(root_ / "work" / ".kelvo" / "packages.json") << "{not json";
  start({});
  ASSERT_TRUE(started()) << screen();
  keys("C-k");
  ASSERT_TRUE(shows("Command palette")) << screen();
  type("plan");
  EXPECT_TRUE(shows("Plan-only mode")) << screen();
  keys("Escape");
  ASSERT_TRUE(hides("Command palette")) << screen();
  keys("C-l");
  EXPECT_TRUE(shows("packages/list unavailable: ")) << screen();
  // Every other request of the population was answered.
  const std::string shown = screen();
  std::size_t lines = 0;
  for (std::size_t at = shown.find("unavailable:"); at != std::string::npos; at = shown.find("unavailable:", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << shown;
  keys("Escape");
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
