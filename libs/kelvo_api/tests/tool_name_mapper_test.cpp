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
  EXPECT_EQ(mapper.used_api_names().size(), 1u);
  EXPECT_EQ(mapper.api_names().size(), 1u);
}

TEST(ToolNameMapperTest, CollidingBaseNamesGetSuffixesInRegistrationOrder) {
  ToolNameMapper mapper;
  EXPECT_EQ(mapper.sanitize_and_register("a.b"), "a_b");
  EXPECT_EQ(mapper.sanitize_and_register("a_b"), "a_b_2");
  EXPECT_EQ(mapper.sanitize_and_register("a b"), "a_b_3");
  EXPECT_EQ(mapper.canonical_name("a_b_2"), "a_b");
  EXPECT_EQ(mapper.canonical_name("a_b"), "a.b");
  EXPECT_EQ(mapper.api_name("a b"), "a_b_3");
}

TEST(ToolNameMapperTest, EmptyNameBecomesToolAndClaimsIt) {
  ToolNameMapper mapper;
  EXPECT_EQ(mapper.sanitize_and_register(""), "tool");
  EXPECT_EQ(mapper.sanitize_and_register("tool"), "tool_2");
  EXPECT_EQ(mapper.canonical_name("tool"), "");
}

TEST(ToolNameMapperTest, SuffixGoesAfterTheBedrockCut) {
  ToolNameMapper mapper;
  std::string first(70, 'x');
  std::string second = std::string(60, 'x') + "-other";
  std::string api_first = mapper.sanitize_with_and_register(first, &sanitize_bedrock_tool_name);
  std::string api_second = mapper.sanitize_with_and_register(second, &sanitize_bedrock_tool_name);
  EXPECT_EQ(api_first, std::string(60, 'x'));
  EXPECT_EQ(api_second, std::string(60, 'x') + "_2");
  EXPECT_EQ(api_second.size(), 62u);
  EXPECT_EQ(mapper.canonical_name(api_second), second);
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
  EXPECT_EQ(calls, 1);
}

TEST(ToolNameMapperTest, UnknownNamesPassThroughBothWays) {
  ToolNameMapper mapper;
  mapper.sanitize_and_register("a.b");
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
  EXPECT_EQ(sanitize_bedrock_tool_name(std::string(59, 'a') + "\xC3\xA9z"), std::string(59, 'a') + "_");
  EXPECT_EQ(sanitize_bedrock_tool_name(""), "");
}

}  // namespace
}  // namespace kelvo_api::tool_schema
