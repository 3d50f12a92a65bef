/*
 * Pins down the expression language behind "calc": number kinds, precedence, conversions,
 * functions and limits. Each case is evaluated over empty data, so variables can come only from
 * the arguments, and any failure reads "none".
 */
#include "kelvo_a2ui/binding/calc.hpp"

#include <gtest/gtest.h>

#include "kelvo_a2ui/json_text.hpp"

namespace kelvo_a2ui::calc {
namespace {

using kelvo_base::parse_json;

std::string eval(const std::string& expression, const char* args = "{}") {
  Json data = Json::object();
  binding::Resolver resolver(data, "");
  std::optional<Json> v = evaluate(expression, parse_json(args), resolver);
  if (!v) return "none";
  // Keep integer and float kinds apart in the expectation.
  return (v->is_double() ? "f:" : "") + json_text::compact(*v);
}

TEST(Calc, ArithmeticAndNumberKinds) {
  struct Case {
    const char* expression;
    const char* args;
    const char* result;
  };
  // A whole result up to 2^53 becomes an integer, so 2.5 * 4 gives 10, but 2^54 stays a double.
  // Arithmetic runs in doubles, which is why 2^53 + 1 rounds back to 2^53. Powers group from the
  // right and bind tighter than a leading minus: 2 ^ 3 ^ 2 is 2^9 = 512. The remainder takes the
  // sign of the dividend.
  const Case cases[] = {
      {"price * qty", R"({"price":2.5,"qty":4})", "10"},
      {"7 / 2", "{}", "f:3.5"},
      {"7 % -2", "{}", "1"},
      {"-7 % 2", "{}", "-1"},
      {"1 / 0", "{}", "none"},
      {"sqrt(-1)", "{}", "none"},
      {"ln(0)", "{}", "none"},
      {"10 ^ 400", "{}", "none"},
      {"0 ^ -1", "{}", "none"},
      {"-2 ^ 2", "{}", "-4"},
      {"2 ^ 3 ^ 2", "{}", "512"},
      {"2 ^ -1", "{}", "f:0.5"},
      {"2 ^ 53", "{}", "9007199254740992"},
      {"2 ^ 53 + 1", "{}", "9007199254740992"},
      {"2 ^ 54", "{}", "f:1.8014398509481984e+16"},
      {"0.1 + 0.2", "{}", "f:0.30000000000000004"},
      {"1 + 2 * 3", "{}", "7"},
      {"(1 + 2) * 3", "{}", "9"},
      {"-(-3)", "{}", "3"},
      {"+true", "{}", "1"},
      {"1e3 + .5", "{}", "f:1000.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.expression, c.args), c.result) << c.expression;
}

TEST(Calc, StringsComparisonsAndLogic) {
  struct Case {
    const char* expression;
    const char* args;
    const char* result;
  };
  // A string operand makes + join text, while * and < convert it to a number. Two strings are
  // equal only as text, so '1.0' differs from '1'. null equals no number, not even 0. The side not
  // taken is never evaluated, so x = 0 avoids the division.
  const Case cases[] = {
      {"'a' + 1", "{}", R"("a1")"},
      {"1 + '2'", "{}", R"("12")"},
      {"'3' * '4'", "{}", "12"},
      {"'3' < 10", "{}", "true"},
      {"'abc' < 1", "{}", "none"},
      {"'1' == 1", "{}", "true"},
      {"true == 1", "{}", "true"},
      {"'1.0' == '1'", "{}", "false"},
      {"n == 0", R"({"n":null})", "false"},
      {"n != 0", R"({"n":null})", "true"},
      {"flag == true", R"({"flag":true})", "true"},
      {"x > 0 ? 100 / x : 0", R"({"x":0})", "0"},
      {"x > 0 ? 100 / x : 0", R"({"x":4})", "25"},
      {"false && 1 / 0", "{}", "false"},
      {"true || nope", "{}", "true"},
      {"0 && 1", "{}", "false"},
      {"!a && b", R"({"a":false,"b":true})", "true"},
      {"a ? b ? 1 : 2 : 3", R"({"a":true,"b":false})", "2"},
      {"s + '!'", R"({"s":"hi"})", R"("hi!")"},
      {"obj", R"({"obj":{}})", "none"},
      {"list + 1", R"({"list":[1]})", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.expression, c.args), c.result) << c.expression;
}

TEST(Calc, FunctionsConstantsAndVariables) {
  struct Case {
    const char* expression;
    const char* args;
    const char* result;
  };
  // Halves round away from zero, and negative digits round to the left of the point: 1234 with -2
  // gives 1200. An argument wins over a constant of the same name, and even over the literal 5.
  const Case cases[] = {
      {"round(2.5)", "{}", "3"},
      {"round(-2.5)", "{}", "-3"},
      {"round(3.14159, 2)", "{}", "f:3.14"},
      {"round(1234, -2)", "{}", "1200"},
      {"round(1, 21)", "{}", "none"},
      {"min()", "{}", "none"},
      {"abs(1, 2)", "{}", "none"},
      {"max(3, true, '7')", "{}", "7"},
      {"pow(2, 10) + floor(1.7) + ceil(0.2)", "{}", "1026"},
      {"nope(1)", "{}", "none"},
      {"pi", "{}", "f:3.141592653589793"},
      {"pi", R"({"pi":3})", "3"},
      {"5", R"({"5":"five"})", R"("five")"},
      {"e", "{}", "f:2.718281828459045"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.expression, c.args), c.result) << c.expression;
}

TEST(Calc, SyntaxFailuresAndLimits) {
  // The word null is refused here, although a string template accepts it as an expression.
  for (const char* bad : {"null", "a.b", "1 +", "(1 + 2", "1 2", "", "1 ? 2", "unknown"}) {
    EXPECT_EQ(eval(bad), "none") << bad;
  }
  // One digit and 4095 spaces make 4096 characters, the longest expression accepted; spaces count
  // too.
  std::string long_expression = "1" + std::string(4095, ' ');
  EXPECT_EQ(eval(long_expression), "1");
  EXPECT_EQ(eval(long_expression + " "), "none");
  // 32 nested parentheses pass and 33 fail.
  auto nested = [](int n) { return std::string(n, '(') + "7" + std::string(n, ')'); };
  EXPECT_EQ(eval(nested(32)), "7");
  EXPECT_EQ(eval(nested(33)), "none");
  // A syntax error on the untaken side still fails.
  EXPECT_EQ(eval("false && (1 +"), "none");
}

}  // namespace
}  // namespace kelvo_a2ui::calc
