/*
 * Checks how an incoming JSON value is unwrapped, validated and turned into a list of typed
 * surface operations. The path is the same for each message: measure charges its size and depth to
 * a budget, then envelope peels off tool calls, results, activities and JSON text until it reaches
 * an operation or batch. Both draw on one budget, so nested text cannot escape the size limit. The
 * lower layers, component rules and pointer paths, are also called directly. Expectations compare
 * exact messages, which fixes the order in which rules are tried where an input breaks several of
 * them.
 */
#include "kelvo_a2ui/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::wire {
namespace {

using kelvo_base::parse_json;

// Resolves one top-level value as the document does; "" on success, else
// the whole error chain.
std::string resolve(const Json& value, std::vector<Operation>* out = nullptr) {
  // Operations are gathered in a local list and handed over only on success, so a batch that fails
  // halfway leaves the caller's list untouched.
  std::vector<Operation> ops;
  std::uint64_t budget = VALUE_BUDGET;
  try {
    // Measuring comes first and lowers the budget in place; envelope continues with what is left
    // when it parses text found inside the value.
    measure(value, 0, budget);
    envelope(value, ops, 0, budget);
  } catch (const kelvo_base::Error& e) {
    // The whole chain is needed because a failure inside a batch is wrapped with the index of the
    // operation, as in "A2UI operation 1: ...".
    return e.format_chain();
  }
  if (out) *out = std::move(ops);
  return "";
}

std::string resolve_text(const std::string& text, std::vector<Operation>* out = nullptr) {
  return resolve(parse_json(text), out);
}

// A minimal valid operation that the batch tests paste into larger JSON text. Its version has the
// "v" prefix, so these tests also cover that spelling.
const std::string kCreate = R"({"version":"v1.0","createSurface":{"surfaceId":"s"}})";

// Turns JSON text into a quoted JSON string. Each application adds one more parse before the
// content is reached, which the nesting tests count on.
std::string as_text(const std::string& json) {
  std::string out;
  kelvo_base::write_json_string(out, json);
  return out;
}

TEST(WireEnvelope, UnwrapsToolCallsResultsAndFunctionWrappers) {
  std::string batch = R"({"operations":[)" + kCreate + "]}";
  // The arguments are passed as a string of JSON, not as an object, so the call needs a parse step
  // of its own.
  std::string call = R"({"name":"render_ui","arguments":)" + as_text(batch) + "}";
  std::vector<Operation> ops;
  EXPECT_EQ(resolve_text(call, &ops), "");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(std::get<CreateSurface>(ops[0]).surface_id, "s");
  // No catalog was named, so the standard one is filled in.
  EXPECT_EQ(std::get<CreateSurface>(ops[0]).catalog_id, STANDARD_CATALOG_ID);

  // The tool's name is checked before its arguments are used: the batch inside is valid and still
  // rejected.
  EXPECT_EQ(resolve_text(R"({"name":"other","arguments":)" + as_text(batch) + "}"), "expected render_ui tool call");

  // Function wrapper, call, parsed text: three levels; a tool result around
  // it makes four; one more wrapper is too many.
  std::string function = R"({"type":"function","function":)" + call + "}";
  EXPECT_EQ(resolve_text(function), "");
  std::string result = R"({"role":"tool","content":)" + function + "}";
  EXPECT_EQ(resolve_text(result), "");
  EXPECT_EQ(resolve_text(R"({"type":"TOOL_CALL_RESULT","content":)" + result + "}"),
            "too many nested A2UI envelopes");
  // A string of JSON text counts as a level too.
  EXPECT_EQ(resolve(Json(as_text(as_text(as_text(batch))))), "");
  // The outer Json is itself a string, so three as_text calls already mean four parses, the most
  // that is allowed. The fourth call makes it five.
  EXPECT_EQ(resolve(Json(as_text(as_text(as_text(as_text(batch)))))), "too many nested A2UI envelopes");
  // Only the first 24 characters, the fixed prefix, are compared, because the JSON parser's own
  // wording follows.
  EXPECT_EQ(resolve(Json("{nope")).substr(0, 24), "invalid A2UI tool JSON: ");
  // A missing member looked up one level deeper is null.
  EXPECT_EQ(resolve_text(R"({"role":"tool"})"), "expected A2UI 1.0 operation or batch");
}

TEST(WireEnvelope, BatchesAndTheirLimits) {
  // Repeats the same create operation n times. Naming one surface repeatedly is no error at this
  // stage, which looks at each operation by itself.
  auto array_of = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + kCreate;
    return s + "]";
  };
  std::vector<Operation> ops;
  // A batch holds 1 to 1,024 operations; both 0 and 1,025 give the same length error.
  EXPECT_EQ(resolve_text(array_of(1024), &ops), "");
  EXPECT_EQ(ops.size(), 1024u);
  EXPECT_EQ(resolve_text(array_of(1025)), "invalid A2UI batch length");
  EXPECT_EQ(resolve_text("[]"), "invalid A2UI batch length");
  // Two batch keys at once are refused before their contents matter, since the empty lists alone
  // would have given the length error.
  EXPECT_EQ(resolve_text(R"({"operations":[],"messages":[]})"), "ambiguous A2UI envelope");
  EXPECT_EQ(resolve_text(R"({"a2ui_operations":)" + array_of(2) + "}"), "");
  // Elements are never unwrapped: a string holding an operation fails.
  EXPECT_EQ(resolve(Json{{"messages", Json::array({Json(kCreate)})}}),
            "A2UI operation 0: expected A2UI version 1.0");
  // The index in the message counts from zero: the first operation is valid and the second is the
  // one named.
  EXPECT_EQ(resolve_text("[" + kCreate + R"(,{"version":"1.0","explode":{}}])"),
            "A2UI operation 1: unsupported A2UI operation");
  EXPECT_EQ(resolve_text("42"), "expected A2UI 1.0 operation or batch");
  // The source version is tested before the batch, so the empty operations list is not what gets
  // reported.
  EXPECT_EQ(resolve_text(R"({"a2uiSourceVersion":"0.9","operations":[]})"), "only A2UI 1.0 is supported");
}

