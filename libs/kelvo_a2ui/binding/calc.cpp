/*
 * Evaluates arithmetic, logic and string expressions in one pass by precedence climbing. evaluate
 * charges the text's length and starts Parser::expr, which takes an operand, folds in operators
 * and calls itself for right-hand sides; operand calls back into expr for parentheses, prefixes
 * and arguments. They share one cursor, input_, and the resolver's budget. The live flag tells
 * whether a part counts: a part that is not live is parsed for its syntax and its value is a
 * placeholder. An empty optional means failure and ends the whole evaluation.
 */
#include "kelvo_a2ui/binding/calc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace kelvo_a2ui::calc {

using kelvo_base::JsonArray;

namespace {

constexpr std::uint64_t STEP_COST = 24;
constexpr double MAX_EXACT = 9007199254740992.0;  // 2^53

// A Bool counts 1 or 0; anything else must be a number.
std::optional<double> operand_number(const Json& v) {
  if (v.is_bool()) return *v.as_bool() ? 1.0 : 0.0;
  return binding::number(v);
}

bool ident_head(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The token at the front of `in`: an identifier or a decimal number with an
// optional fraction and exponent; its length, or 0.
std::size_t token_length(std::string_view in) {
  if (in.empty()) return 0;
  std::size_t i = 0;
  if (ident_head(in[0])) {
    while (i < in.size() && (ident_head(in[i]) || digit(in[i]))) ++i;
    return i;
  }
  if (digit(in[0])) {
    while (i < in.size() && digit(in[i])) ++i;
    if (i < in.size() && in[i] == '.') {
      ++i;
      while (i < in.size() && digit(in[i])) ++i;
    }
  } else if (in[0] == '.' && in.size() > 1 && digit(in[1])) {
    i = 1;
    while (i < in.size() && digit(in[i])) ++i;
  } else {
    return 0;
  }
  // An exponent counts only when a digit follows: "2e+3" is one token of length 4, while "2e"
  // stops at length 1 and leaves the "e" behind.
  if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < in.size() && (in[j] == '+' || in[j] == '-')) ++j;
    if (j < in.size() && digit(in[j])) {
      while (j < in.size() && digit(in[j])) ++j;
      i = j;
    }
  }
  return i;
}

// A higher level binds tighter. Level 7 is absent from the tables because the prefixes !, - and +
// use it as their minimum, which puts them between * and ^.
struct Op {
  std::string_view text;
  int level;
};

