/*
 * Pins down how bindings are resolved: paths and scopes, function calls, string templates,
 * generated series, check lists and the conversions to text, truth and number. Two helpers compare
 * results as compact JSON, one walking a whole value and the other calling a single function
 * directly. They show failure differently: a failed call met while walking becomes null, while the
 * direct call gives no value, written "none".
 */
#include "kelvo_a2ui/binding.hpp"

#include <gtest/gtest.h>

#include "kelvo_a2ui/json_text.hpp"

namespace kelvo_a2ui::binding {
namespace {

using kelvo_base::parse_json;

// The resolved value as compact text, "none" for no value.
std::string resolve(const char* data, const char* value, std::string_view scope = "") {
  Json d = parse_json(data);
  Resolver r(d, scope);
  std::optional<Json> out = r.walk(parse_json(value));
  return out ? json_text::compact(*out) : "none";
}

// Runs one function over a fixed data set, without an "@call" object around it, so a failure shows
// as "none" and not as null.
std::string call(const char* fn, const char* args, std::string_view scope = "", bool condition = false) {
  Json data = parse_json(R"({"user":{"name":"Ann"},"count":3,"items":[{"n":"a"},{"n":"b"}]})");
  Resolver r(data, scope);
  std::optional<Json> out = r.call(fn, parse_json(args), 0, condition);
  return out ? json_text::compact(*out) : "none";
}

// Expectations compare text, so member order and number spelling count as well. A path that finds
// nothing resolves to null, which is a value and differs from "none".
TEST(BindingResolve, PathsScopesAndLiterals) {
  const char* data = R"({"name":"top","items":[{"name":"first"},{"name":"second"}],"lit":{"@path":"/name"}})";
  // Here "/" means the whole data, while the empty path in the next case means the current scope.
  EXPECT_EQ(resolve(data, R"({"@path":"/"})"), data);
  EXPECT_EQ(resolve(data, R"({"@path":""})", "/items/1"), R"({"name":"second"})");
  EXPECT_EQ(resolve(data, R"({"@path":"name"})"), R"("top")");
  EXPECT_EQ(resolve(data, R"({"@path":"name"})", "/items/0"), R"("first")");
  EXPECT_EQ(resolve(data, R"({"@path":"/name"})", "/items/0"), R"("top")");
  EXPECT_EQ(resolve(data, R"({"@path":"/missing"})"), "null");
  EXPECT_EQ(resolve(data, R"({"@path":"/items/5"})"), "null");
  // A leading zero disqualifies an array index, so "01" does not reach element 1.
  EXPECT_EQ(resolve(data, R"({"@path":"/items/01"})"), "null");
  // Bindings stored in the data are literals.
  EXPECT_EQ(resolve(data, R"({"@path":"/lit"})"), R"({"@path":"/name"})");
  // A non-string "@path" is ignored and the call runs.
  EXPECT_EQ(resolve(data, R"({"@path":5,"@call":"not","args":{"value":0}})"), "true");
  // A component's actions stay unresolved; the same member deeper is resolved.
  EXPECT_EQ(resolve(data, R"({"component":"Button","onClick":{"@path":"/name"},"x":{"onClick":{"@path":"/name"}}})"),
            R"({"component":"Button","onClick":{"@path":"/name"},"x":{"onClick":"top"}})");
  // A failing call inside a larger value becomes null.
  EXPECT_EQ(resolve(data, R"({"a":{"@call":"nope"},"b":1})"), R"({"a":null,"b":1})");
}

// Going over a limit makes the whole walk fail with no value, unlike a missing path.
TEST(BindingResolve, BudgetAndDepth) {
  // This string alone is one character longer than 1'048'576, while the one of 1'000'000 below
  // leaves room for overhead.
  Json big = Json{{"s", std::string(1'048'577, 'x')}};
  Resolver r1(big, "");
  EXPECT_FALSE(r1.walk(parse_json(R"({"@path":"/s"})")));
  Json fits = Json{{"s", std::string(1'000'000, 'x')}};
  Resolver r2(fits, "");
  EXPECT_TRUE(r2.walk(parse_json(R"({"@path":"/s"})")));

  Json v = Json(1);
  // Wraps the number in 32 arrays, the deepest nesting that still resolves; the 33rd, added for
  // r4, fails.
  for (int i = 0; i < 32; ++i) v = Json::array({v});
  Json empty = Json::object();
  Resolver r3(empty, "");
  EXPECT_TRUE(r3.walk(v));
  Resolver r4(empty, "");
  EXPECT_FALSE(r4.walk(Json::array({v})));
}

TEST(BindingConversions, TextTruthNumber) {
  struct TextCase {
    Json value;
    const char* text;
  };
  // A whole double loses its fraction only when it is the value itself: 3.0 becomes "3", but
  // inside an array it stays 3.0. Large numbers switch to an exponent between 1e15 and 1e16.
  const TextCase texts[] = {
      {Json(), ""}, {Json("s"), "s"}, {Json(3.0), "3"}, {Json(2.5), "2.5"}, {Json(1e21), "1e+21"},
      {Json(-0.0), "-0"}, {Json(42), "42"}, {Json(true), "true"}, {parse_json("[1.5,3.0]"), "[1.5,3.0]"},
      {parse_json(R"({"a":1})"), R"({"a":1})"}, {Json(1e16), "1e+16"}, {Json(1.5e-7), "1.5e-7"},
      {Json(1e15), "1000000000000000"}, {Json(1e-5), "0.00001"},
  };
  for (const TextCase& c : texts) EXPECT_EQ(text(c.value), c.text);
  // Compact JSON keeps ".0" on whole doubles, so 1e15 reads differently here than as text above.
  EXPECT_EQ(json_text::compact(parse_json("[1e16,0.0,1e15,1e-6]")), "[1e+16,0.0,1000000000000000.0,1e-6]");

  EXPECT_FALSE(truth(Json()));
  // A non-empty string is true whatever it spells, including "false" and "0".
  EXPECT_TRUE(truth(Json("false")));
  EXPECT_TRUE(truth(Json("0")));
  EXPECT_FALSE(truth(Json(0)));
  EXPECT_TRUE(truth(Json::array()));
  // An object with a "valid" member is judged by that member, which lets a check's result serve
  // directly as a condition.
  EXPECT_FALSE(truth(parse_json(R"({"valid":false})")));
  EXPECT_TRUE(truth(parse_json(R"({"valid":1})")));

  EXPECT_EQ(number(Json(" 12 ")), 12.0);
  // Surrounding white space, including the no-break space, and a leading plus are accepted; after
  // that the whole text must be a number.
  EXPECT_EQ(number(Json("\u00a0+1.5e2")), 150.0);
  EXPECT_EQ(number(Json(".5")), 0.5);
  EXPECT_EQ(number(Json("5.")), 5.0);
  EXPECT_EQ(number(Json("12abc")), std::nullopt);
  EXPECT_EQ(number(Json("inf")), std::nullopt);
  EXPECT_EQ(number(Json("NaN")), std::nullopt);
  // Overflow gives no number, but underflow in the next case rounds to 0.
  EXPECT_EQ(number(Json("1e400")), std::nullopt);
  EXPECT_EQ(number(Json("1e-400")), 0.0);
  EXPECT_EQ(number(Json(".")), std::nullopt);
  EXPECT_EQ(number(Json(true)), std::nullopt);
}

// The rows group by function, and several pairs differ in one argument to show exactly where the
// result flips.
TEST(BindingCall, FunctionsAndChecks) {
  struct Case {
    const char* fn;
    const char* args;
    const char* result;
    // "@index" reads the last segment of the scope: "/tasks/4" with offset 1 gives 5. An offset
    // that is fractional or too large for a signed 64-bit integer is ignored, while one that fits
    // but overflows the sum gives no value.
    const char* scope;
    // When set, a failing check returns an object with valid, message and code; otherwise it
    // returns a plain boolean.
    bool condition;
  };
  // Length counts UTF-16 units: the two emoji are four units, so max 3 fails and max 4 passes. A
  // regex may match anywhere in the value, and an invalid pattern gives false, not "none". In
  // numeric, a bound that is not a number is ignored, but the text "20" counts as one. An empty
  // list makes "and" true and "or" false.
  const Case cases[] = {
      {"and", R"({"values":[]})", "true", "", false},
      {"or", R"({"values":[]})", "false", "", false},
      {"or", R"({"values":1})", "none", "", false},
      {"not", R"({"value":"false"})", "false", "", false},
      {"required", R"({"value":""})", "false", "", false},
      {"required", R"({"value":""})", R"({"valid":false,"message":"Required","code":"required"})", "", true},
      {"required", R"({"value":0})", "true", "", false},
      {"required", R"({"value":{}})", "true", "", false},
      {"required", R"({"value":[]})", "false", "", false},
      {"email", R"({"value":null})", "false", "", false},
      {"email", R"({"value":"a@b.co"})", "true", "", false},
      {"email", R"({"value":"a\u00a0x@b.co"})", "false", "", false},
      {"regex", R"({"value":"abc","pattern":"("})", "false", "", false},
      {"regex", R"({"value":"abc","pattern":"b"})", "true", "", false},
      {"regex", R"({"value":"abc","pattern":"^b"})", "false", "", false},
      {"length", R"({"value":null,"max":0})", "true", "", false},
      {"length", "{\"value\":\"\\ud83d\\ude00\\ud83d\\ude00\",\"max\":3}",
       R"({"valid":false,"message":"At most 3 characters","code":"tooLong"})", "", true},
      {"length", "{\"value\":\"\\ud83d\\ude00\\ud83d\\ude00\",\"max\":4}", "true", "", false},
      {"length", R"({"value":"ab","min":2.5})", R"({"valid":false,"message":"At least 2.5 characters","code":"tooShort"})",
       "", true},
      {"numeric", R"({"value":"12abc"})", R"({"valid":false,"message":"Must be a number","code":"notANumber"})", "", true},
      {"numeric", R"({"value":" 12 ","min":"20"})", R"({"valid":false,"message":"At least 20","code":"tooSmall"})",
       "", true},
      {"numeric", R"({"value":12,"min":1,"max":1e20})", R"({"valid":true})", "", true},
      {"numeric", R"({"value":12,"max":"x"})", "true", "", false},
      {"pluralize", R"({"value":-1,"one":"item","other":"items"})", R"("item")", "", false},
      {"pluralize", R"({"value":"0","zero":"none","other":"some"})", R"("none")", "", false},
      {"pluralize", R"({"value":2,"one":"item"})", "none", "", false},
      {"pluralize", R"({"value":-0.0,"one":"x","other":"y"})", R"("y")", "", false},
      {"@index", R"({})", "none", "", false},
      {"@index", R"({"offset":1})", "5", "/tasks/4", false},
      {"@index", R"({"offset":1.5})", "7", "/rows/7", false},
      {"@index", R"({"offset":18446744073709551615})", "7", "/rows/7", false},
      {"@index", R"({"offset":9223372036854775807})", "none", "/rows/7", false},
      {"@index", R"({})", "none", "/rows/x", false},
      {"calc", R"({"expression":"price * qty","price":2.5,"qty":4})", "10", "", false},
      {"calc", R"({"expression":3})", "none", "", false},
      {"formatNumber", R"({"value":1234.5})", R"("1,234.5")", "", false},
      {"unknown", R"({})", "none", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.fn, c.args, c.scope, c.condition), c.result) << c.fn << " " << c.args;
  std::string long_pattern = R"({"value":"a","pattern":")" + std::string(1025, 'a') + "\"}";
  EXPECT_EQ(call("regex", long_pattern.c_str()), "false");
}

TEST(BindingInterpolate, TemplatesAndExpressions) {
  const char* data = R"({"user":{"name":"Ann"},"count":1234.5,"items":[{"name":"x"}]})";
  auto fmt = [&](const std::string& tmpl, std::string_view scope = "") {
    // The template is encoded as a JSON string so that its quotes and backslashes reach the parser
    // unchanged.
    std::string call = R"({"@call":"formatString","args":{"value":)" + json_text::compact(Json(tmpl)) + "}}";
    return resolve(data, call.c_str(), scope);
  };
  EXPECT_EQ(fmt("Hi ${user/name}!"), R"("Hi Ann!")");
  EXPECT_EQ(fmt("${ user/name }"), R"("Ann")");
  // One bad expression fails the whole template; no partial text comes back.
  EXPECT_EQ(fmt("${user /name}"), "null");
  EXPECT_EQ(fmt("${name}", "/items/0"), R"("x")");
  // The tie 1234.5 comes out as 1,234 and not 1,235, unlike round in calc, which takes 2.5 to 3.
  EXPECT_EQ(fmt("n=${formatNumber(value: count, decimals: 0)}"), R"("n=1,234")");
  // A backslash before the dollar sign keeps the expression as literal text.
  EXPECT_EQ(fmt("cost \\${x}"), R"("cost ${x}")");
  EXPECT_EQ(fmt("${nope(a: 1)}"), "null");
  // A brace inside quotes does not end the expression.
  EXPECT_EQ(fmt("${'a}b'}"), R"("a}b")");
  EXPECT_EQ(fmt("${\"q\\\"t\"}"), R"("q\"t")");
  // null adds empty text, which leaves two spaces in a row.
  EXPECT_EQ(fmt("${true} ${null} ${-1.5e2}"), R"("true  -150")");
  EXPECT_EQ(fmt("${user/name"), "null");
  // When an argument name is repeated, the last one wins.
  EXPECT_EQ(fmt("${pluralize(value: 1, one: 'x', one: 'y', other: 'z')}"), R"("y")");
}

TEST(BindingSeries, FillsItemTemplates) {
  // An item string that is one expression keeps the result's type, so "${i * 2}" gives the number
  // 2, while mixed text such as "Row ${i}" gives a string.
  const char* series = R"({"@call":"series","args":{"count":3,"start":0,
      "item":{"label":"Row ${i}","n":"${i * 2}"}}})";
  EXPECT_EQ(resolve("{}", series),
            R"([{"label":"Row 0","n":0},{"label":"Row 1","n":2},{"label":"Row 2","n":4}])");
  // A count of 1001 or a fractional count fails the call as a whole.
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":1001,"item":1}})"), "null");
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":2.5,"item":1}})"), "null");
  // Without "start", counting begins at 1, and other arguments are visible to the expression: 1 +
  // 10 and 2 + 10.
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":2,"variable":"k","item":"${k + base}","base":10}})"),
            "[11,12]");
  // A variable name may not begin with a digit.
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":1,"variable":"9x","item":1}})"), "null");
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":1,"item":"${'}'}"}})"), R"(["}"])");
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":1,"item":"${i"}})"), "null");
  EXPECT_EQ(resolve("{}", R"({"@call":"series","args":{"count":1,"item":"${i 1}"}})"), "null");
}

