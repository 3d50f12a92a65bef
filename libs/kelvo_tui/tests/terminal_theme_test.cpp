/*
 * Checks how the terminal's background and colour depth are worked out from an environment given
 * as a map. The colour-depth cases hand detection a fake command runner, so tmux answers and the
 * number of tmux calls are fixed by the case. The real runner is tried separately with small
 * programs. Detection reports what it cannot tell as an empty optional, apart from colour depth,
 * which is a plain yes or no.
 */
#include "kelvo_tui/app/terminal_theme.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kelvo_tui::app {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(DarkBackground, ReadsTheLastPartOfColorfgbg) {
  // Only the text after the last semicolon counts: "12;7;8" is judged by 8 and is dark. A leading
  // plus and leading zeros are accepted, so twenty digits ending in 1 still read as 1, while a
  // blank, a space, a trailing letter or a number above 15 gives no answer.
  struct Case {
    const char* value;
    std::optional<bool> want;
  } cases[] = {
      {"15;0", true},    {"0;15", false},        {"12;7;8", true},        {"15;", std::nullopt},
      {"15;+3", true},   {"15;256", std::nullopt}, {"15;-1", std::nullopt}, {"15;+", std::nullopt},
      {"7", false},      {"8", true},            {"6", true},             {"9", false},
      {"16", std::nullopt}, {"255", std::nullopt}, {"15; 0", std::nullopt}, {"15;0x", std::nullopt},
      {"", std::nullopt}, {"15;00000000000000000001", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_dark_background(kelvo_config::env_from_map({{"COLORFGBG", c.value}})), c.want) << c.value;
  }
}

TEST(DarkBackground, UnknownWhenUnsetOrNotUtf8) {
  EXPECT_EQ(detect_dark_background(kelvo_config::env_from_map({})), std::nullopt);
  // The literal is split because a hex escape takes as many digits as follow, so "\xff0" would be
  // one oversized character.
  EXPECT_EQ(detect_dark_background(kelvo_config::env_from_map({{"COLORFGBG", "15;\xff" "0"}})), std::nullopt);
}

// A runner that answers `tmux info` with a fixed text and remembers that it ran.
struct FakeTmux {
  std::optional<std::string> output;
  int runs = 0;
  CommandRunner runner() {
    // The lambda captures this, so the FakeTmux must outlive the runner it hands out.
    return [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      ++runs;
      EXPECT_EQ(argv, (std::vector<std::string>{"tmux", "info"}));
      return output;
    };
  }
};

TEST(TrueColor, FirstRuleThatHoldsDecides) {
  struct Case {
    const char* name;
    Vars vars;
    std::optional<std::string> tmux_output;
    bool want;
    // Zero runs proves that an earlier rule settled the matter, or that TMUX was unset; a TMUX
    // that is set but empty still asks tmux.
    int want_runs;
  } cases[] = {
      {"colorterm any case", {{"COLORTERM", "TrueColor"}, {"TMUX", "/tmp/t,1,0"}}, "  1: Tc: (flag) true", true, 0},
      {"colorterm 24bit", {{"COLORTERM", "24BIT"}}, std::nullopt, true, 0},
      {"term 256 colours only", {{"TERM", "xterm-256color"}}, std::nullopt, false, 0},
      {"term truecolor", {{"TERM", "xterm-TrueColor"}}, std::nullopt, true, 0},
      {"nothing set", {}, std::nullopt, false, 0},
      {"tmux numbered Tc", {{"TMUX", "x"}}, "   197: Tc: (flag) true\n", true, 1},
      {"tmux RGB false", {{"TMUX", "x"}}, "198: RGB: (flag) false\n", false, 1},
      {"tmux Tc without colon", {{"TMUX", "x"}}, "197 Tc true\n", false, 1},
      {"tmux RGB enabled", {{"TMUX", "x"}}, "0: foo: bar\n12: RGB: [missing] Enabled\n", true, 1},
      {"tmux unnumbered", {{"TMUX", ""}}, "Tc: true", true, 1},
      {"tmux empty number", {{"TMUX", "x"}}, ": RGB: true", true, 1},
      {"tmux other key", {{"TMUX", "x"}}, "5: Tcx: (flag) true", false, 1},
      {"tmux failed, term decides", {{"TMUX", "x"}, {"TERM", "foo-24bit"}}, std::nullopt, true, 1},
      {"tmux not utf8", {{"TMUX", "x"}}, "1: Tc: (flag) true\n\xff", false, 1},
  };
  for (const Case& c : cases) {
    FakeTmux tmux{c.tmux_output};
    EXPECT_EQ(detect_terminal_color_depth(kelvo_config::env_from_map(c.vars), tmux.runner()), c.want) << c.name;
    EXPECT_EQ(tmux.runs, c.want_runs) << c.name;
  }
}

TEST(SystemCommandRunner, GivesOutputOnlyForASuccessfulExit) {
  const CommandRunner& run = system_command_runner();
  EXPECT_EQ(run({"echo", "a;b", "$HOME"}), "a;b $HOME\n");  // no shell reads the arguments
  EXPECT_EQ(run({"false"}), std::nullopt);
  EXPECT_EQ(run({"kelvo-no-such-program-here"}), std::nullopt);
  EXPECT_EQ(run({}), std::nullopt);
}

}  // namespace
}  // namespace kelvo_tui::app
