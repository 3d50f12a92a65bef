/*
 * Covers the path from the text of a skill file to a finished skill: splitting front matter from
 * body, filling the descriptor, and loading from disk with the optional agents/openai.yaml beside
 * it. The parsing tests are tables of input and expected record or error, compared whole or by
 * prefix. The tests on files write into a scratch home that each test gets anew. Problems come out
 * in two ways, and the tests keep them apart: a broken skill file throws, while missing fields and
 * a broken sidecar only leave warnings on a skill that still loads.
 */
#include "kelvo_skills/metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_base/json_record.hpp"
#include "test_support.hpp"

namespace kelvo_skills::metadata {
namespace {

using kelvo_api::skills::SkillActivationState;
using kelvo_api::skills::SkillExposure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::error_chain;

// The exact texts are shared by the parser's warnings and the descriptor's diagnostics, so they
// are pinned once here.
constexpr const char* kNameWarning = "missing required frontmatter field: name";
constexpr const char* kDescriptionWarning = "missing required frontmatter field: description";
constexpr const char* kPlainWarning = "loaded plain markdown without SKILL.md frontmatter";

// `fallback` is the name to use when the text gives none, and `allow_plain` decides whether text
// without front matter is accepted or refused.
struct SplitCase {
  const char* name;
  std::string text;
  std::optional<std::string> fallback;
  bool allow_plain;
  ParsedSkillMarkdown expected;
};

// Leaves the short description, the exposure and the experimental flag at their defaults; cases
// that need them set them afterwards.
ParsedSkillMarkdown parsed(std::string name, std::string description, std::string body,
                           std::vector<std::string> warnings = {}) {
  ParsedSkillMarkdown p;
  p.name = std::move(name);
  p.description = std::move(description);
  p.body = std::move(body);
  p.warnings = std::move(warnings);
  return p;
}

ParsedSkillMarkdown with_exposure(ParsedSkillMarkdown p, SkillExposure e) {
  p.exposure = e;
  return p;
}

// The closing mark is a newline and three dashes, whatever follows: a line of four dashes and an x
// closes the front matter and leaves "-x" as the start of the body. Newlines after the mark are
// dropped, but a carriage return stops that, so it stays in the body. Without front matter the
// description is the first line that is not blank, less its leading hashes: "## Fix imports ##"
// gives "Fix imports ##". If nothing is left, it is "Local skill " plus the fallback, or empty
// without one.
TEST(ParseSkillMarkdown, SplitsFrontMatterWithItsFallbacksAndWarnings) {
  auto short_only = parsed("s", "Short one", "b");
  // The record keeps the spaces of the short description, while the description taken from it is
  // trimmed. No warning is expected, because the short one counts as a description.
  short_only.short_description = "  Short one  ";
  auto experimental = parsed("x", "d", "b");
  experimental.experimental = true;
  const SplitCase cases[] = {
      {"complete", "---\nname: review\ndescription: Reviews code\n---\n\n\nBody\r\nmore\n\n", std::nullopt, false,
       parsed("review", "Reviews code", "Body\r\nmore\n\n")},
      {"name and description trimmed", "---\nname: '  a  '\ndescription: \" d \"\n---\nb", std::nullopt, false,
       parsed("a", "d", "b")},
      {"blank name takes the fallback untrimmed", "---\nname: '   '\ndescription: d\n---\nb", " folder ", false,
       parsed(" folder ", "d", "b")},
      {"no name and no fallback", "---\ndescription: d\n---\nb", std::nullopt, false,
       parsed("unnamed", "d", "b", {kNameWarning})},
      {"short description stands in, untrimmed on the record",
       "---\nname: s\nmetadata:\n  short-description: '  Short one  '\n  other: 1\n---\nb", std::nullopt, false,
       short_only},
      {"no description", "---\nname: n\n---\nb", "folder", false,
       parsed("n", "Local skill folder", "b", {kDescriptionWarning})},
      {"neither, no fallback, warnings in order", "---\n\n---\nb", std::nullopt, false,
       parsed("unnamed", "", "b", {kNameWarning, kDescriptionWarning})},
      {"text after the closing dashes starts the body", "---\nname: a\ndescription: d\n----x\n", std::nullopt, false,
       parsed("a", "d", "-x\n")},
      {"carriage return stops the stripping", "---\nname: a\ndescription: d\n---\n\r\nb", std::nullopt, false,
       parsed("a", "d", "\r\nb")},
      {"always-apply false is direct_only", "---\nname: a\ndescription: d\nalways-apply: false\n---\nb",
       std::nullopt, false, with_exposure(parsed("a", "d", "b"), SkillExposure::DirectOnly)},
      {"alwaysApply true is global", "---\nname: a\ndescription: d\nalwaysApply: true\n---\nb", std::nullopt, false,
       with_exposure(parsed("a", "d", "b"), SkillExposure::Global)},
      {"exposure wins over always_apply", "---\nname: a\ndescription: d\nexposure: global\nalways_apply: false\n---\nb",
       std::nullopt, false, with_exposure(parsed("a", "d", "b"), SkillExposure::Global)},
      {"experimental and unknown keys", "---\nname: x\ndescription: d\nexperimental: true\nversion: 3\n---\nb",
       std::nullopt, false, experimental},
      {"plain markdown heading", "\n  \n## Fix imports ##  \nLater\n", "rule", true,
       parsed("rule", "Fix imports ##", "\n  \n## Fix imports ##  \nLater\n", {kPlainWarning})},
      {"plain first line only hashes", "###\r\nLater text\n", "rule", true,
       parsed("rule", "Local skill rule", "###\r\nLater text\n", {kPlainWarning})},
      {"plain blank text, no fallback", " \n", std::nullopt, true, parsed("unnamed", "", " \n", {kPlainWarning})},
      {"CRLF front matter is plain markdown", "---\r\nname: a\r\n---\r\nb", "rule", true,
       parsed("rule", "---", "---\r\nname: a\r\n---\r\nb", {kPlainWarning})},
  };
  // The record is compared whole, so a case also fails on a warning it does not expect or on a
  // body that differs by one byte.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_skill_markdown_with_fallback(c.text, c.fallback, c.allow_plain), c.expected) << c.name;
  }
}

// Two opening lines count as not closed because the second has no newline left before it: the
// first line takes that newline with it, and no later line starts with dashes. With CRLF or a
// byte-order mark the text does not begin with the exact opening line, so the front matter is
// reported as missing and not as broken.
TEST(ParseSkillMarkdown, FailsWithTheMessageOfEachBrokenFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
    std::string chain_prefix;
  } cases[] = {
      {"never closed", "---\nname: a\n", "SKILL.md frontmatter is not closed"},
      {"two opening lines", "---\n---\nname: a\n", "SKILL.md frontmatter is not closed"},
      {"CRLF", "---\r\nname: a\r\n---\r\nb", "SKILL.md is missing YAML frontmatter"},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\nb", "SKILL.md is missing YAML frontmatter"},
      {"hyphenated exposure", "---\nexposure: direct-only\n---\n",
       "parse SKILL.md frontmatter: exposure: unknown variant `direct-only`, expected `global` or `direct_only`"},
      {"duplicate key", "---\nname: a\nname: b\n---\n", "parse SKILL.md frontmatter: duplicate key `name`"},
      {"alias spelling twice", "---\nalways-apply: true\nalwaysApply: false\n---\n",
       "parse SKILL.md frontmatter: duplicate field `always-apply`"},
      {"short description aliases twice", "---\nmetadata:\n  shortDescription: a\n  short_description: b\n---\n",
       "parse SKILL.md frontmatter: duplicate field `short-description`"},
      {"name of the wrong type", "---\nname: [a, b]\n---\n",
       "parse SKILL.md frontmatter: name: invalid type: a sequence, expected a string"},
      {"experimental not a boolean", "---\nexperimental: maybe\n---\n",
       "parse SKILL.md frontmatter: experimental: invalid type: `maybe`, expected a boolean"},
      {"not a mapping", "---\n- a\n---\n",
       "parse SKILL.md frontmatter: invalid type: a sequence, expected struct SkillFrontmatter"},
      {"invalid YAML", "---\nname: [unclosed\n---\n", "parse SKILL.md frontmatter: yaml-cpp"},
  };
  for (const auto& c : cases) {
    // The chain joins the messages of nested errors from the outermost inwards, so the prefix
    // fixes the order of context and cause.
    std::string chain = error_chain([&] { parse_skill_markdown_with_fallback(c.text, "f", false); });
    // A prefix is enough, which leaves the wording of yaml-cpp's own errors open.
    EXPECT_TRUE(chain.starts_with(c.chain_prefix)) << c.name << ": " << chain;
  }
}

