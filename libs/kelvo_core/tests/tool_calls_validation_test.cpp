/*
 * Checks how tool call argument text is parsed, repaired and matched against a JSON schema, and
 * how a failure becomes a tool result. The `validate` helper runs the validator to completion with
 * a reporter that collects findings, so the tests can compare the returned value with what was
 * reported along the way. Refusals and accepted inputs are table-driven; repairs of stringified
 * objects get their own test because they report a finding even when validation succeeds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/tool_calls/validation.hpp"
#include "tool_calls_fakes.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_base::Json;
using F = ToolCallValidationFailureClass;
using S = ToolCallValidationRepairStatus;

// Defaulted equality lets the tests compare whole finding lists, which pins their number and order
// as well as their content.
struct Finding {
  F failure_class;
  S repair_status;
  std::string message;
  friend bool operator==(const Finding&, const Finding&) = default;
};

struct Outcome {
  std::variant<kelvo_base::SharedJson, ToolValidationFailure> result;
  std::vector<Finding> findings;
};

// The reporter writes into `out` by reference, which holds because `testing::run` hands back the
// validator's result before `out` is returned. Findings therefore appear in the order they were
// reported.
Outcome validate(std::string text, Json schema) {
  Outcome out;
  ValidationReporter report = [&out](F f, S s, std::string message) -> kelvo_base::Task<void> {
    out.findings.push_back({f, s, std::move(message)});
    co_return;
  };
  out.result = testing::run(validate_tool_call_arguments(std::move(text), std::move(schema), std::move(report)));
  return out;
}

// When `additional` is absent the key is left out of the schema altogether. The "open object" case
// depends on that: its undeclared key `more` passes, whereas `testing::path_schema()` refuses the
// undeclared `mode`.
Json schema_with(Json properties, Json required = Json::array(), std::optional<Json> additional = std::nullopt) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  if (additional) schema.get_object().insert_or_assign("additionalProperties", *additional);
  return schema;
}

TEST(ValidateToolCallArguments, RefusalsCarryTheirClassAndMessage) {
  const Json path = testing::path_schema();
  const Json counts = schema_with(Json{{"n", Json{{"type", "integer"}}}, {"tags", Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}}});
  // Several rows fix less obvious rules. An integer is judged by how the number is written, so 3.0
  // and 3e0 are refused although both equal 3. The string "[1]" holds valid JSON, but an array, so
  // it is rejected just like junk. With `required` listing b before a, the missing b is reported
  // first, so the order of that list decides, and only one failure is returned.
  struct Case {
    const char* name;
    std::string text;
    Json schema;
    F failure_class;
    S repair_status;
    std::string message;
  } cases[] = {
      {"empty text", "", path, F::InvalidJson, S::NotNeeded, ""},
      {"null", "null", path, F::WrongType, S::NotNeeded, "tool arguments expected object, got null"},
      {"missing", "{}", path, F::MissingRequired, S::NotNeeded, "missing required tool argument `path`"},
      {"blank", R"({"path":"  "})", path, F::EmptyRequiredString, S::NotNeeded,
       "required string tool argument `path` must not be empty"},
      {"null path", R"({"path":null})", path, F::WrongType, S::NotNeeded, "tool arguments expected string, got null"},
      {"extra key", R"({"path":"a","mode":1})", path, F::UnexpectedProperty, S::NotNeeded,
       "unexpected tool argument `mode`"},
      {"fraction", R"({"n":3.0})", counts, F::WrongType, S::NotNeeded, "tool arguments expected integer, got number"},
      {"exponent", R"({"n":3e0})", counts, F::WrongType, S::NotNeeded, "tool arguments expected integer, got number"},
      {"nested", R"({"tags":["a",2]})", counts, F::WrongType, S::NotNeeded, "tool arguments expected string, got number"},
      {"string of array", R"("[1]")", path, F::SchemaRepairRejected, S::Rejected,
       "tool arguments were a string, but did not contain a JSON object"},
      {"string of junk", R"("nope")", path, F::SchemaRepairRejected, S::Rejected,
       "tool arguments were a string, but did not contain a JSON object"},
      {"first required first", "{}", schema_with(Json{{"a", Json::object()}, {"b", Json::object()}}, Json::array({"b", "a"})),
       F::MissingRequired, S::NotNeeded, "missing required tool argument `b`"},
  };
  for (const auto& c : cases) {
    auto out = validate(c.text, c.schema);
    ASSERT_TRUE(std::holds_alternative<ToolValidationFailure>(out.result)) << c.name;
    const auto& failure = std::get<ToolValidationFailure>(out.result);
    EXPECT_EQ(failure.failure_class, c.failure_class) << c.name;
    EXPECT_EQ(failure.repair_status, c.repair_status) << c.name;
    // The tail of this message is not pinned, only its fixed prefix, which is why the "empty text"
    // row leaves its message blank.
    if (c.failure_class == F::InvalidJson) {
      EXPECT_TRUE(failure.message.starts_with("tool arguments must be valid JSON: ")) << failure.message;
    } else {
      EXPECT_EQ(failure.message, c.message) << c.name;
    }
    ASSERT_EQ(out.findings.size(), 1u) << c.name;
    // Comparing against `failure.message` rather than the table's text makes the check work for
    // invalid JSON too, and proves that the reported and returned messages agree.
    EXPECT_EQ(out.findings[0], (Finding{c.failure_class, c.repair_status, failure.message})) << c.name;
  }
}

TEST(ValidateToolCallArguments, PassingArgumentsEmitNothing) {
  // Non-object values pass when the schema's type is "string" or missing. A list of types is not
  // enforced: 5 is accepted against string or null.
  struct Case {
    const char* name;
    std::string text;
    Json schema;
  } cases[] = {
      {"object", R"({"path":"src/a.cc"})", testing::path_schema()},
      {"string schema", R"("text")", Json{{"type", "string"}}},
      {"no type", R"("text")", Json::object()},
      {"type list", R"(5)", Json{{"type", Json::array({"string", "null"})}}},
      {"open object", R"({"path":"a","more":true})", schema_with(Json{{"path", Json{{"type", "string"}}}})},
      {"integer", R"({"n":3})", schema_with(Json{{"n", Json{{"type", "integer"}}}})},
  };
  for (const auto& c : cases) {
    auto out = validate(c.text, c.schema);
    ASSERT_TRUE(std::holds_alternative<kelvo_base::SharedJson>(out.result)) << c.name;
    // Accepted arguments must come back equal to the plainly parsed input, with nothing added,
    // dropped or converted.
    EXPECT_EQ(std::get<kelvo_base::SharedJson>(out.result).get(), kelvo_base::parse_json(c.text)) << c.name;
    EXPECT_TRUE(out.findings.empty()) << c.name;
  }
}

TEST(ValidateToolCallArguments, RepairsStringifiedObjectsAndStillChecksThem) {
  // The text is a JSON string whose content is itself an object, so it is unwrapped to
  // {"path":"a"} and then accepted. The repair still leaves one finding, unlike a clean pass.
  auto repaired = validate(R"("{\"path\":\"a\"}")", testing::path_schema());
  ASSERT_TRUE(std::holds_alternative<kelvo_base::SharedJson>(repaired.result));
  EXPECT_EQ(std::get<kelvo_base::SharedJson>(repaired.result).get(), (Json{{"path", "a"}}));
  EXPECT_EQ(repaired.findings,
            (std::vector<Finding>{{F::SchemaRepairApplied, S::Applied, "repaired stringified JSON object tool arguments"}}));

  // Here the string unwraps to {}, which is a valid repair but lacks `path`. Both findings are
  // expected, repair first, and the returned result is the failure: a repair never excuses the
  // schema check.
  auto incomplete = validate(R"("{}")", testing::path_schema());
  ASSERT_TRUE(std::holds_alternative<ToolValidationFailure>(incomplete.result));
  EXPECT_EQ(incomplete.findings,
            (std::vector<Finding>{{F::SchemaRepairApplied, S::Applied, "repaired stringified JSON object tool arguments"},
                                  {F::MissingRequired, S::NotNeeded, "missing required tool argument `path`"}}));
}

TEST(ValidationErrorToolResult, PrefixesTheMessage) {
  // The failure is brace-initialised as message, repair status, class, the reverse of the field
  // order in `Finding` above. The record keeps the call's id and name, so the error can be matched
  // to its call.
  auto record = validation_error_tool_result("c1", "read_file", Json{{"path", 3}},
                                             {"missing required tool argument `path`", S::NotNeeded, F::MissingRequired});
  EXPECT_EQ(record.id, "c1");
  EXPECT_EQ(record.name, "read_file");
  EXPECT_EQ(record.result, "invalid tool call arguments: missing required tool argument `path`");
  EXPECT_TRUE(record.is_error);
}

}  // namespace
}  // namespace kelvo_core::tool_calls