TEST(WireEnvelope, Activities) {
  // Left open after "patch": so that each case can supply its own list and closing brace.
  std::string head = R"({"activityType":"a2ui-surface","type":"ACTIVITY_DELTA","patch":)";
  std::vector<Operation> ops;
  // An empty patch is a valid change of nothing and yields no operations, unlike an empty batch,
  // which is an error.
  EXPECT_EQ(resolve_text(head + "[]}", &ops), "");
  EXPECT_TRUE(ops.empty());
  // Only the entry appended at "/operations/-" becomes an operation. The status entry is passed
  // over, so the single result comes from the second entry.
  EXPECT_EQ(resolve_text(head + R"([{"op":"replace","path":"/status","value":1},{"op":"add","path":"/operations/-","value":)" +
                             kCreate + "}]}",
                         &ops),
            "");
  EXPECT_EQ(ops.size(), 1u);
  // Adding at a numbered position depends on the list already held elsewhere, which a lone patch
  // does not carry, so a full snapshot is demanded.
  EXPECT_EQ(resolve_text(head + R"([{"op":"add","path":"/operations/0","value":1}]})"),
            "A2UI activity patch requires a complete snapshot");
  EXPECT_EQ(resolve_text(R"({"activityType":"a2ui-surface","type":"ACTIVITY_DELTA"})"), "missing activity patch");
  EXPECT_EQ(resolve_text(R"({"activityType":"chat","content":[]})"), "expected A2UI surface activity");
  // This activity type gets past the first check, and the error then comes from the unknown
  // message type.
  EXPECT_EQ(resolve_text(R"({"activityType":"generative-ui-surface","type":"OTHER"})"),
            "unsupported A2UI activity type");
  EXPECT_EQ(resolve_text(R"({"activityType":"a2ui-surface","type":"ACTIVITY_SNAPSHOT","content":[)" + kCreate + "]}"),
            "");
  std::string many = head + "[";
  // These entries touch only the status and would be ignored one by one, so the failure comes from
  // their number alone: 1,025.
  for (int i = 0; i < 1025; ++i) many += std::string(i ? "," : "") + R"({"op":"add","path":"/status"})";
  EXPECT_EQ(resolve_text(many + "]}"), "A2UI activity patch too long");
}