// Each level is a list of ten aliases to the level before. b0 holds 10 values, b1 stands for 100,
// and b7 for 100,000,000, all from a text of well under a kilobyte. The reader must stop at its
// limit on the document's size instead of expanding the aliases.
TEST(ParseSkillMarkdown, RefusesAnAliasBombInFrontMatter) {
  std::string text = "---\nname: a\nb0: &b0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*b" + std::to_string(i - 1);
    text += "b" + std::to_string(i) + ": &b" + std::to_string(i) + " [" + prev;
    // The first alias is already in the list, so nine more make ten.
    for (int j = 1; j < 10; ++j) text += ", " + prev;
    text += "]\n";
  }
  text += "---\nbody";
  EXPECT_THAT(error_chain([&] { parse_skill_markdown_with_fallback(text, std::nullopt, false); }),
              HasSubstr("parse SKILL.md frontmatter: YAML document has more than"));
}

// The JSON form shows every field that is set, so a new field that appears by default also breaks
// this test. The exposure passed in is used because the front matter names none, and the
// experimental flag sets the activation as well.
TEST(SkillFromMarkdown, FillsTheDescriptor) {
  auto skill = skill_from_markdown("---\nname: chrome\ndescription: d\nexperimental: true\n---\nUse it.\n",
                                   kelvo_api::skills::skill_source::BuiltIn{}, "kelvo-builtin://chrome/SKILL.md",
                                   SkillExposure::DirectOnly, std::nullopt);
  EXPECT_EQ(kelvo_base::to_json_string(skill),
            R"({"descriptor":{"id":"builtin:kelvo-builtin://chrome/SKILL.md","name":"chrome",)"
            R"("canonicalPath":"kelvo-builtin://chrome/SKILL.md","source":"builtIn","exposure":"direct_only",)"
            R"("activation":"experimental","description":"d","experimental":true},"body":"Use it.\n"})");
  // This entry point does not accept plain markdown, whatever the source of the skill.
  EXPECT_EQ(error_chain([] {
              skill_from_markdown("plain", kelvo_api::skills::skill_source::BuiltIn{}, "p", SkillExposure::Global,
                                  std::nullopt);
            }),
            "SKILL.md is missing YAML frontmatter");
}