std::optional<Op> peek_operator(std::string_view in) {
  static constexpr Op two[] = {{"||", 1}, {"&&", 2}, {"==", 3}, {"!=", 3}, {"<=", 4}, {">=", 4}};
  static constexpr Op one[] = {{"<", 4}, {">", 4}, {"+", 5}, {"-", 5}, {"*", 6}, {"/", 6}, {"%", 6}, {"^", 8}};
  for (const Op& op : two) {
    if (in.substr(0, 2) == op.text) return op;
  }
  for (const Op& op : one) {
    if (!in.empty() && in.front() == op.text.front()) return op;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> scalar(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // The magnitude test also keeps the cast within std::int64_t. 6.0 / 2.0 comes out as integer 3,
  // and -0.0 as integer 0.
  if (std::fabs(value) <= MAX_EXACT && value == std::trunc(value)) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

std::optional<Json> math(std::string_view name, const std::vector<double>& a) {
  auto one = [&](double (*f)(double)) -> std::optional<Json> {
    if (a.size() != 1) return std::nullopt;
    return scalar(f(a[0]));
  };
  if (name == "abs") return one([](double x) { return std::fabs(x); });
  if (name == "ceil") return one([](double x) { return std::ceil(x); });
  if (name == "floor") return one([](double x) { return std::floor(x); });
  if (name == "sqrt") return one([](double x) { return std::sqrt(x); });
  if (name == "exp") return one([](double x) { return std::exp(x); });
  if (name == "ln") return one([](double x) { return std::log(x); });
  if (name == "log10") return one([](double x) { return std::log10(x); });
  if (name == "round") {
    if (a.size() == 1) return scalar(std::round(a[0]));
    // The second argument is the number of decimals, negative for tens and hundreds: round(1234,
    // -2) scales by 0.01 to 12.34, rounds to 12 and divides back to 1200. Halves round away from
    // zero.
    if (a.size() != 2 || std::fabs(a[1]) > 20) return std::nullopt;
    double power = std::pow(10.0, a[1]);
    return scalar(std::round(a[0] * power) / power);
  }
  if (name == "pow") {
    if (a.size() != 2) return std::nullopt;
    return scalar(std::pow(a[0], a[1]));
  }
  if (name == "min" || name == "max") {
    if (a.empty()) return std::nullopt;
    return scalar(name == "min" ? *std::min_element(a.begin(), a.end()) : *std::max_element(a.begin(), a.end()));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> series_expression(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '}') return std::pair(text.substr(0, i), text.substr(i + 1));
    if (c == '"' || c == '\'') {
      std::string_view cursor = text.substr(i);
      if (!format::quoted(cursor)) return std::nullopt;
      // quoted has moved cursor past the closing quote, so the length left gives the index to
      // resume at; a "}" inside the literal is thereby skipped.
      i = text.size() - cursor.size();
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

std::optional<Json> evaluate(std::string_view expression, const Json& args, binding::Resolver& resolver) {
  if (expression.size() > MAX_EXPRESSION || !resolver.charge(expression.size())) return std::nullopt;
  Parser parser(expression, args, resolver);
  std::optional<Json> value = parser.expr(0, 0, true);
  if (!value) return std::nullopt;
  // expr stops at the first thing it cannot use, so "1 2" gives 1 with "2" left over and fails
  // here.
  std::string_view rest = parser.rest();
  binding::skip_space(rest);
  if (!rest.empty()) return std::nullopt;
  return value;
}

bool Parser::eat(char c) {
  binding::skip_space(input_);
  if (input_.empty() || input_.front() != c) return false;
  input_.remove_prefix(1);
  return true;
}

std::optional<Json> Parser::variable(std::string_view token) {
  // Lookup order decides shadowing: the series variable hides an argument of the same name, and an
  // argument named "e" hides the constant.
  if (local_ && local_->name == token) return scalar(local_->value);
  if (const Json* v = args_.find(token)) {
    if (v->is_array() || v->is_object()) return std::nullopt;
    if (v->is_string() && !resolver_.charge(v->if_string()->size())) return std::nullopt;
    return *v;
  }
  if (token == "pi") return Json(3.141592653589793);
  if (token == "e") return Json(2.718281828459045);
  if (token == "true") return Json(true);
  if (token == "false") return Json(false);
  if (!digit(token.front()) && token.front() != '.') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return scalar(d);
}

std::optional<Json> Parser::operand(std::size_t depth, bool live) {
  binding::skip_space(input_);
  if (input_.empty()) return std::nullopt;
  char c = input_.front();
  if (c == '(') {
    input_.remove_prefix(1);
    std::optional<Json> inner = expr(0, depth + 1, live);
    if (!inner || !eat(')')) return std::nullopt;
    return inner;
  }
  if (c == '!') {
    input_.remove_prefix(1);
    std::optional<Json> inner = expr(7, depth + 1, live);
    if (!inner) return std::nullopt;
    return Json(!binding::truth(*inner));
  }
  if (c == '-' || c == '+') {
    input_.remove_prefix(1);
    // Level 7 lets only ^ join the operand: -2 ^ 2 is -(2 ^ 2) = -4, but -2 * 3 negates first.
    std::optional<Json> inner = expr(7, depth + 1, live);
    if (!inner) return std::nullopt;
    // An operand that is not live may be a null placeholder, which has no number; converting it
    // would fail the whole expression.
    if (!live) return Json();
    std::optional<double> n = operand_number(*inner);
    if (!n) return std::nullopt;
    return scalar(c == '-' ? -*n : *n);
  }
  if (c == '"' || c == '\'') {
    std::optional<std::string> literal = format::quoted(input_);
    if (!literal) return std::nullopt;
    return Json(std::move(*literal));
  }
  std::size_t n = token_length(input_);
  if (n == 0) return std::nullopt;
  std::string_view token = input_.substr(0, n);
  input_.remove_prefix(n);
  if (eat('(')) {
    std::vector<double> numbers;
    if (!eat(')')) {
      while (true) {
        std::optional<Json> a = expr(0, depth + 1, live);
        if (!a) return std::nullopt;
        if (live) {
          std::optional<double> v = operand_number(*a);
          if (!v) return std::nullopt;
          numbers.push_back(*v);
        }
        if (eat(',')) continue;
        if (eat(')')) break;
        return std::nullopt;
      }
    }
    // Names are looked up only when live, so false && nope(1) is false rather than a failure.
    if (!live) return Json();
    return math(token, numbers);
  }
  if (!live) return Json();
  return variable(token);
}

// Takes in operators of min_level or higher and leaves weaker ones to the caller. In 2 + 3 * 4 the
// right side of + is read with minimum 6, takes 3 * 4 = 12, and the result is 14. A chain such as
// a + b + c loops at one depth, while nesting goes deeper.
std::optional<Json> Parser::expr(int min_level, std::size_t depth, bool live) {
  if (depth > binding::MAX_DEPTH || !resolver_.charge(STEP_COST)) return std::nullopt;
  std::optional<Json> left = operand(depth, live);
  if (!left) return std::nullopt;
  while (true) {
    binding::skip_space(input_);
    std::optional<Op> op = peek_operator(input_);
    if (!op || op->level < min_level) break;
    input_.remove_prefix(op->text.size());
    bool right_live = live;
    if (op->text == "&&") right_live = live && binding::truth(*left);
    if (op->text == "||") right_live = live && !binding::truth(*left);
    // Only ^ passes its own level on, so 2 ^ 3 ^ 2 is 2 ^ 9 = 512; the others pass one more and
    // group from the left: 10 - 4 - 3 = 3.
    std::optional<Json> right = expr(op->text == "^" ? op->level : op->level + 1, depth + 1, right_live);
    if (!right) return std::nullopt;
    if (!live) continue;
    std::string_view o = op->text;
    if (o == "||") {
      left = Json(binding::truth(*left) || binding::truth(*right));
    } else if (o == "&&") {
      left = Json(binding::truth(*left) && binding::truth(*right));
    } else if (o == "==" || o == "!=") {
      std::optional<double> a = operand_number(*left);
      std::optional<double> b = operand_number(*right);
      // Numbers are compared unless both sides are strings: "1" == 1 is true, "1" == "1.0" is
      // false.
      bool equal = a && b && !(left->is_string() && right->is_string()) ? *a == *b : *left == *right;
      left = Json(o == "==" ? equal : !equal);
    } else if (o == "+" && (left->is_string() || right->is_string())) {
      std::string a = binding::text(*left);
      std::string b = binding::text(*right);
      // Charged before joining, so repeated concatenation cannot outgrow the budget. One string
      // side is enough to join: "1" + 2 is "12", whereas "3" * 2 is 6.
      if (!resolver_.charge(a.size()) || !resolver_.charge(b.size())) return std::nullopt;
      left = Json(a + b);
    } else {
      std::optional<double> a = operand_number(*left);
      std::optional<double> b = operand_number(*right);
      if (!a || !b) return std::nullopt;
      if (o == "<") {
        left = Json(*a < *b);
      } else if (o == ">") {
        left = Json(*a > *b);
      } else if (o == "<=") {
        left = Json(*a <= *b);
      } else if (o == ">=") {
        left = Json(*a >= *b);
      } else {
        double r = o == "+" ? *a + *b : o == "-" ? *a - *b : o == "*" ? *a * *b : o == "/" ? *a / *b
                 : o == "%" ? std::fmod(*a, *b) : std::pow(*a, *b);
        // Division by zero gives infinity or NaN, which scalar turns into a failure. % keeps the
        // sign of the left side: -7 % 3 is -1.
        left = scalar(r);
        if (!left) return std::nullopt;
      }
    }
  }
  // Only the lowest minimum accepts a ?, so a || b ? c : d tests a || b as a whole. Both branches
  // are parsed to move the cursor past them, but at most one is live.
  if (min_level == 0 && eat('?')) {
    bool condition = binding::truth(*left);
    std::optional<Json> first = expr(0, depth + 1, live && condition);
    if (!first || !eat(':')) return std::nullopt;
    std::optional<Json> second = expr(0, depth + 1, live && !condition);
    if (!second) return std::nullopt;
    return condition ? first : second;
  }
  return left;
}

}  // namespace kelvo_a2ui::calc
