/*
 * Pins how context blocks and their kinds are read, written and displayed. A kind is a plain name
 * in JSON except for `Other`, which carries text and becomes a one-key map. The block tests build
 * on that form and add the number ranges, the fields that may be missing and the exact refusal
 * messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/context.hpp"

namespace kelvo_api::context {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

TEST(ContextBlockKind, PlainNamesAndOther) {
  const ContextBlockKind plain[] = {Instruction{},      RepositoryFact{}, Memory{},       Knowledge{},
                                    RetrievedDocument{}, Environment{},    ToolAvailability{}, SafetyPolicy{},
                                    TaskMetadata{},     PriorSummary{},   EntrypointHint{}, RetrievalHint{}};
  // Matched to `plain` by position, so a kind added or moved in one array needs the same change in
  // the other.
  const char* names[] = {"Instruction",  "RepositoryFact", "Memory",         "Knowledge",
                         "RetrievedDocument", "Environment", "ToolAvailability", "SafetyPolicy",
                         "TaskMetadata", "PriorSummary",   "EntrypointHint", "RetrievalHint"};
  for (std::size_t i = 0; i < std::size(plain); ++i) {
    EXPECT_EQ(to_json_string(plain[i]), "\"" + std::string(names[i]) + "\"");
    EXPECT_EQ(from_json_text<ContextBlockKind>("\"" + std::string(names[i]) + "\""), plain[i]);
    EXPECT_EQ(display_name(plain[i]), names[i]);
  }
  const ContextBlockKind other = Other{"x"};
  EXPECT_EQ(to_json_string(other), R"({"Other":"x"})");
  EXPECT_EQ(from_json_text<ContextBlockKind>(R"({"Other":"x"})"), other);
  // The display form quotes the text inside `Other(...)`; it is not the JSON form checked just
  // above.
  EXPECT_EQ(display_name(other), R"(Other("x"))");
}

TEST(ContextBlockKind, DisplayNameEscapesOtherText) {
  EXPECT_EQ(display_name(Other{"a\"b\\c\td\re\nf"}), R"(Other("a\"b\\c\td\re\nf"))");
  // The length is given because a string built from the literal alone would stop at the zero byte
  // and lose it.
  EXPECT_EQ(display_name(Other{std::string("nul\0", 4)}), R"(Other("nul\0"))");
  EXPECT_EQ(display_name(Other{"bell\x07"}), R"(Other("bell\u{7}"))");
  // Printable text outside ASCII is shown as it is, not escaped.
  EXPECT_EQ(display_name(Other{"caf\u00e9"}), "Other(\"caf\u00e9\")");
  EXPECT_EQ(display_name(Other{""}), R"(Other(""))");
}

TEST(ContextBlockKind, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // `Other` is refused without its text and `Memory` is refused with one: the two shapes are not
  // interchangeable. A number is neither a name nor a map and fails before any name is looked up.
  const Case cases[] = {
      {R"("instruction")",
       "unknown variant `instruction`, expected one of `Instruction`, `RepositoryFact`, `Memory`, `Knowledge`, "
       "`RetrievedDocument`, `Environment`, `ToolAvailability`, `SafetyPolicy`, `TaskMetadata`, `PriorSummary`, "
       "`EntrypointHint`, `RetrievalHint`, `Other`"},
      {R"("Other")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Other":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Memory":"x"})", "invalid type: string \"x\", expected unit variant ContextBlockKind::Memory"},
      {R"(7)", "invalid type: integer `7`, expected string or map"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<ContextBlockKind>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
}

TEST(ContextBlock, WrittenWithNullEstimateAndMetadataAsIs) {
  ContextBlock block{"b1", Other{"x"}, "hello", -3, std::nullopt,
                     kelvo_base::parse_json(R"({"z":1,"a":[true,null]})")};
  const std::string text = to_json_string(block);
  // The missing estimate is written as null, not left out, and the metadata keeps its own key
  // order, `z` before `a`.
  EXPECT_EQ(text,
            R"({"id":"b1","kind":{"Other":"x"},"text":"hello","priority":-3,"token_estimate":null,)"
            R"("metadata":{"z":1,"a":[true,null]}})");
  EXPECT_EQ(from_json_text<ContextBlock>(text), block);

  block.kind = EntrypointHint{};
  block.token_estimate = 42;
  // This stores a JSON null as the metadata, which is a value like any other and must come back
  // equal.
  block.metadata = nullptr;
  EXPECT_EQ(to_json_string(block),
            R"({"id":"b1","kind":"EntrypointHint","text":"hello","priority":-3,"token_estimate":42,"metadata":null})");
  EXPECT_EQ(from_json_text<ContextBlock>(to_json_string(block)), block);
}

TEST(ContextBlock, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The number cases sit on both sides of the limits. A priority may be -2147483648 but not one
  // less, and 2147483648 is one too many. An estimate may be 4294967295, while 4294967296 and -1
  // are refused. Metadata may be null but its key must be there, whereas the estimate's key may be
  // missing.
  const Case cases[] = {
      {"estimate may be missing", R"({"id":"b","kind":"Memory","text":"t","priority":1,"metadata":{}})", nullptr},
      {"null metadata is a value", R"({"id":"b","kind":"Memory","text":"t","priority":1,"metadata":null,"extra":1})", nullptr},
      {"lowest priority", R"({"id":"b","kind":"Memory","text":"t","priority":-2147483648,"metadata":1})", nullptr},
      {"largest estimate", R"({"id":"b","kind":"Memory","text":"t","priority":0,"token_estimate":4294967295,"metadata":1})", nullptr},
      {"metadata required", R"({"id":"b","kind":"Memory","text":"t","priority":1})", "missing field `metadata`"},
      {"kind required", R"({"id":"b","text":"t","priority":1,"metadata":1})", "missing field `kind`"},
      {"priority beyond i32", R"({"id":"b","kind":"Memory","text":"t","priority":2147483648,"metadata":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {"priority below i32", R"({"id":"b","kind":"Memory","text":"t","priority":-2147483649,"metadata":1})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"estimate beyond u32", R"({"id":"b","kind":"Memory","text":"t","priority":1,"token_estimate":4294967296,"metadata":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative estimate", R"({"id":"b","kind":"Memory","text":"t","priority":1,"token_estimate":-1,"metadata":1})",
       "invalid value: integer `-1`, expected u32"},
      {"duplicate key", R"({"id":"b","kind":"Memory","text":"t","priority":1,"priority":2,"metadata":1})",
       "duplicate field `priority`"},
      {"case-sensitive kind", R"({"id":"b","kind":"memory","text":"t","priority":1,"metadata":1})", "unknown variant `memory`, expected one of `Instruction`, `RepositoryFact`, `Memory`, `Knowledge`, "
       "`RetrievedDocument`, `Environment`, `ToolAvailability`, `SafetyPolicy`, `TaskMetadata`, `PriorSummary`, "
       "`EntrypointHint`, `RetrievalHint`, `Other`"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<ContextBlock>(c.text);
      // Reached only when the read succeeded, so a case that names an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const kelvo_base::JsonError& e) {
      // Guards the next comparison, which must not get a null pointer to compare with a string.
      // ASSERT_NE leaves the whole test, so later cases do not run after such a failure.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // The table shows only that a missing estimate is accepted; this shows that it reads as no value
  // and not as zero.
  EXPECT_FALSE(from_json_text<ContextBlock>(R"({"id":"b","kind":"Memory","text":"t","priority":1,"metadata":{}})")
                   .token_estimate);
}

}  // namespace
}  // namespace kelvo_api::context
