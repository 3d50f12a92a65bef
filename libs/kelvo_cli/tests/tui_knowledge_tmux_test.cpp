// The knowledge base as a user meets it: a document saved with `kelvo
// knowledge save` is found by /knowledge in the terminal UI (the real
// `kelvo` in a private tmux server), so both share one store on disk.
#include <gtest/gtest.h>

#include <string>

#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::output_of;
using kelvo_cli_test::shell_quoted;

class TuiKnowledgeTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiKnowledgeTmuxTest, ASavedDocumentIsListedAndFound) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string saved =
      output_of("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                shell_quoted(kelvo_program_path()) +
                " knowledge save --kind runbook --title 'Deploy steps' 'Run make deploy, then check health.' 2>&1; "
                "echo \"exit=$?\"");
  ASSERT_NE(saved.find("exit=0"), std::string::npos) << saved;

  start({});
  ASSERT_TRUE(started()) << screen();
  type("/knowledge search deploy");
  keys("Enter");
  EXPECT_TRUE(shows("Knowledge search \"deploy\":")) << screen();
  EXPECT_TRUE(shows("Deploy steps")) << screen();
  EXPECT_TRUE(shows("Run make deploy, then check health.")) << screen();
  type("/knowledge list");
  keys("Enter");
  EXPECT_TRUE(shows("Knowledge documents (1):")) << screen();
  EXPECT_EQ(screen().find("No knowledge store"), std::string::npos) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
