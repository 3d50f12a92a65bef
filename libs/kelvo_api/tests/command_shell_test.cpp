/*
 * Checks how a command shell is chosen and offered: the default comes from SHELL if that names zsh
 * and is `bash` otherwise, and the option list starts with the current shell. Blank space around a
 * name is trimmed throughout, and names are compared with regard to case.
 */
#include "kelvo_api/command_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_api::command_shell {
namespace {

// The last path component decides, so `/bin/zsh/` still counts while `/bin/zsh/..` and `zsh-5.9`
// do not. An accepted value is returned as given apart from the trimming, with `./` or a trailing
// slash left in.
TEST(CommandShellTest, DefaultShellHonoursOnlyZsh) {
  struct Case {
    std::optional<std::string_view> shell;
    const char* expected;
  } cases[] = {
      {"/bin/zsh", "/bin/zsh"},
      {"  /bin/zsh\n", "/bin/zsh"},
      {"/bin/zsh/", "/bin/zsh/"},
      {"zsh", "zsh"},
      {"/usr/local/bin/./zsh", "/usr/local/bin/./zsh"},
      {"/usr/bin/fish", "bash"},
      {"/bin/ZSH", "bash"},
      {"/bin/zsh-5.9", "bash"},
      {"/bin/zsh/..", "bash"},
      {"/", "bash"},
      {"", "bash"},
      {" \t", "bash"},
      {"/bin/\xFFzsh", "bash"},  // not UTF-8
      {std::nullopt, "bash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_command_shell_for(c.shell), c.expected) << c.shell.value_or("(unset)");
  }
}

TEST(CommandShellTest, DefaultShellReadsTheEnvironment) {
  const char* saved = std::getenv("SHELL");
  // The value is copied because the pointer from getenv may no longer hold the old text after
  // setenv.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SHELL", "/opt/zsh/bin/zsh", 1);
  EXPECT_EQ(default_command_shell(), "/opt/zsh/bin/zsh");
  unsetenv("SHELL");
  EXPECT_EQ(default_command_shell(), "bash");
  // SHELL is unset at this point, which is already right if it was unset at the start.
  if (restore) setenv("SHELL", restore->c_str(), 1);
}

TEST(CommandShellTest, OptionsListTheCurrentShellFirstAndOnce) {
  struct Case {
    const char* current;
    std::vector<std::string> expected;
  } cases[] = {
      {"/bin/zsh", {"/bin/zsh", "zsh", "bash"}},
      {"zsh", {"zsh", "bash"}},
      {"bash", {"bash", "zsh"}},
      {" bash\t", {"bash", "zsh"}},
      {"", {"zsh", "bash"}},
      {"Bash", {"Bash", "zsh", "bash"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_shell_options(c.current), c.expected) << c.current;
}

TEST(CommandShellTest, NormalizeTrimsAndDropsBlankValues) {
  EXPECT_EQ(normalize_command_shell("\tbash\n"), "bash");
  EXPECT_EQ(normalize_command_shell(" /bin/my shell "), "/bin/my shell");
  EXPECT_EQ(normalize_command_shell("   "), std::nullopt);
  EXPECT_EQ(normalize_command_shell(""), std::nullopt);
}

TEST(CommandShellTest, PushUniqueShellAddsTrimmedNewNamesOnly) {
  std::vector<std::string> shells;
  push_unique_shell(shells, " fish ");
  push_unique_shell(shells, "fish");
  push_unique_shell(shells, "  ");
  push_unique_shell(shells, "Fish");
  EXPECT_EQ(shells, (std::vector<std::string>{"fish", "Fish"}));
}

}  // namespace
}  // namespace kelvo_api::command_shell
