/*
 * Checks how a Markdown file with YAML front matter becomes a command record: which fields are
 * trimmed, where the name comes from, which encodings are accepted and how bad files are refused.
 * Each case writes a real file to a scratch directory and loads it from there, because the path
 * takes part in the result, both in the record and at the start of the messages.
 */
#include "kelvo_commands/loader.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvo_commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::Scratch;

// Writes the text under the scratch directory and loads it as a user command; a load error is
// thrown to the caller.
spec::CommandSpec load(const Scratch& dir, const std::string& relative, std::string_view text) {
  return loader::load_command_file(dir.write(relative, text), spec::command_source::User{});
}

// Fills all fields but `name` and `agent`, so the name has to come from the file and the agent has
// to stay absent.
TEST(CommandLoader, BuildsTheRecordFromFrontMatterAndBody) {
  Scratch dir;
  spec::CommandSpec c = load(dir, "tools/git/commit.md",
                             "---\n"
                             "description: '  Commit staged work  '\n"
                             "argument-hint: <message>\n"
                             "allowed-tools: [Read, ' Bash ']\n"
                             "model: gpt-x\n"
                             "include:\n"
                             "  files:\n"
                             "    - path: README.md\n"
                             "      id: readme\n"
                             "      optional: true\n"
                             "  shell:\n"
                             "    - command: git status\n"
                             "      timeout_seconds: 30\n"
                             "  urls:\n"
                             "    - url: https://example.test/a\n"
                             "---\n"
                             "\n\n   Commit {{arguments}}  \n");
  EXPECT_EQ(c.name, "commit");  // folders above the file play no part
  EXPECT_EQ(c.description, "Commit staged work");
  EXPECT_EQ(c.argument_hint, "<message>");
  // The tools keep their inner padding, unlike the description, which is trimmed.
  EXPECT_EQ(c.allowed_tools, (std::vector<std::string>{"Read", " Bash "}));
  EXPECT_EQ(c.model, "gpt-x");
  EXPECT_EQ(c.agent, std::nullopt);
  ASSERT_EQ(c.include.files.size(), 1u);
  EXPECT_EQ(c.include.files[0], (spec::FileInclude{"README.md", "readme", true}));
  ASSERT_EQ(c.include.shell.size(), 1u);
  // Braces in order: command, absent id, timeout in seconds.
  EXPECT_EQ(c.include.shell[0], (spec::ShellInclude{"git status", std::nullopt, 30}));
  ASSERT_EQ(c.include.urls.size(), 1u);
  EXPECT_EQ(c.include.urls[0].url, "https://example.test/a");
  // Blank lines and spaces around the body are cut, and the placeholder stays unrendered, since
  // loading does not expand.
  EXPECT_EQ(c.template_text, "Commit {{arguments}}");
  EXPECT_EQ(c.path, dir / "tools/git/commit.md");
  EXPECT_EQ(c.display_source(), "user");
}

// The stem keeps its case, and a `name` key wins over it: a.md becomes `deploy`.
TEST(CommandLoader, NamesComeFromTheStemOrTheTrimmedNameKey) {
  Scratch dir;
  EXPECT_EQ(load(dir, "Review.md", "---\ndescription: x\n---\nbody").name, "Review");
  EXPECT_EQ(load(dir, "a.md", "---\nname: '  deploy  '\n---\nbody").name, "deploy");
}

TEST(CommandLoader, AcceptsByteOrderMarkCrlfAndEmptyFrontMatter) {
  Scratch dir;
  // The byte order mark may stand before the first delimiter. CRLF inside the body is kept as
  // written; only the ends are trimmed.
  spec::CommandSpec c = load(dir, "crlf.md", "\xEF\xBB\xBF---\r\nname: crlf\r\n---\r\n\r\nline one\r\nline two\r\n");
  EXPECT_EQ(c.name, "crlf");
  EXPECT_EQ(c.template_text, "line one\r\nline two");
  // Front matter with nothing but a blank line is valid and leaves the name to the stem.
  spec::CommandSpec empty = load(dir, "empty.md", "---\n\n---\nbody");
  EXPECT_EQ(empty.name, "empty");
  EXPECT_EQ(empty.template_text, "body");
}

