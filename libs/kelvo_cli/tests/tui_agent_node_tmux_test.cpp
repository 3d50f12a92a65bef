// `kelvo agent-node connect` as a user runs it: a node served by the real
// `kelvo agent-node serve`, this controller enrolled once with the node's
// pairing token, then the terminal UI opened against a [[agent_nodes]]
// profile in a private tmux server shows the node's notice and leaves on
// Ctrl+D.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "tui_tmux.hpp"

namespace {

#ifdef KELVO_PROGRAM

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiAgentNodeTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiAgentNodeTmuxTest, ConnectOpensTheUiAgainstTheProfilesNode) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_cli_test::AppServerChild node(root_, {"agent-node", "serve", "--listen", "127.0.0.1:0", "--name", "studio"});
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) lines.push_back(node.read_line());
  std::smatch port;
  ASSERT_TRUE(std::regex_search(lines[0], port, std::regex(R"(:(\d+)$)"))) << lines[0];
  const std::string fingerprint = lines[3].substr(std::string("cert fingerprint ").size());
  std::smatch token;
  ASSERT_TRUE(std::regex_search(lines[4], token, std::regex(R"(pairing token    (\S+))"))) << lines[4];
  const std::string address = "127.0.0.1:" + port[1].str();

  // Enrolled once with the token; the profile then needs none.
  const std::string checked =
      kelvo_cli_test::output_of("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                                shell_quoted(kelvo_program_path()) + " agent-node connect-check --address " + address +
                                " --fingerprint " + fingerprint + " --token " + shell_quoted(token[1].str()));
  ASSERT_NE(checked.find("thread/list ok"), std::string::npos) << checked;
  std::ofstream(root_ / "config" / "config.toml")
      << "[[agent_nodes]]\nname = \"studio\"\naddress = \"" << address << "\"\nfingerprint = \"" << fingerprint
      << "\"\ntoken_env = \"KELVO_STUDIO_TOKEN\"\n";

  start({"agent-node", "connect", "studio"});
  EXPECT_TRUE(shows("Remote agent node: studio (")) << screen();
  EXPECT_TRUE(shows("protocol kelvo.agent-node.v1")) << screen();
  keys("C-d");
  EXPECT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "0") << screen();

  node.signal(SIGINT);
  const int status = node.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

#else

TEST(TuiAgentNodeTmuxTest, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
