// Agent definition files: the front matter rules and every parse error.
#include "kelvo_ext_subagents/agent_def.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"

namespace {

using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentPermissionMode;
using kelvo_ext_subagents::agent_def::parse_agent_definition;
using kelvo_ext_subagents::agent_def::parse_tools;
using kelvo_ext_subagents::agent_def::unquote;

// Returns the message so that tests can compare it whole. A text that parses yields "(parsed)",
// which shows up as a readable mismatch; an exception of another type is not caught and fails the
// test.
std::string parse_error(const std::string& text) {
  try {
    parse_agent_definition(text);
  } catch (const kelvo_base::Error& error) {
    return error.what();
  }
  return "(parsed)";
}

// One file exercises the tolerant side of the parser: a leading byte order mark, a comment line
// and an unknown key are skipped, the second colon stays in the description, the empty list item
// is dropped, "+7" reads as 7, and the largest 64-bit value still fits. The body loses its outer
// blanks.
TEST(AgentDef, AFullFileFillsEveryField) {
  const SubagentDefinition d = parse_agent_definition(
      "\xEF\xBB\xBF---\n"
      "# a comment\n"
      "name: \"reviewer\"\n"
      "description: Reviews: diffs and files\n"
      "model: gpt-x\n"
      "tools: [read_file, \"grep\", '']\n"
      "permission_mode: 'read_only'\n"
      "max_turns: +7\n"
      "max_result_chars: 18446744073709551615\n"
      "colour: blue\n"
      "---\n"
      "\n  You review code.\n\n");
  EXPECT_EQ(d.agent_type, "reviewer");
  EXPECT_EQ(d.description, "Reviews: diffs and files");
  EXPECT_EQ(d.tools, (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_EQ(d.model, "gpt-x");
  EXPECT_EQ(d.system_prompt, "You review code.");
  EXPECT_EQ(d.permission_mode, SubagentPermissionMode::ReadOnly);
  EXPECT_EQ(d.max_turns, 7u);
  EXPECT_EQ(d.max_result_chars, 18446744073709551615ull);
}

// A key with a blank value, like `model` here, and a body of nothing but blanks both count as
// absent, not as empty strings.
TEST(AgentDef, DefaultsAndLineEnds) {
  const std::string lf = "---\nname: a\ndescription: d\ntools: read_file\nmodel:  \n---\n \t\n";
  const SubagentDefinition d = parse_agent_definition(lf);
  EXPECT_EQ(d.permission_mode, SubagentPermissionMode::Default);
  EXPECT_EQ(d.model, std::nullopt);
  EXPECT_EQ(d.system_prompt, std::nullopt);
  EXPECT_EQ(d.max_turns, std::nullopt);

  std::string crlf;
  // Rewrites each line end as CRLF and expects an equal definition, so no carriage return may
  // cling to a value.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_agent_definition(crlf), d);
}

TEST(AgentDef, ToolListForms) {
  struct Case {
    const char* tools_lines;
    std::vector<std::string> tools;
  };
  // Blank lines and comments do not end a dash list. Without brackets, or with quotes around them,
  // the value is a single name, commas included. A dash list appends to what is there, giving a
  // and b, while an inline list replaces it, leaving c. An empty dash item is kept, unlike an
  // empty inline one.
  const Case cases[] = {
      {"tools:\n- read_file\n\n# note\n  - \"grep\"\n", {"read_file", "grep"}},
      {"tools: Read, Grep\n", {"Read, Grep"}},
      {"tools: \"[a, b]\"\n", {"[a, b]"}},
      {"tools: [a]\ntools:\n- b\n", {"a", "b"}},
      {"tools:\n- a\ntools: [c]\n", {"c"}},
      {"tools:\n- \"\"\n", {""}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("---\nname: a\ndescription: d\n") + c.tools_lines + "---\n";
    EXPECT_EQ(parse_agent_definition(text).tools, c.tools) << c.tools_lines;
  }
}

TEST(AgentDef, NameAndAgentTypeAreOneKeyTheLastWins) {
  EXPECT_EQ(parse_agent_definition("---\nname: \"x\"\nagent_type: y\ndescription: d\ntools: t\n---\n").agent_type, "y");
  EXPECT_EQ(parse_agent_definition("---\nagent_type: y\nname: \"x\"\ndescription: d\ntools: t\n---\n").agent_type, "x");
}

TEST(AgentDef, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Valid but for its missing closing delimiter, so the line a case appends is the sole cause of
  // its error.
  const std::string head = "---\nname: a\ndescription: d\ntools: t\n";
  // The delimiters are strict: a fourth dash or a trailing space spoils the opening one, and the
  // closing one needs its own line end, in the same style as the opening line. 4294967296 is one
  // more than 32 unsigned bits hold. A quoted blank name is reported as missing.
  const Case cases[] = {
      {"--", "agent definition must start with markdown frontmatter delimiter `---`"},
      {"----\nname: a\n---\n", "agent definition must start with markdown frontmatter delimiter `---`"},
      {"--- \nname: a\n---\n", "agent definition must start with markdown frontmatter delimiter `---`"},
      {"---\nname: a\n---", "agent definition is missing closing frontmatter delimiter `---`"},
      {"---\n---\nbody\n", "agent definition is missing closing frontmatter delimiter `---`"},
      {"---\r\nname: a\n---\r\n", "agent definition is missing closing frontmatter delimiter `---`"},
      {"---\nname a\n---\n", "invalid frontmatter line \"name a\""},
      {"---\nname: a\n-read_file\n---\n", "invalid frontmatter line \"-read_file\""},
      {"---\ndescription: d\n- read_file\n---\n", "invalid frontmatter line \"- read_file\""},
      {head + "permission_mode: Default\n---\n", "unknown permission_mode \"Default\""},
      {head + "max_turns: 4294967296\n---\n", "number too large to fit in target type"},
      {head + "max_turns:\n---\n", "cannot parse integer from empty string"},
      {head + "max_turns: +\n---\n", "invalid digit found in string"},
      {head + "max_result_chars: -1\n---\n", "invalid digit found in string"},
      {"---\nname: \" \"\ndescription: d\ntools: t\n---\n", "agent definition is missing required frontmatter field `name`"},
      {"---\nname: a\ntools: t\n---\n", "agent definition is missing required frontmatter field `description`"},
      {"---\nname: a\ndescription: d\ntools: []\n---\n", "agent definition \"a\" must declare at least one tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(AgentDef, UnquoteAndParseTools) {
  // Outer blanks go first, then the double quotes, then the single ones. The next case has them
  // the other way round and so keeps its double quotes.
  EXPECT_EQ(unquote("  \"'x y'\"  "), "x y");
  EXPECT_EQ(unquote("'\"x\"'"), "\"x\"");
  EXPECT_EQ(unquote("\"\""), "");
  EXPECT_EQ(parse_tools("[]"), std::vector<std::string>{});
  EXPECT_EQ(parse_tools("[ a ,, 'b' ]"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
