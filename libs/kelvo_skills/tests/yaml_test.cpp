/*
 * These tests convert small YAML texts with to_json and compare the JSON text or the error
 * message. They cover how scalars get their type, which mappings are refused, and the node and
 * depth limits that bound the work a short document can cause.
 */
#include "kelvo_skills/yaml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "test_support.hpp"

namespace kelvo_skills::yaml {
namespace {

using ::testing::HasSubstr;

// Only unquoted scalars are typed: 0x1F is 31 and 0o17 is 8 + 7 = 15. 18446744073709551616 is
// 2^64, one more than an unsigned 64-bit integer holds, so it becomes a double. yes and .inf stay
// text, and keys keep their document order.
TEST(YamlToJson, PlainScalarsFollowTheCoreSchemaAndQuotedOnesStayText) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: 1", R"({"a":1})"},
      {"a: -7", R"({"a":-7})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0o17", R"({"a":15})"},
      {"a: 1.5\nb: +.5e1\nc: 3.", R"({"a":1.5,"b":5.0,"c":3.0})"},
      {"a: 18446744073709551616", R"({"a":1.8446744073709552e19})"},
      {"a: true\nb: False", R"({"a":true,"b":false})"},
      {"a: ~\nb:\nc: null", R"({"a":null,"b":null,"c":null})"},
      {"a: yes", R"({"a":"yes"})"},
      {"a: .inf", R"({"a":".inf"})"},
      {"a: '1'\nb: \"true\"\nc: !!str 2", R"({"a":"1","b":"true","c":"2"})"},
      {"b: 1\na: 2", R"({"b":1,"a":2})"},
      {"- x\n- [1, {k: v}]", R"(["x",[1,{"k":"v"}]])"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_base::to_json_string(to_json(c.yaml)), c.json) << c.yaml;
  }
}

TEST(YamlToJson, RefusesDuplicateKeysIncludingAnAliasedKey) {
  EXPECT_EQ(testing::error_chain([] { to_json("a: 1\nb: 2\na: 3"); }), "duplicate key `a`");
  // The alias *k stands for name, so keys are compared after aliases are resolved.
  EXPECT_EQ(testing::error_chain([] { to_json("x: &k name\nm:\n  *k : 1\n  name: 2"); }), "duplicate key `name`");
}

TEST(YamlToJson, RefusesNonScalarKeysAndInvalidYaml) {
  EXPECT_EQ(testing::error_chain([] { to_json("? [a, b]\n: 1"); }), "mapping keys must be scalars");
  EXPECT_THAT(testing::error_chain([] { to_json("a: [unclosed"); }), HasSubstr("yaml-cpp"));
}

// Nine levels of nine aliases name 9^9 nodes from a few hundred bytes.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it nine times. Counting the lists themselves, a0 expands to 10
  // nodes, a1 to 91 and a5 to 597871, already past the limit of 100000.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

TEST(YamlToJson, StopsAnAliasBombAtTheNodeLimit) {
  EXPECT_EQ(testing::error_chain([] { to_json(alias_bomb()); }),
            "YAML document has more than 100000 nodes once aliases are expanded");
}

TEST(YamlToJson, StopsDeepNestingAtTheDepthLimit) {
  std::string deep(30, '[');
  deep += std::string(30, ']');
  // The depth limit is inclusive: thirty nested lists pass at 30 and fail at 29. The node limit of
  // 1000 is far enough away not to interfere.
  EXPECT_NO_THROW(to_json(deep, Limits{1000, 30}));
  EXPECT_EQ(testing::error_chain([&] { to_json(deep, Limits{1000, 29}); }),
            "YAML document nests deeper than 29 levels");
  // Far deeper than any limit: refused by the parser, not a stack overflow.
  EXPECT_FALSE(testing::error_chain([] { to_json(std::string(200'000, '[')); }).empty());
}

}  // namespace
}  // namespace kelvo_skills::yaml