TEST(WireOperation, VersionsShapesAndPayloadMembers) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Besides the version there must be exactly one operation key. "1.0" is accepted, but the
  // shorter "1" and "v1" are not. Unknown payload members are errors, with metadata let through on
  // createSurface. For updateDataModel a null value differs from a missing one: null is data to
  // store, absence is an error. Without a path the value replaces the root and therefore has to be
  // an object.
  const Case cases[] = {
      {R"({"version":"1.0","deleteSurface":{"surfaceId":"s"}})", ""},
      {R"({"version":"1","deleteSurface":{"surfaceId":"s"}})", "expected A2UI version 1.0"},
      {R"({"version":"v1","deleteSurface":{"surfaceId":"s"}})", "expected A2UI version 1.0"},
      {R"({"version":"1.0"})", "expected a single A2UI operation"},
      {R"({"version":"1.0","deleteSurface":{"surfaceId":"s"},"x":1})", "expected a single A2UI operation"},
      {R"({"version":"1.0","deleteSurface":[]})", "invalid A2UI operation payload"},
      {R"({"version":"1.0","deleteSurface":{"surfaceId":"s","extra":1}})", "unexpected deleteSurface property"},
      {R"({"version":"1.0","createSurface":{"surfaceId":"s","title":"t"}})", "unexpected createSurface property"},
      {R"({"version":"1.0","createSurface":{"surfaceId":"s","metadata":{"a":1}}})", ""},
      {R"({"version":"1.0","createSurface":{"surfaceId":"s","catalogId":"other"}})", "unsupported A2UI catalog"},
      {R"({"version":"1.0","createSurface":{"surfaceId":"s","catalogId":7}})", "invalid or missing A2UI catalogId"},
      {R"({"version":"1.0","createSurface":{"surfaceId":"s","sendDataModel":1}})", "sendDataModel must be a boolean"},
      {R"({"version":"1.0","updateDataModel":{"surfaceId":"s","value":3}})", "A2UI root data must be an object"},
      {R"({"version":"1.0","updateDataModel":{"surfaceId":"s","path":"/a","value":null}})", ""},
      {R"({"version":"1.0","updateDataModel":{"surfaceId":"s","path":"/a"}})", "updateDataModel.value is required"},
      {R"({"version":"1.0","updateDataModel":{"surfaceId":"s","path":3,"value":1}})",
       "updateDataModel.path must be a string"},
      {R"({"version":"1.0","updateDataModel":{"surfaceId":"s","path":"a","value":1}})",
       "expected an absolute JSON pointer"},
      {R"({"version":"1.0","updateComponents":{"surfaceId":"s"}})", "expected non-empty components"},
      {R"({"version":"1.0","updateComponents":{"surfaceId":"s","components":[]}})", "expected non-empty components"},
      {R"({"version":"1.0","deleteSurface":{"surfaceId":"   "}})", "invalid or missing A2UI surfaceId"},
      {R"({"version":"1.0","deleteSurface":{}})", "invalid or missing A2UI surfaceId"},
  };
  // The JSON is printed on a mismatch, since the loop gives each case the same source position.
  for (const Case& c : cases) EXPECT_EQ(resolve_text(c.json), c.error) << c.json;
}

TEST(WireOperation, CreateSurfaceYieldsCreateComponentsAndData) {
  std::vector<Operation> ops;
  ASSERT_EQ(resolve_text(R"({"version":"1.0","createSurface":{"surfaceId":" s ","sendDataModel":true,
      "catalogId":"https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json",
      "components":[{"id":"root","component":"Text","text":"hi"}],"dataModel":{"a":1}}})",
                         &ops),
            "");
  // One createSurface message unfolds into three operations in this order: the surface has to
  // exist before its components and data can be applied to it.
  ASSERT_EQ(ops.size(), 3u);
  const auto& create = std::get<CreateSurface>(ops[0]);
  EXPECT_EQ(create.surface_id, " s ");  // kept as written
  EXPECT_TRUE(create.send_data_model);
  EXPECT_EQ(create.catalog_id, BASIC_CATALOG_ID);
  // Pins the length of the constant, so an accidental change to the identifier shows up even
  // though the input above spells it out as well.
  EXPECT_EQ(BASIC_CATALOG_ID.size(), 63u);
  EXPECT_EQ(std::get<UpdateComponents>(ops[1]).components.size(), 1u);
  const auto& data = std::get<UpdateDataModel>(ops[2]);
  // Initial data becomes an ordinary data update aimed at the root, so later code needs no special
  // case for it.
  EXPECT_EQ(data.path, "/");
  EXPECT_EQ(data.value, parse_json(R"({"a":1})"));
}