TEST(BindingValidation, CheckLists) {
  auto v = [](const char* checks) { return validation(parse_json(checks)); };
  EXPECT_EQ(v("{}"), std::nullopt);
  EXPECT_EQ(v(R"([{"condition":true}])"), std::nullopt);
  // An error is reported ahead of a warning that comes earlier in the list. The flag in the result
  // is true for errors and false for warnings and infos.
  EXPECT_EQ(v(R"([{"condition":{"valid":false},"severity":"warning","message":"warn"},{"condition":false,"message":"stop"}])"),
            (CheckFailure{"stop", true}));
  EXPECT_EQ(v(R"([{"condition":false,"severity":"warning","message":"warn"}])"), (CheckFailure{"warn", false}));
  // The condition's own message is used when the check has none.
  EXPECT_EQ(v(R"([{"condition":{"valid":false,"message":"from condition"},"severity":"info"}])"),
            (CheckFailure{"from condition", false}));
  EXPECT_EQ(v(R"([{"condition":false,"severity":"info"}])"), (CheckFailure{"Check this value", false}));
  // A check without a condition counts as failed.
  EXPECT_EQ(v(R"([{"message":"no condition"}])"), (CheckFailure{"no condition", true}));
  // A severity inside the condition's result overrides the one on the check, so this is no error
  // and gets the milder default text.
  EXPECT_EQ(v(R"([{"condition":{"valid":false,"severity":"warning"},"severity":"error"}])"),
            (CheckFailure{"Check this value", false}));
  // An empty message counts as given and is not replaced by the default.
  EXPECT_EQ(v(R"([{"condition":{"valid":false,"message":""},"message":""}])"), (CheckFailure{"", true}));
  EXPECT_EQ(v(R"([{"condition":false}])"), (CheckFailure{"Invalid value", true}));
}

TEST(BindingPointer, JoinsScope) {
  EXPECT_EQ(pointer("/", "name"), "/name");
  EXPECT_EQ(pointer("/items/3", "name"), "/items/3/name");
  EXPECT_EQ(pointer("/items/3", ""), "/items/3");
  // An absolute "/" leaves the scope and becomes the empty pointer, which stands for the root.
  EXPECT_EQ(pointer("/items/3", "/"), "");
  EXPECT_EQ(pointer("/items/3", "/total"), "/total");
  EXPECT_EQ(pointer("", "name"), "/name");
}

}  // namespace
}  // namespace kelvo_a2ui::binding
