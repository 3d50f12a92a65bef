/*
 * Checks how an extension state record turns into JSON text and back. The first table compares the
 * exact output for four scopes and reads the same text again; the second feeds hand-written JSON
 * to the reader and compares the error message. Whole strings are compared, so a change in key
 * order or in the wording of a message fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/extension_state.hpp"

namespace kelvo_api::extension_state {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// Global is written as a bare string, while a scope with fields becomes an object whose one key is
// the scope name. A null value is still written out as a key.
TEST(ExtensionStateRecord, WritesKeysInOrderForEveryScope) {
  struct Case {
    ExtensionStoreScope scope;
    const char* text;
  };
  const Case cases[] = {
      {Global{}, R"({"extension_id":"ext","key":"k","scope":"Global","schema_version":3,"value":null})"},
      {Workspace{"/w"}, R"({"extension_id":"ext","key":"k","scope":{"Workspace":{"workspace":"/w"}},"schema_version":3,"value":null})"},
      {Thread{"t1"}, R"({"extension_id":"ext","key":"k","scope":{"Thread":{"thread_id":"t1"}},"schema_version":3,"value":null})"},
      {Turn{"t1", "u1"}, R"({"extension_id":"ext","key":"k","scope":{"Turn":{"thread_id":"t1","turn_id":"u1"}},"schema_version":3,"value":null})"},
  };
  for (const Case& c : cases) {
    ExtensionStateRecord record{"ext", "k", c.scope, 3, nullptr};
    EXPECT_EQ(to_json_string(record), c.text);
    EXPECT_EQ(from_json_text<ExtensionStateRecord>(c.text), record) << c.text;
  }
}

TEST(ExtensionStateRecord, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A present null is accepted for value, but leaving the key out is an error. 4294967296 is 2^32,
  // one more than a u32 can hold, so it marks the upper edge of schema_version.
  const Case cases[] = {
      {"null value is a value", R"({"extension_id":"e","key":"k","scope":"Global","schema_version":1,"value":null})", nullptr},
      {"array form", R"(["e","k",{"Thread":{"thread_id":"t"}},1,{"a":1}])", nullptr},
      {"unknown keys skipped", R"({"x":1,"extension_id":"e","key":"k","scope":"Global","schema_version":1,"value":2})", nullptr},
      {"value required", R"({"extension_id":"e","key":"k","scope":"Global","schema_version":1})", "missing field `value`"},
      {"duplicate key", R"({"extension_id":"e","extension_id":"e","key":"k","scope":"Global","schema_version":1,"value":1})",
       "duplicate field `extension_id`"},
      {"negative version", R"({"extension_id":"e","key":"k","scope":"Global","schema_version":-1,"value":1})",
       "invalid value: integer `-1`, expected u32"},
      {"fractional version", R"({"extension_id":"e","key":"k","scope":"Global","schema_version":1.5,"value":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {"version beyond u32", R"({"extension_id":"e","key":"k","scope":"Global","schema_version":4294967296,"value":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"lower-case scope", R"({"extension_id":"e","key":"k","scope":"global","schema_version":1,"value":1})",
       "unknown variant `global`, expected one of `Global`, `Workspace`, `Thread`, `Turn`"},
      {"scope without its field", R"({"extension_id":"e","key":"k","scope":"Workspace","schema_version":1,"value":1})",
       "invalid type: unit variant, expected struct variant"},
      {"turn without turn id", R"({"extension_id":"e","key":"k","scope":{"Turn":{"thread_id":"t"}},"schema_version":1,"value":1})",
       "missing field `turn_id`"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<ExtensionStateRecord>(c.text);
      // Reached when the read did not throw, so the row must be one that expects no error.
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const kelvo_base::JsonError& e) {
      // ASSERT leaves the test here when a row that should read has thrown; the comparison below
      // would otherwise use a null pointer as a string.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvo_api::extension_state
