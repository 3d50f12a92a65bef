/*
 * Checks the two short views of a shell command: a label with a text that sums it up, and the
 * lines it is displayed on. Tables of commands go through expect_summaries, which compares label
 * and text. Reads, searches and listings get their own labels while every part of the command is
 * understood; otherwise the run labels name the programs. Text that cannot be split, or that has
 * an unsuitable first word, falls back to "shell command".
 */
#include "kelvo_tui/app/tool_timeline/shell_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_tui::app::tool_timeline {
namespace {

// The label is a view and owns nothing, so it must point at text that outlives the table. The
// other two are owned strings, since some cases build them by concatenation.
struct SummaryCase {
  std::string command;
  std::string_view label;
  std::string text;
};

// Uses EXPECT so that one wrong case does not hide the rest. The command is printed because a
// failure is reported at the same place for each case.
void expect_summaries(const std::vector<SummaryCase>& cases) {
  for (const SummaryCase& c : cases) {
    const ShellSummary summary = summarize(c.command);
    EXPECT_EQ(summary.label, c.label) << "'" << c.command << "'";
    EXPECT_EQ(summary.text, c.text) << "'" << c.command << "'";
  }
}

// Reads show the last path component, drop repeated names, and count what follows the first two:
// "a b a c" has three distinct names, giving "a, b +1 more". A sed range is copied as written, so
// 05 keeps its zero, and it is attached to each file named. Counts given to head are accepted but
// not shown.
TEST(ShellSummary, ReadsShowFileNamesAndRanges) {
  expect_summaries({
      {"cat foo.rs", kLabelRead, "foo.rs"},
      {"cat src/main.rs", kLabelRead, "main.rs"},
      {"cat src/ ./a /", kLabelRead, "src, a +1 more"},
      {"cat a b c d", kLabelRead, "a, b +2 more"},
      {"cat a b a c", kLabelRead, "a, b +1 more"},
      {"cat ''", kLabelRead, ""},
      {"cat -- -a", kLabelRead, "-a"},
      {"  cat a  \n", kLabelRead, "a"},
      {"sed -n 5,10p src/lib.rs", kLabelRead, "lib.rs:5–10"},
      {"sed -n 5p a", kLabelRead, "a:5"},
      {"sed -n 05p a", kLabelRead, "a:05"},
      {"sed -n p a", kLabelRead, "a"},
      {"sed -n 5,10p a b", kLabelRead, "a:5–10, b:5–10"},
      {"sed -n 5p -- a", kLabelRead, "a:5"},
      {"head -n 5 a", kLabelRead, "a"},
      {"head -5 a", kLabelRead, "a"},
      {"head -c 5 a", kLabelRead, "a"},
      {"head -- a", kLabelRead, "a"},
      {"tail a b", kLabelRead, "a, b"},
      {"head -n 5 -- a", kLabelRead, "a"},
  });
}

// A read must name a file and use a known option form placed before the files; "head a -n 5" fails
// on the order alone. The program must also be written bare and in lower case: "/bin/cat a" counts
// as a run, though its text still drops the directory.
TEST(ShellSummary, ReadsThatAreNotUnderstoodAreRun) {
  expect_summaries({
      {"cat", kLabelRun, "cat"},
      {"cat --", kLabelRun, "cat"},
      {"cat -n a", kLabelRun, "cat"},
      {"sed 5,10p a", kLabelRun, "sed"},
      {"sed -n 5,p a", kLabelRun, "sed"},
      {"sed -n ,5p a", kLabelRun, "sed"},
      {"sed -n 1,2,3p a", kLabelRun, "sed"},
      {"sed -n 1-5p a", kLabelRun, "sed"},
      {"sed -n 5,+3p a", kLabelRun, "sed"},
      {"sed -n 5P a", kLabelRun, "sed"},
      {"sed -n 5,10p", kLabelRun, "sed"},
      {"sed -n 5p -- -a", kLabelRun, "sed"},
      {"sed -n 5p a -b", kLabelRun, "sed"},
      {"head -n5 a", kLabelRun, "head"},
      {"tail -f a", kLabelRun, "tail"},
      {"tail -n +5 a", kLabelRun, "tail"},
      {"head -n 5", kLabelRun, "head"},
      {"head -n", kLabelRun, "head"},
      {"head -- -a", kLabelRun, "head"},
      {"head a -n 5", kLabelRun, "head"},
      {"head - a", kLabelRun, "head"},
      {"/bin/cat a", kLabelRun, "cat"},
      {"CAT a", kLabelRun, "CAT"},
  });
}

// A sed stage adds its range when the first command reads one file with no range of its own.
// Ranges are appended in order and not worked out against each other, hence "a:1–2:3–4". With two
// files, or a range already present, the stage is accepted and adds nothing. A stage that names
// its own file, or is no plain filter, turns the whole pipeline into a run.
TEST(ShellSummary, PipeStagesNarrowASinglePlainRead) {
  expect_summaries({
      {"cat foo.rs | sed -n 5,10p", kLabelRead, "foo.rs:5–10"},
      {"head -n 50 a | sed -n 1,2p | sed -n 3,4p", kLabelRead, "a:1–2:3–4"},
      {"cat a b | sed -n 5p", kLabelRead, "a, b"},
      {"sed -n 1,9p a | sed -n 5p", kLabelRead, "a:1–9"},
      {"cat a | sed -n p", kLabelRead, "a"},
      {"cat a | head -n 5", kLabelRead, "a"},
      {"cat a | tail -3", kLabelRead, "a"},
      {"cat a; ls | sed -n 5p", kLabelReadAndList, "a"},
      {"cat a | head -n 5 b", kLabelRunCommands, "cat, head"},
      {"cat a | wc -l", kLabelRunCommands, "cat, wc"},
      {"cat a | cat b", kLabelRunCommands, "cat"},
      {"cat a | sed -n 5p b", kLabelRunCommands, "cat, sed"},
      {"cat a | rg x", kLabelRunCommands, "cat, rg"},
      {"cat a | ls", kLabelRunCommands, "cat, ls"},
  });
}

TEST(ShellSummary, SearchesShowPatternAndWhere) {
  // These two lengths sit on the display limits. A pattern of 32 characters and a place of 38 are
  // shown whole; one character more is replaced by an ellipsis.
  const std::string pattern32(32, 'p');
  const std::string name38(38, 'n');
  expect_summaries({
      {"rg foo", kLabelSearch, "“foo” in workspace"},
      {"grep foo", kLabelSearch, "“foo” in workspace"},
      {"rg -n foo src", kLabelSearch, "“foo” in src"},
      {"rg -nH --hidden -g '*.rs' -t rust foo src", kLabelSearch, "“foo” in src"},
      {"rg foo a b c", kLabelSearch, "“foo” in a +2 more"},
      {"rg foo a a", kLabelSearch, "“foo” in a"},
      {"rg foo a; rg bar b", kLabelSearch, "“foo” in a · +1 more"},
      {"rg x; rg x", kLabelSearch, "“x” in workspace · +1 more"},
      {"rg -e -x src", kLabelSearch, "“-x” in src"},
      {"rg -- -foo src", kLabelSearch, "“-foo” in src"},
      {"rg -- foo -- bar", kLabelSearch, "“foo” in -- +1 more"},
      {"rg " + pattern32 + "q", kLabelSearch, "“" + pattern32 + "…” in workspace"},
      {"rg " + pattern32, kLabelSearch, "“" + pattern32 + "” in workspace"},
      {"rg x " + name38 + "m", kLabelSearch, "“x” in " + name38 + "…"},
      {"rg x " + name38, kLabelSearch, "“x” in " + name38},
      {"rg 'a\tb\nc'", kLabelSearch, "“a b c” in workspace"},
  });
}

// An option that is unknown, lacks its value or follows the pattern makes the whole search a run.
// Compare "rg -e -x src", where -e takes the next word as the pattern even though it starts with a
// dash.
TEST(ShellSummary, SearchesThatAreNotUnderstoodAreRun) {
  expect_summaries({
      {"rg", kLabelRun, "rg"},
      {"rg -e foo -e bar", kLabelRun, "rg"},
      {"rg foo -e bar", kLabelRun, "rg"},
      {"rg -e", kLabelRun, "rg"},
      {"rg -o foo", kLabelRun, "rg"},
      {"rg -N foo", kLabelRun, "rg"},
      {"rg -B3 foo", kLabelRun, "rg"},
      {"rg --json foo", kLabelRun, "rg"},
      {"rg --color foo", kLabelRun, "rg"},
      {"rg -m", kLabelRun, "rg"},
      {"rg - foo", kLabelRun, "rg"},
      {"rg -n", kLabelRun, "rg"},
      {"grep -E foo", kLabelRun, "grep"},
      {"rg foo --files", kLabelRun, "rg"},
      {"rg --files -e x", kLabelRun, "rg"},
  });
}

// Unlike reads, listings keep the path as typed, so "src/" keeps its slash. No path and an empty
// path both show as a dot. Paths from several ls commands merge into one list, cut after two.
TEST(ShellSummary, ListingsShowPathsAsWritten) {
  expect_summaries({
      {"ls", kLabelListFiles, "."},
      {"ls -la", kLabelListFiles, "."},
      {"ls -1 -lah src/", kLabelListFiles, "src/"},
      {"ls -- -a", kLabelListFiles, "-a"},
      {"ls ''", kLabelListFiles, "."},
      {"ls a b c", kLabelListFiles, "a, b +1 more"},
      {"ls a; ls b", kLabelListFiles, "a, b"},
      {"rg --files", kLabelListFiles, "."},
      {"rg --files src lib", kLabelListFiles, "src, lib"},
      {"rg --files -g '*.rs'", kLabelListFiles, "."},
      {"ls -R", kLabelRun, "ls"},
      {"ls -t", kLabelRun, "ls"},
      {"ls --color", kLabelRun, "ls"},
      {"ls src -la", kLabelRun, "ls"},
      {"ls -", kLabelRun, "ls"},
  });
}

// Places are ordered by kind, not by position in the command: reads, then searches, then listings.
// So "ls src && cat a" gives "a, src". A search without a path adds "workspace", while a bare ls
// adds nothing.
TEST(ShellSummary, MixedKindsCombineTheirPlaces) {
  expect_summaries({
      {"cat a; rg x b", kLabelReadAndSearch, "a, b"},
      {"rg x a; rg y b; cat c", kLabelReadAndSearch, "c, a +1 more"},
      {"cat a; rg x; ls", kLabelInspectFiles, "a, workspace"},
      {"cat a; ls", kLabelReadAndList, "a"},
      {"ls src && cat a", kLabelReadAndList, "a, src"},
      {"rg x && ls", kLabelSearchAndList, "workspace"},
      {"rg x a; rg --files b", kLabelSearchAndList, "a, b"},
  });
}

// A single command may show a known subcommand, as in "cargo test", while "cargo doc" shows just
// the program. In a list of commands the subcommand is dropped and repeated programs are merged,
// so "cat a && make test" gives "cat, make".
TEST(ShellSummary, OtherCommandsNameTheirPrograms) {
  // Four bytes of "cat " plus 8189 make the shortest length that is refused; the padded case at
  // the end shows that 8192 still passes.
  const std::string long_command = "cat " + std::string(8189, 'a');  // 8193 bytes
  expect_summaries({
      {"cargo test --all", kLabelRun, "cargo test"},
      {"/usr/bin/cargo test", kLabelRun, "cargo test"},
      {"cargo doc", kLabelRun, "cargo"},
      {"npm run build", kLabelRun, "npm run"},
      {"yarn install", kLabelRun, "yarn install"},
      {"git status -s", kLabelRun, "git status"},
      {"git push", kLabelRun, "git"},
      {"make fmt-check", kLabelRun, "make fmt-check"},
      {"make lint", kLabelRun, "make"},
      {"echo hi", kLabelRun, "echo"},
      {"./script.sh", kLabelRun, "script.sh"},
      {"/usr/local/bin/jq .", kLabelRun, "jq"},
      {"do x", kLabelRun, "do"},
      {"''", kLabelRun, ""},
      {"echo a; echo b", kLabelRunCommands, "echo"},
      {"a; b; c", kLabelRunCommands, "a, b +1 more"},
      {"ls; a=b", kLabelRunCommands, "ls, a=b"},
      {"cat a && make test", kLabelRunCommands, "cat, make"},
      // Only the first word is checked; the others still stay on one line.
      {"ls; 'x\ny'", kLabelRunCommands, "ls, x y"},
      {"ls; 'a\u2028b'", kLabelRunCommands, "ls, a b"},
      // The fallback.
      {"FOO=bar cmd", kLabelRun, "shell command"},
      {"if true; then ls; fi", kLabelRun, "shell command"},
      {"while true; do ls; done", kLabelRun, "shell command"},
      {"for x in a; do ls; done", kLabelRun, "shell command"},
      {"function f", kLabelRun, "shell command"},
      {"caté a", kLabelRun, "shell command"},
      {"'a b'", kLabelRun, "shell command"},
      {"'x\ny'", kLabelRun, "shell command"},
      {"", kLabelRun, "shell command"},
      {" \t\n", kLabelRun, "shell command"},
      {"echo $HOME", kLabelRun, "shell command"},
      {long_command, kLabelRun, "shell command"},
  });
  // The limit applies after trimming.
  const std::string padded = "  cat " + std::string(8188, 'a') + "  ";
  // The padded text is 8196 bytes long, but trimming two spaces from each end leaves 4 + 8188 =
  // 8192, so it is still read as a cat.
  EXPECT_EQ(summarize(padded).label, kLabelRead);
}

// A display line keeps the separator that closed it and loses the spaces around it, and "a;" adds
// no empty second line. A command with line feeds is cut at those instead of at its operators; the
// carriage return before a line feed is dropped.
TEST(ShellSummary, DisplayLinesEndAtEachSeparator) {
  // Must outlive the table, because the expected line for this case is a view of this string.
  const std::string long_command = "a && " + std::string(8188, 'b');  // 8193 bytes
  struct Case {
    std::string command;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"cat a && cat b", {"cat a &&", "cat b"}},
      {"a&&b||c|d;e", {"a&&", "b||", "c|", "d;", "e"}},
      {R"(cat "a && b" && ls)", {R"(cat "a && b" &&)", "ls"}},
      {"  a ;  b  ", {"a ;", "b"}},
      {"a;", {"a;"}},
      // Outside the splitter's subset: the command as it is.
      {"a & b", {"a & b"}},
      {"echo $(x) && y", {"echo $(x) && y"}},
      {" a && ", {" a && "}},
      // Line feeds: the plain lines, untrimmed.
      {" a && b\r\n\n c ;\n", {" a && b", "", " c ;"}},
      {long_command, {long_command}},
      {"", {}},
      {"   ", {"   "}},
  };
  for (const auto& c : cases) {
    // The result is a list of views, so the command is passed as a named string that lives longer
    // than the comparison, not as a temporary.
    EXPECT_EQ(command_display_lines(c.command), c.lines) << "'" << c.command << "'";
  }
}

}  // namespace
}  // namespace kelvo_tui::app::tool_timeline
