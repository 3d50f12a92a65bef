/*
 * Checks the two-way table between a tool's own name and the name sent to a model API, together
 * with the sanitisers that produce API names. Registering a name sanitises it, settles clashes
 * with a numbered suffix and records the pair; api_name and canonical_name then read the table in
 * either direction. The mapper is stateful, so each test builds its own, and the order of
 * registrations decides which tool keeps the plain name. register_name writes a pair directly,
 * without a sanitiser.
 */
#include "kelvo_api/tool_name_mapper.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/tool_schema.hpp"

namespace kelvo_api::tool_schema {
namespace {

TEST(ToolNameMapperTest, RegisteringTwiceGivesTheSameNameAndAddsNothing) {
  ToolNameMapper mapper;
  EXPECT_EQ(mapper.sanitize_and_register("read_file"), "read_file");
  EXPECT_EQ(mapper.sanitize_and_register("read_file"), "read_file");
  // A repeated registration must neither claim a second API name nor add a second table entry.
  EXPECT_EQ(mapper.used_api_names().size(), 1u);
  EXPECT_EQ(mapper.api_names().size(), 1u);
}

TEST(ToolNameMapperTest, CollidingBaseNamesGetSuffixesInRegistrationOrder) {
  ToolNameMapper mapper;
  // All three names sanitise to "a_b". The first to arrive keeps it, and the numbering of later
  // ones starts at 2.
  EXPECT_EQ(mapper.sanitize_and_register("a.b"), "a_b");
  EXPECT_EQ(mapper.sanitize_and_register("a_b"), "a_b_2");
  EXPECT_EQ(mapper.sanitize_and_register("a b"), "a_b_3");
  // The tool really called "a_b" came second, so the API name "a_b" belongs to "a.b". Reading a
  // name back has to go through the table, even when it looks like a tool's own name.
  EXPECT_EQ(mapper.canonical_name("a_b_2"), "a_b");
  EXPECT_EQ(mapper.canonical_name("a_b"), "a.b");
  EXPECT_EQ(mapper.api_name("a b"), "a_b_3");
}

TEST(ToolNameMapperTest, EmptyNameBecomesToolAndClaimsIt) {
  ToolNameMapper mapper;
  // The fallback "tool" is claimed like any other name, so a tool that is really called that comes
  // second here.
  EXPECT_EQ(mapper.sanitize_and_register(""), "tool");
  EXPECT_EQ(mapper.sanitize_and_register("tool"), "tool_2");
  EXPECT_EQ(mapper.canonical_name("tool"), "");
}

TEST(ToolNameMapperTest, SuffixGoesAfterTheBedrockCut) {
  ToolNameMapper mapper;
  // The names differ, but both are cut to the same 60 characters: 70 lose ten, and 66 lose
  // "-other". The clash exists only after the cut, so the suffix is added to the cut name and
  // gives 60 + 2 = 62.
  std::string first(70, 'x');
  std::string second = std::string(60, 'x') + "-other";
  std::string api_first = mapper.sanitize_with_and_register(first, &sanitize_bedrock_tool_name);
  std::string api_second = mapper.sanitize_with_and_register(second, &sanitize_bedrock_tool_name);
  EXPECT_EQ(api_first, std::string(60, 'x'));
  EXPECT_EQ(api_second, std::string(60, 'x') + "_2");
  EXPECT_EQ(api_second.size(), 62u);
  EXPECT_EQ(mapper.canonical_name(api_second), second);
}

// OpenAI-style APIs refuse a request naming a tool past 64 characters.
TEST(ToolNameMapperTest, NamesPast64CharactersAreCutWithADigestOfTheWholeName) {
  // Exactly 64 characters is still allowed and comes back unchanged, with no digest.
  const std::string at_limit(64, 'a');
  EXPECT_EQ(sanitize_openai_tool_name(at_limit), at_limit);
  EXPECT_EQ(sanitize_openai_tool_name("mcp.server/read file"), "mcp_server_read_file");
  const std::string prefix = "mcp__deploy_tools__fetch_the_complete_deployment_pr";  // 51 characters
  ASSERT_EQ(prefix.size(), 51u);
  const std::string first = prefix + "otection_settings_of_the_project";
  const std::string second = prefix + "otection_settings_of_the_project_two";
  const std::string first_api = sanitize_openai_tool_name(first);
  EXPECT_EQ(first_api.size(), 60u);
  // 51 characters of the name, an underscore and 8 hex digits make up the 60.
  EXPECT_EQ(first_api.substr(0, 52), prefix + "_");
  EXPECT_EQ(first_api.find_first_not_of("0123456789abcdef", 52), std::string::npos) << first_api;
  EXPECT_EQ(sanitize_openai_tool_name(first), first_api);  // the same in every request
  // Names that differ only past the cut, or only where sanitising makes them
  // equal, still get their own names.
  EXPECT_NE(sanitize_openai_tool_name(second), first_api);
  // Both names sanitise to the same 71 characters, so the digest must be taken of the name as it
  // was before sanitising.
  EXPECT_NE(sanitize_openai_tool_name(std::string(70, 'x') + "."),
            sanitize_openai_tool_name(std::string(70, 'x') + "_"));

  ToolNameMapper mapper;
  const std::string api = mapper.sanitize_and_register(first);
  EXPECT_EQ(api, first_api);
  EXPECT_EQ(mapper.canonical_name(api), first);
  EXPECT_LE(mapper.sanitize_and_register(second).size(), 64u);
  // A suffix after a taken cut name still fits.
  ToolNameMapper taken;
  // Another tool takes the cut name first, which forces a suffix: 60 + 2 = 62 characters.
  taken.register_name("other", first_api);
  const std::string suffixed = taken.sanitize_and_register(first);
  EXPECT_EQ(suffixed, first_api + "_2");
  EXPECT_LE(suffixed.size(), 64u);
}

// Names that clash at the limit: the suffix takes its room from the name, and
// each suffixed name still maps back to its own tool.
TEST(ToolNameMapperTest, ASuffixForAClashNeverTakesANamePast64Characters) {
  ToolNameMapper mapper;
  const std::string stem(63, 'a');
  // 63 letters and one replaced character land exactly on the limit, so the next clash has no room
  // left for "_2" and gives up one letter for it.
  EXPECT_EQ(mapper.sanitize_and_register(stem + "."), stem + "_");
  EXPECT_EQ(mapper.sanitize_and_register(stem + "_"), std::string(62, 'a') + "_2");
  // Twelve more that sanitise alike, up to two-digit suffixes.
  for (char c = '!'; c <= ','; ++c) {
    const std::string name = stem + c;
    const std::string api = mapper.sanitize_and_register(name);
    EXPECT_LE(api.size(), 64u) << api;
    EXPECT_EQ(mapper.canonical_name(api), name);
  }
  // The twelve names from "!" to "," get suffixes 3 to 14. From 10 on a suffix takes three
  // characters, which leaves 61 for the stem.
  EXPECT_EQ(mapper.api_name(stem + ","), std::string(61, 'a') + "_14");
  EXPECT_EQ(mapper.used_api_names().size(), 14u);
}

TEST(ToolNameMapperTest, KnownNameDoesNotCallTheSanitiser) {
  ToolNameMapper mapper;
  int calls = 0;
  ToolNameSanitizer counting = [&](std::string_view name) {
    ++calls;
    return sanitize_tool_name(name);
  };
  mapper.sanitize_with_and_register("x.y", counting);
  mapper.sanitize_with_and_register("x.y", counting);
  // The second registration finds "x.y" in the table and returns its API name before any
  // sanitising.
  EXPECT_EQ(calls, 1);
}

TEST(ToolNameMapperTest, UnknownNamesPassThroughBothWays) {
  ToolNameMapper mapper;
  mapper.sanitize_and_register("a.b");
  // An unknown name comes back exactly as given, dot included: a lookup neither sanitises nor
  // registers.
  EXPECT_EQ(mapper.api_name("never.seen"), "never.seen");
  EXPECT_EQ(mapper.canonical_name("never_seen"), "never_seen");
}

TEST(ToolNameMapperTest, RegisterNameReplacesPerDirectionAndKeepsNamesUsed) {
  ToolNameMapper mapper;
  mapper.register_name("x", "y");
  mapper.register_name("x", "z");
  EXPECT_EQ(mapper.api_name("x"), "z");
  EXPECT_EQ(mapper.canonical_name("z"), "x");
  EXPECT_EQ(mapper.canonical_name("y"), "x");  // only an entry for the same API name is replaced
  // "y" stays handed out: a later tool sanitising to it gets a suffix.
  EXPECT_EQ(mapper.sanitize_and_register("y"), "y_2");
}

TEST(ToolNameMapperTest, CopiesAreIndependent) {
  ToolNameMapper mapper;
  mapper.sanitize_and_register("a.b");
  ToolNameMapper copy = mapper;
  copy.sanitize_and_register("a/b");
  EXPECT_EQ(copy.api_name("a/b"), "a_b_2");
  EXPECT_EQ(mapper.api_name("a/b"), "a/b");
}

TEST(ToolNameMapperTest, BedrockSanitiserFiltersThenCuts) {
  EXPECT_EQ(sanitize_bedrock_tool_name("mcp.server/read"), "mcp_server_read");
  // The two-byte letter becomes one "_" as character 60, and "z" falls to the cut. Cutting first
  // would have split the letter's bytes.
  EXPECT_EQ(sanitize_bedrock_tool_name(std::string(59, 'a') + "\xC3\xA9z"), std::string(59, 'a') + "_");
  // This sanitiser has no fallback for an empty name.
  EXPECT_EQ(sanitize_bedrock_tool_name(""), "");
}

}  // namespace
}  // namespace kelvo_api::tool_schema