// GoogleTest builds a new fixture for each test, so files written by one are not seen by the
// others.
class SkillFiles : public ::testing::Test {
 protected:
  testing::ScratchHome home_;
};

// The name is missing in the front matter and comes from the parent folder, "review", without a
// diagnostic. The always-apply value of false beats the Global exposure passed in, so the argument
// is only a default.
TEST_F(SkillFiles, LoadsASkillFolderWithItsFolderNameAsFallback) {
  auto path = home_.write(".agents/skills/review/SKILL.md", "---\ndescription: Reviews\nalways-apply: false\n---\nB");
  auto skill = load_skill_from_paths(path, kelvo_api::skills::skill_source::Workspace{},
                                     "workspace://.agents/skills/review/SKILL.md", SkillExposure::Global);
  EXPECT_EQ(skill.descriptor.id, "workspace:workspace://.agents/skills/review/SKILL.md");
  EXPECT_EQ(skill.descriptor.name, "review");
  EXPECT_EQ(skill.descriptor.exposure, SkillExposure::DirectOnly);
  EXPECT_EQ(skill.descriptor.activation, SkillActivationState::Enabled);
  EXPECT_THAT(skill.descriptor.diagnostics, IsEmpty());
  // No sidecar was written, and its absence is not worth a diagnostic.
  EXPECT_FALSE(skill.descriptor.agent_metadata.has_value());
  EXPECT_EQ(skill.body, "B");
}

