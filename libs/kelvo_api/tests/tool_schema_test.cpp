#include "kelvo_api/tool_schema.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"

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

// is_normalized answers whether normalize_value would hand the value back
// unchanged, so a schema in canonical order can be shared instead of rebuilt.
TEST(ToolSchemaTest, IsNormalizedAnswersWhetherNormalizingChangesNothing) {
  for (const NormalizeCase& c : kNormalizeCases) {
    const kelvo_base::Json input = kelvo_base::parse_json(c.input);
    EXPECT_EQ(is_normalized(input), std::string(c.input) == c.expected) << c.name;
    EXPECT_TRUE(is_normalized(normalize_value(input))) << c.name;
  }
  struct Case {
    const char* json;
    bool normalized;
  } cases[] = {
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}},"additionalProperties":false,"x":1})",
       true},
      {R"({"type":"object","properties":{"b":{},"a":{}}})", false},                // property names out of order
      {R"({"properties":{},"type":"object"})", false},                            // leading keys out of order
      {R"({"description":"d","type":"object"})", false},                          // a leading key after the rest
      {R"({"type":"object","properties":{"p":{"description":"d","type":"string"}}})", false},  // deep inside
      {R"({"anyOf":[{"type":"a"},{"z":1,"b":2}]})", false},                       // inside an array
      {R"({"properties":{"type":{},"required":{}}})", false},  // property names sort as names, not keywords
      {R"({"properties":{"required":{},"type":{}}})", true},
      {R"([])", true},
      {R"(7)", true},
  };
  for (const Case& c : cases) {
    const kelvo_base::Json value = kelvo_base::parse_json(c.json);
    EXPECT_EQ(is_normalized(value), c.normalized) << c.json;
    EXPECT_EQ(kelvo_base::to_json_string(normalize_value(value)) == c.json, c.normalized) << c.json;
  }
  // A key twice (as the record reader's parse keeps them) is left to
  // normalize_value, which decides what becomes of it.
  kelvo_base::JsonObject twice;
  twice.push_back_new("a", kelvo_base::Json(1));
  twice.push_back_new("a", kelvo_base::Json(2));
  EXPECT_FALSE(is_normalized(kelvo_base::Json(twice)));
  kelvo_base::JsonObject leading_twice;
  leading_twice.push_back_new("type", kelvo_base::Json("a"));
  leading_twice.push_back_new("type", kelvo_base::Json("b"));
  EXPECT_FALSE(is_normalized(kelvo_base::Json(leading_twice)));
}

// The shared forms answer by the tree's identity after the first look: each
// tree keeps its own answer, however often it is asked and whatever trees
// came and went before it, and a schema in order is shared, not rebuilt.
TEST(ToolSchemaTest, SharedSchemasKeepTheirOwnAnswerAndShareTreesInOrder) {
  for (int round = 0; round < 3; ++round) {
    for (const NormalizeCase& c : kNormalizeCases) {
      const bool in_order = std::string(c.input) == c.expected;
      const kelvo_base::SharedJson schema(kelvo_base::parse_json(c.input));
      EXPECT_EQ(is_normalized_shared(schema), in_order) << c.name;
      EXPECT_EQ(is_normalized_shared(schema), in_order) << c.name << ": asked again";
      const kelvo_base::SharedJson normalized = normalized_shared(schema);
      EXPECT_EQ(kelvo_base::to_json_string(normalized.get()), c.expected) << c.name;
      EXPECT_EQ(normalized.shared() == schema.shared(), in_order) << c.name;
      EXPECT_TRUE(is_normalized_shared(normalized)) << c.name;
      EXPECT_EQ(is_normalized_shared(schema), in_order) << c.name << ": after its normalised copy";
    }
  }
  EXPECT_TRUE(is_normalized_shared(kelvo_base::SharedJson()));
  EXPECT_TRUE(normalized_shared(kelvo_base::SharedJson()).is_null());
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