TEST(WireIdentifiers, LengthAndBlankness) {
  auto with_id = [](const std::string& id) {
    return resolve(Json{{"version", "1.0"}, {"deleteSurface", Json{{"surfaceId", id}}}});
  };
  // 512 characters is the last accepted length. An identifier must also hold something other than
  // white space, though spaces around it are allowed.
  EXPECT_EQ(with_id(std::string(512, 'a')), "");
  EXPECT_EQ(with_id(std::string(513, 'a')), "invalid or missing A2UI surfaceId");
  EXPECT_EQ(with_id("\u3000\t"), "invalid or missing A2UI surfaceId");  // Unicode white space
  EXPECT_EQ(with_id("  x  "), "");
}

// Calls the component check directly, without envelope or budget, and returns the plain message or
// "" when the list is accepted.
std::string component_error(const std::string& list) {
  try {
    components("s", parse_json(list));
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(WireComponents, ComponentRulesInOrder) {
  struct Case {
    const char* components;
    const char* error;
  };
  // The rules differ by place. A child list template uses plain componentId and path, while a
  // bound property has to use @path or @call; the unprefixed forms there get a hint naming the
  // right key. Bindings are checked at depth, inside arrays and function args, but not inside
  // metadata. Relative binding paths such as "rel/x" pass. An action needs one member, and any
  // member other than event is read as a function call, so {"other":{}} complains about @call.
  const Case cases[] = {
      {R"([{"id":"a","component":"Text"},{"id":"a","component":"Row"}])", "duplicate component id a"},
      {R"([{"component":"Text"}])", "invalid or missing A2UI id"},
      {R"([{"id":"a"}])", "invalid or missing A2UI component"},
      {R"([{"id":"a","component":"Surface"}])", "Surface is reserved"},
      {R"([{"id":"a","component":"Button","action":3}])", "expected action object"},
      {R"([{"id":"a","component":"Button","onClick":{}}])", "expected a single action"},
      {R"([{"id":"a","component":"Button","onClick":{"event":{"name":"go","context":[]}}}])",
       "expected an action context object"},
      {R"([{"id":"a","component":"Button","onClick":{"event":{"context":{}}}}])", "invalid or missing A2UI name"},
      {R"([{"id":"a","component":"Button","onClick":{"other":{}}}])", "invalid or missing A2UI @call"},
      {R"([{"id":"a","component":"Button","onSubmit":{"functionCall":{"@call":"openUrl"}}}])", ""},
      {R"([{"id":"a","component":"Text","catalogId":"x"}])", "unsupported component catalog"},
      {R"([{"id":"a","component":"Text","@catalogId":"copilotkit/standard@1"}])", ""},
      {R"([{"id":"a","component":"List","children":{"componentId":"row","path":"/items/__proto__"}}])",
       "invalid A2UI pointer segment"},
      {R"([{"id":"a","component":"List","children":{"componentId":"row"}}])", "invalid or missing A2UI path"},
      {R"([{"id":"a","component":"List","children":["b","c"]}])", ""},
      {R"([{"id":"a","component":"Text","text":{"path":"/x"}}])", "use @path in A2UI 1.0"},
      {R"([{"id":"a","component":"Text","text":{"call":"f","args":{}}}])", "use @call in A2UI 1.0"},
      {R"([{"id":"a","component":"Text","text":{"@path":"/x","y":1}}])", "unexpected binding fields"},
      {R"([{"id":"a","component":"Text","text":{"@path":5}}])", "@path must be a string"},
      {R"([{"id":"a","component":"Text","text":{"@call":"f","extra":1}}])", "unexpected function fields"},
      {R"([{"id":"a","component":"Text","text":{"@call":"f","catalogId":"zz"}}])", "unsupported function catalog"},
      {R"([{"id":"a","component":"Text","text":{"@call":"f","args":[1]}}])", "function args must be an object"},
      {R"([{"id":"a","component":"Text","text":{"@call":"f","args":{"v":{"@path":"rel/x"}}}}])", ""},
      {R"([{"id":"a","component":"Text","text":[{"deep":{"@path":"a~2"}}]}])", "bad A2UI pointer escape"},
      {R"([{"id":"a","component":"Text","metadata":{"path":"/x"}}])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(component_error(c.components), c.error) << c.components;
}

TEST(WirePointers, SegmentsEscapesAndLength) {
  // Maps acceptance to "" so that good and bad paths can be compared in the same way.
  auto error = [](const std::string& p) {
    try {
      check_path(p);
    } catch (const kelvo_base::Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  std::string p64, p65;
  for (int i = 0; i < 64; ++i) p64 += "/a";
  p65 = p64 + "/a";
  // A path may have 64 segments; the 65th is reported with the general segment message, not with
  // one about length.
  EXPECT_EQ(error(p64), "");
  EXPECT_EQ(error(p65), "invalid A2UI pointer segment");
  // The empty path and "/" are both accepted as special forms, although an empty segment is
  // refused elsewhere, in the middle as in "/a//b" or at the end as in "/a/".
  EXPECT_EQ(error(""), "");
  EXPECT_EQ(error("/"), "");
  EXPECT_EQ(error("relative/path"), "");
  EXPECT_EQ(error("/a//b"), "invalid A2UI pointer segment");
  EXPECT_EQ(error("/a/"), "invalid A2UI pointer segment");
  // Refused for its name alone, like "__proto__" in the component cases: these are special
  // property names in JavaScript.
  EXPECT_EQ(error("/constructor"), "invalid A2UI pointer segment");
  // In a JSON Pointer a tilde has to be followed by 0 or 1, so "~2" and a tilde at the end are
  // both errors.
  EXPECT_EQ(error("/a~2"), "bad A2UI pointer escape");
  EXPECT_EQ(error("/a~"), "bad A2UI pointer escape");
  EXPECT_EQ(error("/a~0~1"), "");
  // With the leading slash the path is 4,097 characters long, although it has just one segment.
  EXPECT_EQ(error("/" + std::string(4096, 'a')), "A2UI pointer too long");
}

TEST(WireMeasure, DepthAndBudget) {
  // Begins with an empty array and wraps it the given number of times, so nested(48) has 49 arrays
  // and its innermost one lies at depth 48, the deepest allowed.
  auto nested = [](int levels) {
    Json v = Json::array();
    for (int i = 0; i < levels; ++i) v = Json::array({v});
    return v;
  };
  std::uint64_t budget = VALUE_BUDGET;
  EXPECT_NO_THROW(measure(nested(48), 0, budget));
  // measure lowers the budget it is given, so it has to be restored before each independent check.
  budget = VALUE_BUDGET;
  EXPECT_THROW(measure(nested(49), 0, budget), kelvo_base::Error);

  budget = VALUE_BUDGET;
  measure(Json(std::string(2'097'120, 'x')), 0, budget);
  // This length uses the budget up exactly, and ending at zero still passes; one character more
  // throws.
  EXPECT_EQ(budget, 0u);
  budget = VALUE_BUDGET;
  try {
    measure(Json(std::string(2'097'121, 'x')), 0, budget);
    // Reached only if measure did not throw, so a missing error fails the test instead of slipping
    // through.
    ADD_FAILURE();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "A2UI payload too large");
  }
  // Text inside a string is charged again once parsed.
  std::string inner = "\"" + std::string(1'200'000, 'y') + "\"";
  // The 1,200,000 characters fit once, but they are charged as a string and again as the parsed
  // text. Together that is over 2,400,000, more than the budget.
  EXPECT_EQ(resolve(Json(inner)), "A2UI payload too large");
}

}  // namespace
}  // namespace kelvo_a2ui::wire
