// The terminal UI's tool detail view and background-agent view as a user
// opens them: the real `kelvo` in a private tmux server against the fake
// model server.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiEventsProgramTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiEventsProgramTest, AToolRowOpensItsDetailAndLeftOpensTheAgentView) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
      "call_shell", "exec_command", Json{{"cmd", "echo detail-first; echo detail-second"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("the command ran"));
  use_fake_provider(server.base_url());

  start({"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("run it"));
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(shows("the command ran")) << screen();

  // Tab moves into the timeline onto the newest tool row; Enter opens it.
  tmux("send-keys -t ui Tab");
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(shows("· completed")) << screen();
  std::string shown = screen();
  EXPECT_NE(shown.find("Command"), std::string::npos) << shown;
  EXPECT_NE(shown.find("$ echo detail-first"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Output"), std::string::npos) << shown;
  EXPECT_NE(shown.find("detail-second"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Esc close   o output   ↑↓ scroll   w unwrap"), std::string::npos) << shown;

  // "o" keeps only the output; Esc closes the view.
  tmux("send-keys -t ui o");
  ASSERT_TRUE(shows("o details")) << screen();
  EXPECT_EQ(screen().find("$ echo detail-first"), std::string::npos) << screen();
  tmux("send-keys -t ui Escape");
  ASSERT_TRUE(hides("o details")) << screen();

  // Back at the composer, Left opens the (empty) background-agent view.
  tmux("send-keys -t ui Escape");
  tmux("send-keys -t ui Left");
  ASSERT_TRUE(shows("No background agents yet.")) << screen();
  EXPECT_NE(screen().find(" Agents (0)"), std::string::npos) << screen();
  tmux("send-keys -t ui Escape");
  ASSERT_TRUE(hides("No background agents yet.")) << screen();
  EXPECT_NE(screen().find("the command ran"), std::string::npos) << screen();
}

}  // namespace
