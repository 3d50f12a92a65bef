/*
 * Checks how a tool call's raw argument text becomes a short one-line detail, and how shell
 * commands and tool output are picked apart. Most tests are tables of input and expected text sent
 * through format_tool_arguments, which has to cope with whole objects, patches, plain text, JSON
 * cut off while streaming and very large input. The ToolKinds tests cover the helpers beside it:
 * naming shell tools, finding the command member, splitting it from the other arguments and
 * joining output chunks. The functions share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/tool_timeline/args.hpp"
#include "kelvo_tui/app/tool_timeline/tools.hpp"

namespace kelvo_tui::app::tool_timeline {
namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;

// Members are joined by two spaces. The first usable primary member is shown bare, later primaries
// follow as key=value in table order, and the rest come sorted by name. So url, path and text give
// "p  url=u  text=t": path leads, and url stays before text although it sorts after it. Null and
// blank members drop out before the bare one is chosen, which is why pattern is bare once command
// is null and cmd is blank.
TEST(ToolArgs, FormatsArgumentObjects) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"blank", " \n\t ", ""},
      {"empty braces", "{}", ""},
      {"empty object with space inside", "{ \n }", ""},
      {"first primary bare, rest by name", R"({"command":"ls -la","timeout":5,"cwd":"/tmp"})",
       "ls -la  cwd=/tmp  timeout=5"},
      {"primary table order wins", R"({"query":"foo","path":"src"})", "src  query=foo"},
      {"null and blank skipped", R"({"command":null,"cmd":"  ","pattern":"main"})", "main"},
      {"white space in a value collapsed", R"({"path":"a.txt","content":"line one\n  line two"})",
       "a.txt  content=line one line two"},
      {"nested value in compact JSON", R"({"options":{ "a" : 1, "b": [1, 2] }})",
       R"(options={"a":1,"b":[1,2]})"},
      {"numbers and booleans", R"({"z":true,"n":1.5,"m":-3})", "m=-3  n=1.5  z=true"},
      {"names sorted byte-wise", R"({"b":1,"B":2,"a":3})", "B=2  a=3  b=1"},
      {"only null and blank values", R"({"a":null,"b":" "})", ""},
      {"empty array and object are shown", R"({"a":[],"b":{}})", "a=[]  b={}"},
      {"later primary values keyed", R"({"url":"u","path":"p","text":"t"})", "p  url=u  text=t"},
      {"non-patch patch member shown, input not tested",
       "{\"patch\":5,\"input\":\"*** Begin Patch\\n*** Add File: x.rs\\n\"}",
       "*** Begin Patch *** Add File: x.rs  patch=5"},
      {"patch string without marker", R"({"patch":"hello"})", "patch=hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tool_arguments(c.arguments), c.expected) << c.name;
  }
}

// Text that does not start as an object is shown as written with its white space collapsed, not
// parsed and printed again: "[1,  2]" keeps one space after the comma, where compact JSON would
// have none. Text that opens with a brace but can't be read or repaired gives no detail rather
// than broken JSON.
TEST(ToolArgs, FormatsTextThatIsNoObject) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"plain text collapsed", "  ls   -la\n", "ls -la"},
      {"array keeps its own text, collapsed", "[1,  2]", "[1, 2]"},
      {"JSON string keeps its quotes", R"("x  y")", R"("x y")"},
      {"number", "42", "42"},
      {"object followed by text can't be repaired", R"({"a":1} trailing)", ""},
      {"brace then garbage", "{ nope", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tool_arguments(c.arguments), c.expected) << c.name;
  }
}

// A patch replaces the usual member list with one entry per file header, joined by ", ". A move
// line adds " -> " and the new path to the file named before it, so it counts for nothing when no
// file has come yet. A patch with no recognised header is shown as the single word "patch".
TEST(ToolArgs, SummarisesPatches) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"update with move and add under patch",
       R"({"patch":"*** Begin Patch\n*** Update File: src/a.rs\n*** Move to: src/b.rs\n@@\n-x\n+y\n*** Add File: c.rs\n+z\n*** End Patch"})",
       "update src/a.rs -> src/b.rs, add c.rs"},
      {"under input, other members hidden",
       R"({"input":"*** Begin Patch\r\n*** Delete File:   old.txt  \r\n*** End Patch","cwd":"/x"})",
       "delete old.txt"},
      {"no file lines", R"({"patch":"*** Begin Patch\n*** End Patch"})", "patch"},
      {"move before any file ignored",
       R"({"patch":"*** Begin Patch\n*** Move to: nowhere.rs\n*** Add File: a.rs"})", "add a.rs"},
      {"indented header lines are trimmed",
       R"({"patch":"*** Begin Patch\n   *** Add File: a.rs"})", "add a.rs"},
      {"edit headers are not listed", R"({"patch":"*** Begin Patch\n*** Edit File: a.rs"})",
       "patch"},
      {"streamed patch, cut mid-path",
       R"({"patch":"*** Begin Patch\n*** Update File: src/ma)", "update src/ma"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tool_arguments(c.arguments), c.expected) << c.name;
  }
}

// Repair closes open strings and brackets and drops what can't be completed: a key without a
// value, a half-written escape, a trailing comma. An unfinished member inside a nested object
// takes its outer member along, so {"a":{"b":1,"c": leaves nothing, while {"a":{"b":1 is closed
// and shown.
TEST(ToolArgs, RepairsArgumentsCutOffMidStream) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"cut in a second key", R"({"command":"git status","ti)", "git status"},
      {"cut after a colon", R"({"command":"git status","timeout":)", "git status"},
      {"cut after a comma", R"({"command":"git status",)", "git status"},
      {"cut inside a string value", R"({"path":"src/ma)", "src/ma"},
      {"cut inside a number", R"({"path":"a","n":12)", "a  n=12"},
      {"cut inside a unicode escape", R"({"path":"a\u00)", "a"},
      {"cut right after a backslash", R"({"path":"a\)", "a"},
      {"finished unicode escape kept", R"({"path":"a\u00e9b)", "a\u00e9b"},
      {"escaped quote stays inside the string", R"({"path":"say \"hi)", "say \"hi"},
      {"cut inside an array", R"({"a":[1,2)", "a=[1,2]"},
      {"cut in a nested object", R"({"a":{"b":1)", R"(a={"b":1})"},
      {"brackets inside strings ignored", R"({"query":"[{x","n":1)", "[{x  n=1"},
      {"nested cut with no whole member", R"({"a":{"b":1,"c":)", ""},
      {"only a key begun", R"({"comm)", ""},
      // Escape digits count characters, not bytes: two two-byte characters
      // and the quote leave the escape unfinished, so it is cut off.
      {"multibyte characters inside a unicode escape", "{\"path\":\"x\\u\u00e9\u00e9\"", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tool_arguments(c.arguments), c.expected) << c.name;
  }
}

// Past 64 KiB the detail is built from the arguments' first 64 KiB, so a
// model that writes megabytes into one argument costs a frame that much.
TEST(ToolArgs, HugeArgumentsAreFormattedFromTheirStart) {
  constexpr std::size_t kBound = 64 * 1024;
  // 20 MiB, far past the bound, so a value built from it is sure to be cut.
  const std::string big(20u << 20, 'x');
  // An object that just fits: whole, its members sorted as ever.
  const std::string fits = R"({"path":"a","note":")" + std::string(kBound - 28, 'y') + R"(","z":1})";
  // The text around the filler is 20 bytes before it and 8 after, hence the 28. This check fails
  // first if someone edits the literal without changing that number.
  ASSERT_EQ(fits.size(), kBound);
  // Escaped and raw two-byte characters, the cut inside a raw one.
  const std::string wide = R"({"text":")" + std::string([] {
                             // Each round adds 8 bytes, six for the escape and two for the raw
                             // character. After the 9 bytes of {"text":" the bound leaves 65527,
                             // which is 8190 rounds and 7 bytes, so the cut falls between the two
                             // bytes of a raw character.
                             std::string s;
                             for (int i = 0; i < 40000; ++i) s += "\\u00e9\xC3\xA9";
                             return s;
                           }()) + "\"}";
  struct Case {
    const char* name;
    std::string arguments;
    std::string starts;   // the detail's start
    std::size_t longest;  // bytes
  } cases[] = {
      {"value cut, earlier primary kept", R"({"path":"notes.txt","note":")" + big + "\"}", "notes.txt  note=xxx", kBound},
      {"members after the cut are not read", R"({"note":")" + big + R"(","path":"late.txt"})", "note=xxx", kBound},
      {"an object that fits is whole", fits, "a  note=yyy", kBound},
      {"text that is no object, collapsed", "  " + big + " tail", "xxx", kBound},
      {"cut inside a character", wide, "\xC3\xA9\xC3\xA9", kBound},
  };
  for (const auto& c : cases) {
    const std::string line = format_tool_arguments(c.arguments);
    // Only the start is compared, and only 40 bytes are printed, to keep a failure readable. For
    // late.txt the start is enough: had path been read, it would have led the line.
    EXPECT_TRUE(line.starts_with(c.starts)) << c.name << ": " << line.substr(0, 40);
    EXPECT_LE(line.size(), c.longest) << c.name;
    // Half a character left by the cut must not reach the line.
    EXPECT_TRUE(kelvo_base::is_valid_utf8(line)) << c.name;
  }
  // The last member survives only if an object of exactly 64 KiB is not cut.
  EXPECT_TRUE(format_tool_arguments(fits).ends_with("  z=1"));
}

// Breaks can come from names, values or patch paths, and U+2028 and U+0085 count as white space as
// well. Names are treated more gently than values: a line break or tab becomes a space, but a run
// of plain spaces stays. A lone carriage return does not end a patch line; it turns into a space
// within the path.
TEST(ToolArgs, DetailStaysOnOneLine) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"line breaks in a member name", "{\"a\\nb\":1,\"c\\td\":2}", "a b=1  c d=2"},
      {"plain spaces in a name kept", R"({"a  b":1})", "a  b=1"},
      {"carriage return inside a patch path",
       R"({"patch":"*** Begin Patch\n*** Add File: a\rb.rs\n*** Move to: c\u2028d.rs"})",
       "add a b.rs -> c d.rs"},
      {"Unicode line separator in a value", "{\"text\":\"a\u2028b\\u0085c\"}", "a b c"},
  };
  for (const auto& c : cases) {
    const std::string line = format_tool_arguments(c.arguments);
    EXPECT_EQ(line, c.expected) << c.name;
    EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos) << c.name;
  }
}

TEST(ToolArgs, ValueText) {
  // Null and blank text both give no value, so a caller needs one test to skip either.
  EXPECT_EQ(value_text(Json()), std::nullopt);
  EXPECT_EQ(value_text(Json("  \n ")), std::nullopt);
  EXPECT_EQ(value_text(Json("")), std::nullopt);
  EXPECT_EQ(value_text(Json(" a \t b ")), "a b");
  EXPECT_EQ(value_text(Json(false)), "false");
  EXPECT_EQ(value_text(Json(1.0)), "1.0");
  // Inside a container nulls are kept and strings are still collapsed, unlike a null passed on its
  // own.
  EXPECT_EQ(value_text(parse_json(R"({"k":"x  y","n":null})")), R"({"k":"x y","n":null})");
}

TEST(ToolKinds, ShellLikeNames) {
  // Case is ignored, and a prefix ending in "_" or "." may come before the shell name. The second
  // argument is left empty, so the name alone decides.
  for (const char* name : {"Shell", "EXEC", "command", "mcp_shell", "terminal.shell",
                           "run_shell_command", "exec_command", "functions.EXEC_COMMAND"}) {
    EXPECT_TRUE(is_shell_like_tool(name, std::nullopt)) << name;
  }
  // Containing a shell word is not enough: shellcheck, myshell and commands are refused, and so is
  // unified_exec although mcp_shell passes.
  for (const char* name :
       {"unified_exec", "shellcheck", "write_stdin", "", "shell_", "myshell", "commands"}) {
    EXPECT_FALSE(is_shell_like_tool(name, std::nullopt)) << name;
  }
}

TEST(ToolKinds, CommandField) {
  // A blank command is passed over and the search goes on to the next command key.
  const Json blank_then_script = parse_json(R"({"command":"  ","script":"make"})");
  const std::optional<CommandField> field = command_field(blank_then_script);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->key, "script");
  EXPECT_EQ(field->command, "make");

  // The command comes back with its outer spaces, so a caller that wants it trimmed must do that
  // itself.
  const Json untrimmed = parse_json(R"({"query":"q","cmd":" ls "})");
  ASSERT_TRUE(command_field(untrimmed));
  EXPECT_EQ(command_field(untrimmed)->key, "cmd");
  EXPECT_EQ(command_field(untrimmed)->command, " ls ");

  // Only a string counts as a command, and only as a member of an object: an array under command,
  // a bare array and a bare string all yield nothing.
  EXPECT_FALSE(command_field(parse_json(R"({"command":["ls"],"path":"x"})")));
  EXPECT_FALSE(command_field(parse_json(R"(["ls"])")));
  EXPECT_FALSE(command_field(Json("ls")));
}

// The command is taken out by moving the last member into its slot, so command, cwd, timeout
// leaves timeout before cwd. Input cut off mid-stream is not repaired here: it is trimmed and
// returned whole as arguments, with no command. Other text that is no JSON is itself taken as the
// command, trimmed.
TEST(ToolKinds, CommandAndArguments) {
  struct Case {
    const char* name;
    std::string arguments;
    CommandAndArguments expected;
  } cases[] = {
      {"last member takes the command's place", R"({"command":"ls","cwd":"/x","timeout":5})",
       {"ls", R"({"timeout":5,"cwd":"/x"})"}},
      {"command only", R"({"command":"ls"})", {"ls", ""}},
      {"plain text is the command", "  git status \n", {"git status", ""}},
      {"cut inside the command value", R"( {"command":"git st )",
       {std::nullopt, R"({"command":"git st)"}},
      {"no command key", R"({"path":"a"})", {std::nullopt, R"({"path":"a"})"}},
      {"blank command left in place", R"({"cmd":" ","x":1})", {std::nullopt, R"({"cmd":" ","x":1})"}},
      {"empty", " ", {}},
      {"empty braces", "{}", {}},
      {"empty object with space", "{ }", {}},
      {"JSON that is no object", R"([ "ls" ])", {std::nullopt, R"(["ls"])"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_and_arguments(c.arguments), c.expected) << c.name;
  }
}

TEST(ToolKinds, AppendToolOutput) {
  std::optional<std::string> output;
  // A line break is put between chunks only where the text so far does not end in one: "a" gains
  // one before "b\n", but "c" follows directly.
  append_tool_output(output, "a");
  append_tool_output(output, "b\n");
  append_tool_output(output, "c");
  EXPECT_EQ(output, "a\nb\nc");

  // The placeholder is dropped once real output exists, even with white space around it.
  std::optional<std::string> real{"a"};
  append_tool_output(real, "  (no output) \n");
  EXPECT_EQ(real, "a");

  // As the first chunk the placeholder is stored untouched, spaces included.
  std::optional<std::string> none;
  append_tool_output(none, " (no output) ");
  EXPECT_EQ(none, " (no output) ");

  // White space alone does not count as real output, so the placeholder is still added.
  std::optional<std::string> blank{" \n"};
  append_tool_output(blank, "(no output)");
  EXPECT_EQ(blank, " \n(no output)");

  std::optional<std::string> empty_chunk;
  append_tool_output(empty_chunk, "");
  EXPECT_EQ(empty_chunk, "");
}

}  // namespace
}  // namespace kelvo_tui::app::tool_timeline
