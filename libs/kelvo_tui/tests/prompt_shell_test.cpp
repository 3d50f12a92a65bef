// "!command" prompts: the user's shell, the output as the timeline shows it,
// and failures with their output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/shell_prompt.hpp"

namespace {

using kelvo_tui::app::ShellCommandResult;

ShellCommandResult run(std::string command, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  kelvo_base::Runtime runtime;
  return runtime.block_on(kelvo_tui::app::run_shell_command(std::move(command), std::nullopt, limit));
}

TEST(ShellPrompts, OutputAndFailuresAsTheTimelineShowsThem) {
  ::setenv("SHELL", "/bin/sh", 1);
  struct Case {
    std::string command;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"true", true, "(no output)"},
      {"echo only-err >&2", true, "only-err"},
      {"echo a; echo b >&2", true, "a\nb"},
      {"printf x; printf y >&2", true, "x\ny"},
      {"printf 'x\\n\\n  '", true, "x"},
      {"printf x; exit 3", false, "exit status 3: x"},
      {"kill -9 $$", false, "exit status signal: (no output)"},
      {"printf '\\377ok'", true, "\xEF\xBF\xBDok"},
      {"printf '%08000d' 0", true, std::string(8000, '0')},
      {"printf '%09000d' 0", true, std::string(8000, '0') + "\n... output truncated ..."},
  };
  for (const Case& c : cases) {
    const ShellCommandResult result = run(c.command);
    EXPECT_EQ(result.ok, c.ok) << c.command;
    EXPECT_EQ(result.text, c.text) << c.command;
  }
}

TEST(ShellPrompts, TheShellComesFromShellAndTheLimitStopsTheCommand) {
  ::unsetenv("SHELL");
  EXPECT_EQ(run("echo $0").text, "/bin/sh");
  ::setenv("SHELL", "/nonexistent/shell", 1);
  const ShellCommandResult missing = run("echo hi");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("/nonexistent/shell"), std::string::npos) << missing.text;
  ::setenv("SHELL", "/bin/sh", 1);
  const ShellCommandResult slow = run("sleep 30", std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.text, "timed out after 200ms");
  // A process left holding the output ends the command's wait soon after
  // its exit, not at the limit.
  const ShellCommandResult held = run("sleep 30 & echo started", std::chrono::seconds(20));
  EXPECT_TRUE(held.ok);
  EXPECT_EQ(held.text,
            "started\n[a process the command started kept its output open; it was stopped 2 s after the command "
            "exited]");
}

}  // namespace