// Goes from broken delimiters through blank values to errors of the YAML reader.
TEST(CommandLoader, RefusesBadFilesWithTheirMessages) {
  Scratch dir;
  struct Case {
    std::string file;
    std::string text;
    std::string message;  // after "<path>"
  } cases[] = {
      {"a.md", "\n---\nname: a\n---\nbody", ": command definition must start with YAML frontmatter delimiter `---`"},
      {"b.md", "---", ": command definition must start with YAML frontmatter delimiter `---`"},
      {"c.md", "---\nname: c\n---", ": command definition is missing closing frontmatter delimiter `---`"},
      {"d.md", "---\ndescription: '   '\n---\nx", ": `description` must not be empty"},
      {"e.md", "---\nallowed-tools: [Read, '']\n---\nx", ": allowed-tools[1] must not be empty"},
      {"f.md", "---\ninclude:\n  files:\n    - path: ' '\n---\nx", ": include.files[0].path must not be empty"},
      {"g.md", "---\ninclude:\n  files:\n    - path: a\n      id: ''\n---\nx", ": `include.files[0].id` must not be empty"},
      {"h.md", "---\ninclude:\n  shell:\n    - command: ''\n---\nx", ": include.shell[0].command must not be empty"},
      {"i.md", "---\ninclude:\n  urls:\n    - url: ' '\n---\nx", ": include.urls[0].url must not be empty"},
      {"j.md", "---\nname: ok\ntags: [a]\n---\nx", ":3: unknown field `tags`, expected one of `name`, `description`, "
                                                  "`argument-hint`, `allowed-tools`, `model`, `agent`, `include`"},
      {"k.md", "---\ninclude:\n  shell:\n    - git status\n---\nx",
       ":4: invalid type: string \"git status\", expected struct ShellInclude"},
      {"l.md", "---\nname: a\nname: b\n---\nx", ":3: duplicate field `name`"},
      {"m.md", "---\ninclude:\n  files:\n    - id: x\n---\nx", ":4: missing field `path`"},
      {"n.md", "---\nname: [unclosed\n---\nx", ":"},
      // Deep nesting is refused by the reader, not by running out of stack.
      {"o.md", "---\nname: " + std::string(200000, '[') + "\n---\nx", ":"},
  };
  for (const Case& c : cases) {
    fs::path p = dir.write(c.file, c.text);
    std::string message = error_of([&] { loader::load_command_file(p, spec::command_source::User{}); });
    // Compares only as many characters as the row expects. A row with just ":" therefore checks
    // that the error names the file and leaves the wording of the YAML reader open.
    EXPECT_EQ(message.substr(0, p.string().size() + c.message.size()), p.string() + c.message) << c.file;
  }
  // The text would be refused for its delimiters as well, so this message shows that the extension
  // is checked before the content.
  EXPECT_EQ(error_of([&] { loader::load_command_file(dir.write("x.txt", "---\n"), spec::command_source::User{}); }),
            (dir / "x.txt").string() + ": command definition body must use the .md extension");
  // Uses the chain because the outer message says only which file was read, while the system's
  // reason is a cause below it.
  std::string chain =
      testing::error_chain([&] { loader::load_command_file(dir / "missing.md", spec::command_source::User{}); });
  // Finding the text at position 0 makes this a prefix test; the next check looks for the system
  // error anywhere behind it.
  EXPECT_EQ(chain.rfind("read command " + (dir / "missing.md").string() + ": ", 0), 0u) << chain;
  EXPECT_NE(chain.find("No such file or directory (os error 2)"), std::string::npos) << chain;
}

}  // namespace
}  // namespace kelvo_commands