// The path has to be in the message, since a caller that loads many files turns the error into one
// line of text.
TEST_F(SkillFiles, ReportsAnUnreadableFileWithItsPath) {
  auto missing = home_.path() / "gone" / "SKILL.md";
  std::string chain = error_chain([&] {
    load_skill_from_paths(missing, kelvo_api::skills::skill_source::User{}, "user://gone/SKILL.md",
                          SkillExposure::Global);
  });
  EXPECT_TRUE(chain.starts_with("read skill file " + missing.string() + ": ")) << chain;

  // The byte 0xFF cannot occur in UTF-8. The whole text is refused on reading, before any front
  // matter is parsed, so the error carries the reading prefix and not the parsing one.
  auto binary = home_.write("bad/SKILL.md", "---\nname: \xFF\n---\n");
  EXPECT_EQ(error_chain([&] {
              load_skill_from_paths(binary, kelvo_api::skills::skill_source::User{}, "u", SkillExposure::Global);
            }),
            "read skill file " + binary.string() + ": stream did not contain valid UTF-8");
}

// A sidecar only adds to a skill, so when it cannot be parsed or read the skill still loads,
// without agent metadata and with one diagnostic. The two failures differ in their text: one names
// the parse, the other the path that could not be read.
TEST_F(SkillFiles, ReadsTheSidecarOrWarnsWhenItIsBroken) {
  auto good = home_.write("good/SKILL.md", "---\nname: g\ndescription: d\n---\n");
  home_.write("good/agents/openai.yaml", "interface: Good\ndependencies: [shell]\n");
  auto skill = load_skill_from_paths(good, kelvo_api::skills::skill_source::User{}, "u", SkillExposure::Global);
  ASSERT_TRUE(skill.descriptor.agent_metadata.has_value());
  EXPECT_EQ(skill.descriptor.agent_metadata->interface, "Good");
  EXPECT_THAT(skill.descriptor.agent_metadata->dependencies, ElementsAre("shell"));

  auto bad = home_.write("bad/SKILL.md", "---\ndescription: d\n---\n");
  // The repeated key makes the YAML invalid for this reader.
  home_.write("bad/agents/openai.yaml", "a: 1\na: 2\n");
  skill = load_skill_from_paths(bad, kelvo_api::skills::skill_source::User{}, "u", SkillExposure::Global);
  EXPECT_FALSE(skill.descriptor.agent_metadata.has_value());
  // Only the outermost message goes into the diagnostic; the cause that follows it in the full
  // error chain is left out.
  EXPECT_THAT(skill.descriptor.diagnostics, ElementsAre("ignored agents/openai.yaml: parse agents/openai.yaml"));

  auto unreadable = home_.write("dir/SKILL.md", "---\ndescription: d\n---\n");
  // A directory in the sidecar's place makes reading fail without changing permissions, which
  // would not stop a privileged user.
  std::filesystem::create_directories(home_.path() / "dir/agents/openai.yaml");
  skill = load_skill_from_paths(unreadable, kelvo_api::skills::skill_source::User{}, "u", SkillExposure::Global);
  EXPECT_THAT(skill.descriptor.diagnostics,
              ElementsAre("ignored agents/openai.yaml: read agent metadata " +
                          (home_.path() / "dir/agents/openai.yaml").string()));
}

