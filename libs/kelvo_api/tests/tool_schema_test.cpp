#include "kelvo_api/tool_schema.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json.hpp"

namespace kelvo_api::tool_schema {
namespace {

struct NormalizeCase {
  const char* name;
  const char* input;
  const char* expected;
};

constexpr NormalizeCase kNormalizeCases[] = {
    {"LeadingKeysThenSortedRest",
     R"({"properties":{},"description":"d","type":"object","additionalProperties":false,"required":["a"],"$schema":"s"})",
     R"({"type":"object","required":["a"],"properties":{},"additionalProperties":false,"$schema":"s","description":"d"})"},
    {"PropertyNamesOnlySorted",
     R"({"properties":{"path":{"type":"string"},"Content":{"type":"string"},"type":{"type":"string"}}})",
     R"({"properties":{"Content":{"type":"string"},"path":{"type":"string"},"type":{"type":"string"}}})"},
    {"PropertySchemasNormalised", R"({"properties":{"p":{"description":"x","type":"string","default":{"z":1,"a":2}}}})",
     R"({"properties":{"p":{"type":"string","default":{"a":2,"z":1},"description":"x"}}})"},
    {"PropertiesNotAnObjectKept", R"({"properties":"free","type":"object"})",
     R"({"type":"object","properties":"free"})"},
    {"PropertiesArrayNormalised", R"({"properties":[{"b":1,"a":2}]})", R"({"properties":[{"a":2,"b":1}]})"},
    {"NestedItemsAndAnyOf",
     R"({"items":{"type":"string","enum":["b","a"]},"anyOf":[{"required":["x"],"type":"object"}],"type":"array"})",
     R"({"type":"array","anyOf":[{"type":"object","required":["x"]}],"items":{"type":"string","enum":["b","a"]}})"},
    {"ByteOrderUpperFirstPrefixFirst", R"({"ab":1,"a":2,"B":3,"b":4})", R"({"B":3,"a":2,"ab":1,"b":4})"},
    {"ArrayOfObjects", R"([{"z":1,"type":"x"},3,"s"])", R"([{"type":"x","z":1},3,"s"])"},
    {"BareString", R"("just text")", R"("just text")"},
    {"NumbersKeepTheirKind", R"({"b":1.0,"a":-2})", R"({"a":-2,"b":1.0})"},
};

TEST(ToolSchemaTest, NormalizeValueOrdersKeysCanonically) {
  for (const NormalizeCase& c : kNormalizeCases) {
    kelvo_base::Json input = kelvo_base::parse_json(c.input);
    kelvo_base::Json before = input;
    EXPECT_EQ(kelvo_base::to_json_string(normalize_value(input)), c.expected) << c.name;
    EXPECT_EQ(kelvo_base::to_json_string(input), kelvo_base::to_json_string(before)) << c.name << ": input changed";
  }
}

TEST(ToolSchemaTest, SanitizeToolNameReplacesEachCharacterOutsideTheAlphabet) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"mcp.server/read file", "mcp_server_read_file"},
      {"caf\xC3\xA9", "caf_"},        // two-byte letter: one "_"
      {"\xF0\x9F\x98\x80go", "_go"},  // four-byte emoji: one "_"
      {"Az09-_", "Az09-_"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_tool_name(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kelvo_api::tool_schema
