/*
 * Checks how a shell's name selects the arguments it is started with, and which shell is taken
 * from a call's context.
 */
#include "kelvo_tools/command_shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo_tools::command_shell {
namespace {

using Args = std::vector<std::string>;

TEST(CommandShell, ArgumentsFollowTheShellsName) {
  struct Case {
    const char* shell;
    bool login;
    Args expected;
  };
  const Args powershell{"-NoProfile", "-Command", "echo 'a b'"};
  // login makes no difference to PowerShell. The name is found at the end of a path, and "
  // pwsh.exe.exe " shows that outer blanks and a repeated suffix are dropped as well.
  const Case cases[] = {
      {"/usr/bin/pwsh", true, powershell},
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", false, powershell},
      {"PowerShell", true, powershell},
      {" pwsh.exe.exe ", true, powershell},
      {"PWSH.EXE", true, {"-lc", "echo 'a b'"}},  // only the lower-case suffix is dropped
      {"PWSH.EXE", false, {"-c", "echo 'a b'"}},
      {"/bin/zsh", true, {"-lc", "echo 'a b'"}},
      {"/bin/zsh", false, {"-c", "echo 'a b'"}},
      {"bash", false, {"-c", "echo 'a b'"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_args_for_shell(c.shell, "echo 'a b'", c.login), c.expected) << c.shell << " " << c.login;
  }
}

TEST(CommandShell, ABlankContextShellFallsBackToTheToolsDefault) {
  kelvo_api::tools::ToolExecutionContext context;
  EXPECT_EQ(shell_for_context(context, "bash"), "bash");
  // Blanks alone count as no shell given, while a real name merely loses its outer blanks.
  context.command_shell = "   ";
  EXPECT_EQ(shell_for_context(context, "bash"), "bash");
  context.command_shell = "  /bin/zsh ";
  EXPECT_EQ(shell_for_context(context, "bash"), "/bin/zsh");
}

}  // namespace
}  // namespace kelvo_tools::command_shell