// The exact opening line ends in a bare newline, so CRLF front matter is not recognised. Its
// alwaysApply therefore has no effect: the exposure stays the DirectOnly passed in, and the dashes
// and keys remain part of the body.
TEST_F(SkillFiles, ARuleFileWithCrlfLinesLoadsAsPlainMarkdown) {
  auto rule = home_.write(".cursor/rules/style.mdc", "---\r\nalwaysApply: true\r\n---\r\n# Style\r\n");
  auto skill = load_skill_from_paths_with_options(rule, kelvo_api::skills::skill_source::Workspace{},
                                                  "workspace://.cursor/rules/style.mdc", SkillExposure::DirectOnly,
                                                  "style", true);
  EXPECT_EQ(skill.descriptor.name, "style");
  EXPECT_EQ(skill.descriptor.exposure, SkillExposure::DirectOnly);
  EXPECT_EQ(skill.body, "---\r\nalwaysApply: true\r\n---\r\n# Style\r\n");
  EXPECT_THAT(skill.descriptor.diagnostics, ElementsAre(kPlainWarning));
  // The same file fails through the entry point for skill folders, so it is the last argument
  // above that lets it load.
  EXPECT_EQ(error_chain([&] {
              load_skill_from_paths(rule, kelvo_api::skills::skill_source::Workspace{}, "w",
                                    SkillExposure::Global);
            }),
            "SKILL.md is missing YAML frontmatter");
}

// Values of an unexpected type are skipped, not reported: the 3 in the dependency list disappears,
// and so does the level in the policy mapping. For the interface the first key present decides
// even when its value is unusable, so a displayName of 7 gives no interface although a short
// description follows. A policy mapping becomes one "key=value" string per entry, with lists
// joined by commas, as in "paths=a,b".
TEST(ParseOpenaiAgentYaml, ReadsInterfaceDependenciesAndPolicies) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* expected;  // the record's JSON form, raw left out
  } cases[] = {
      {"string interface and list of tools", "interface: Reviewer\ndependencies: [shell, 3, read]",
       R"({"interface":"Reviewer","dependencies":["shell","read"]})"},
      {"first present interface key decides", "interface:\n  displayName: 7\n  short_description: S", "{}"},
      {"interface mapping", "interface:\n  shortDescription: S\n  display_name: D", R"({"interface":"D"})"},
      {"dependency tools mapping", "dependencies:\n  tools: [a, {b: c}]", R"({"dependencies":["a"]})"},
      {"policy mapping", "policy:\n  network: true\n  paths: [a, b]\n  level: 3\n  mode: strict\n  off: false",
       R"({"policies":["network=true","paths=a,b","mode=strict","off=false"]})"},
      {"policy wins over policies", "policy: [p]\npolicies: [q]", R"({"policies":["p"]})"},
      {"policies list", "policies: [q, 1]", R"({"policies":["q"]})"},
      {"not a mapping", "- a", "{}"},
  };
  for (const auto& c : cases) {
    auto meta = parse_openai_agent_yaml(c.yaml);
    // Even a document that is not a mapping keeps its raw form, though no field can be read from
    // it.
    EXPECT_FALSE(meta.raw.is_null()) << c.name;
    // A null raw value is left out of the JSON, which keeps the expected strings down to the
    // fields read from the document.
    meta.raw = nullptr;
    EXPECT_EQ(kelvo_base::to_json_string(meta), c.expected) << c.name;
  }
  // The raw copy also keeps keys the reader does not know, such as `extra`.
  EXPECT_EQ(kelvo_base::to_json_string(parse_openai_agent_yaml("interface: X\nextra: [1]").raw),
            R"({"interface":"X","extra":[1]})");
  // Invalid YAML is the case that throws here; the loader turns it into a diagnostic.
  EXPECT_THAT(error_chain([] { parse_openai_agent_yaml("a: [b"); }), HasSubstr("parse agents/openai.yaml: "));
}

}  // namespace
}  // namespace kelvo_skills::metadata
