#include "kelvo_a2ui/binding.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "kelvo_a2ui/binding/calc.hpp"
#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_a2ui/model.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::binding {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

namespace {

const Json& arg(const Json& args, std::string_view key) {
  static const Json null_value;
  const Json* v = args.find(key);
  return v ? *v : null_value;
}

bool is_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
  length = c.length;
  return c.valid && kelvo_base::is_whitespace(c.value);
}

bool contains_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    if (is_space_at(text, i, n)) return true;
    i += n;
  }
  return false;
}

// A bound of a check: a Number, or a string that is numeric after trimming.
std::optional<double> bound(const Json& value) {
  if (value.is_number()) return value.as_f64();
  if (value.is_string()) return number(value);
  return std::nullopt;
}

Json passed() { return Json{{"valid", true}}; }
Json failed(std::string message, const char* code) {
  return Json{{"valid", false}, {"message", std::move(message)}, {"code", code}};
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    units += c.value > 0xFFFF ? 2 : 1;
    i += c.length;
  }
  return units;
}

const RE2& email_pattern() {
  // \s in RE2 is ASCII only; the check means Unicode white space.
  static const RE2 pattern(R"(^[^\t-\r\x{85}\pZ@]+@[^\t-\r\x{85}\pZ@]+\.[^\t-\r\x{85}\pZ@]+$)");
  return pattern;
}

bool regex_matches(std::string_view pattern, std::string_view text) {
  if (pattern.size() > 1024) return false;
  RE2::Options options;
  options.set_log_errors(false);
  // Room for a compiled program and a matching cache of 256 KiB each.
  options.set_max_mem(2 * 262'144);
  RE2 re(pattern, options);
  return re.ok() && RE2::PartialMatch(text, re);
}

bool identifier_name(std::string_view name) {
  if (name.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(name[0])) return false;
  for (char c : name) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_literal(std::string_view t) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

}  // namespace

void skip_space(std::string_view& cursor) noexcept { cursor = kelvo_base::trim_start(cursor); }

std::string pointer(std::string_view scope, std::string_view path) {
  if (scope == "/") scope = {};
  if (path == "/") return {};
  if (path.empty()) return std::string(scope);
  if (path.size() >= 2 && path.front() == '/') return std::string(path);
  std::string out(scope);
  out += '/';
  out += path;
  return out;
}

std::string text(const Json& value) {
  if (value.is_null()) return {};
  if (const std::string* s = value.if_string()) return *s;
  std::string out = json_text::compact(value);
  if (value.is_double() && out.size() >= 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out;
}

bool truth(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null: return false;
    case Json::Kind::Bool: return *value.as_bool();
    case Json::Kind::Uint:
    case Json::Kind::Int:
    case Json::Kind::Double: return *value.as_f64() != 0;
    case Json::Kind::String: return !value.if_string()->empty();
    case Json::Kind::Array: return true;
    case Json::Kind::Object: {
      const Json* valid = value.find("valid");
      return valid && valid->is_bool() ? *valid->as_bool() : true;
    }
  }
  return false;
}

std::optional<double> number(const Json& value) {
  double d = 0;
  if (value.is_number()) {
    d = *value.as_f64();
  } else if (const std::string* s = value.if_string()) {
    std::string_view t = kelvo_base::trim(*s);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      if (t.front() == '-') d = -0.0;
      t.remove_prefix(1);
    }
    // Decimal digits with an optional point and exponent; the words inf,
    // infinity and nan are numbers too, but never finite ones.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    double parsed = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow (a negative exponent) reads as zero; overflow is infinite.
      std::size_t e = t.find_first_of("eE");
      if (e == std::string_view::npos || e + 1 >= t.size() || t[e + 1] != '-') return std::nullopt;
      parsed = 0;
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
    d = std::signbit(d) ? -parsed : parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

Json validate(std::string_view check, const Json& args) {
  const Json& value = arg(args, "value");
  if (check == "required") {
    bool empty = value.is_null() || (value.is_string() && value.if_string()->empty()) ||
                 (value.is_array() && value.if_array()->empty());
    return empty ? failed("Required", "required") : passed();
  }
  if (check == "email") {
    return RE2::FullMatch(text(value), email_pattern()) ? passed() : failed("Invalid email address", "email");
  }
  if (check == "regex") {
    const std::string* pattern = arg(args, "pattern").if_string();
    return pattern && regex_matches(*pattern, text(value)) ? passed() : failed("Invalid format", "pattern");
  }
  std::optional<double> min = bound(arg(args, "min"));
  std::optional<double> max = bound(arg(args, "max"));
  if (check == "length") {
    auto length = static_cast<double>(utf16_length(text(value)));
    if (min && length < *min) {
      return failed("At least " + json_text::plain_decimal(*min) + " characters", "tooShort");
    }
    if (max && length > *max) return failed("At most " + json_text::plain_decimal(*max) + " characters", "tooLong");
    return passed();
  }
  std::optional<double> n = number(value);
  if (!n) return failed("Must be a number", "notANumber");
  if (min && *n < *min) return failed("At least " + json_text::plain_decimal(*min), "tooSmall");
  if (max && *n > *max) return failed("At most " + json_text::plain_decimal(*max), "tooLarge");
  return passed();
}

std::optional<CheckFailure> validation(const Json& checks) {
  const JsonArray* list = checks.if_array();
  if (!list) return std::nullopt;
  std::optional<CheckFailure> warning;
  for (const Json& check : *list) {
    const Json& condition = arg(check, "condition");
    bool ok = (condition.is_bool() && *condition.as_bool()) ||
              (condition.is_object() && arg(condition, "valid") == Json(true));
    if (ok) continue;
    const std::string* severity = arg(condition, "severity").if_string();
    if (!severity) severity = arg(check, "severity").if_string();
    bool blocking = !severity || (*severity != "warning" && *severity != "info");
    std::string message;
    if (const std::string* m = arg(check, "message").if_string(); m && !m->empty()) {
      message = *m;
    } else if (const std::string* cm = arg(condition, "message").if_string()) {
      message = *cm;
    } else {
      message = blocking ? "Invalid value" : "Check this value";
    }
    if (blocking) return CheckFailure{std::move(message), true};
    if (!warning) warning = CheckFailure{std::move(message), false};
  }
  return warning;
}

std::optional<Json> Resolver::walk(const Json& value, std::size_t depth, bool resolve, bool condition) {
  if (depth > MAX_DEPTH || !charge(32)) return std::nullopt;
  switch (value.kind()) {
    case Json::Kind::String:
      if (!charge(value.if_string()->size())) return std::nullopt;
      return value;
    case Json::Kind::Array: {
      JsonArray out;
      out.reserve(value.if_array()->size());
      for (const Json& e : *value.if_array()) {
        std::optional<Json> r = walk(e, depth + 1, resolve, false);
        if (!r) return std::nullopt;
        out.push_back(std::move(*r));
      }
      return Json(std::move(out));
    }
    case Json::Kind::Object: {
      const JsonObject& object = *value.if_object();
      if (resolve) {
        if (const Json* path = object.find("@path"); path && path->is_string()) {
          return read(*path->if_string(), depth + 1);
        }
        if (const Json* name = object.find("@call"); name && name->is_string()) {
          std::optional<Json> args = walk(arg(value, "args"), depth + 1, true, false);
          if (!args) return std::nullopt;
          std::optional<Json> result = call(*name->if_string(), *args, depth + 1, condition);
          return result ? std::move(*result) : Json();
        }
      }
      // An action keeps its bindings until it runs.
      bool component = depth == 0 && object.find("component") && object.find("component")->is_string();
      JsonObject out;
      out.reserve(object.size());
      for (const auto& [key, member] : object) {
        if (!charge(key.size())) return std::nullopt;
        bool keep = component && (key == "action" || key == "onClick" || key == "onSubmit");
        std::optional<Json> r = walk(member, depth + 1, resolve && !keep, key == "condition");
        if (!r) return std::nullopt;
        out.push_back_new(key, std::move(*r));
      }
      return Json(std::move(out));
    }
    default: return value;
  }
}

std::optional<Json> Resolver::read(std::string_view path, std::size_t depth) {
  std::string absolute = pointer(scope_, path);
  const Json* found = model::lookup(data_, absolute);
  static const Json null_value;
  return walk(found ? *found : null_value, depth, false, false);
}

std::optional<Json> Resolver::call(std::string_view name, const Json& args, std::size_t depth, bool condition) {
  if (depth > MAX_DEPTH || !charge(64)) return std::nullopt;
  if (name == "or" || name == "and") {
    const JsonArray* values = arg(args, "values").if_array();
    if (!values) return std::nullopt;
    bool any = name == "or";
    for (const Json& v : *values) {
      if (truth(v) == any) return Json(any);
    }
    return Json(!any);
  }
  if (name == "not") return Json(!truth(arg(args, "value")));
  if (name == "calc") {
    const std::string* expression = arg(args, "expression").if_string();
    if (!expression) return std::nullopt;
    return calc::evaluate(*expression, args, *this);
  }
  if (name == "required" || name == "email" || name == "regex" || name == "length" || name == "numeric") {
    Json record = validate(name, args);
    if (condition) return record;
    return Json(*record.find("valid"));
  }
  if (name == "@index") {
    std::size_t slash = scope_.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view last = scope_.substr(slash + 1);
    if (!last.empty() && last.front() == '+') last.remove_prefix(1);
    std::int64_t index = 0;
    auto r = std::from_chars(last.data(), last.data() + last.size(), index);
    if (last.empty() || r.ec != std::errc() || r.ptr != last.data() + last.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (const Json& o = arg(args, "offset"); o.is_integer()) offset = o.as_i64().value_or(0);
    std::int64_t sum = 0;
    if (__builtin_add_overflow(index, offset, &sum)) return std::nullopt;
    return Json(sum);
  }
  if (name == "series") return series(args, depth);
  if (name == "pluralize") {
    std::optional<double> n = number(arg(args, "value"));
    if (!n) return std::nullopt;
    const char* category = *n == 0 ? "zero" : std::fabs(*n) == 1 ? "one" : "other";
    const std::string* chosen = arg(args, category).if_string();
    if (!chosen) chosen = arg(args, "other").if_string();
    if (!chosen || !charge(chosen->size())) return std::nullopt;
    return Json(*chosen);
  }
  std::optional<std::string> formatted;
  if (name == "formatDate") {
    formatted = format::date(args);
  } else if (name == "formatNumber") {
    formatted = format::number(args, false);
  } else if (name == "formatCurrency") {
    formatted = format::number(args, true);
  } else if (name == "formatString") {
    const std::string* value = arg(args, "value").if_string();
    if (value) formatted = interpolate(*value, depth + 1);
  } else {
    return std::nullopt;
  }
  if (!formatted) return std::nullopt;
  return Json(std::move(*formatted));
}

std::optional<std::string> Resolver::interpolate(std::string_view rest, std::size_t depth) {
  if (!charge(rest.size())) return std::nullopt;
  std::string out;
  while (true) {
    std::size_t open = rest.find("${");
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    if (open > 0 && rest[open - 1] == '\\') {
      out.append(rest.substr(0, open - 1));
      out += "${";
      rest.remove_prefix(open + 2);
      continue;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + 2);
    std::optional<Json> value = expression(rest, depth);
    if (!value) return std::nullopt;
    skip_space(rest);
    if (rest.empty() || rest.front() != '}') return std::nullopt;
    rest.remove_prefix(1);
    std::string piece = text(*value);
    if (!charge(piece.size())) return std::nullopt;
    out += piece;
  }
}

std::optional<Json> Resolver::expression(std::string_view& cursor, std::size_t depth) {
  if (depth > MAX_DEPTH || !charge(64)) return std::nullopt;
  skip_space(cursor);
  if (!cursor.empty() && (cursor.front() == '"' || cursor.front() == '\'')) {
    std::optional<std::string> literal = format::quoted(cursor);
    if (!literal) return std::nullopt;
    return Json(std::move(*literal));
  }
  std::size_t end = cursor.find_first_of("(),}");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view token = kelvo_base::trim_end(cursor.substr(0, end));
  if (token.empty() || contains_space(token)) return std::nullopt;
  cursor.remove_prefix(end);
  if (cursor.front() == '(') {
    cursor.remove_prefix(1);
    skip_space(cursor);
    JsonObject args;
    if (!cursor.empty() && cursor.front() != ')') {
      while (true) {
        std::size_t colon = cursor.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 128) return std::nullopt;
        std::string name(kelvo_base::trim(cursor.substr(0, colon)));
        cursor.remove_prefix(colon + 1);
        std::optional<Json> value = expression(cursor, depth + 1);
        if (!value) return std::nullopt;
        args.insert_or_assign(std::move(name), std::move(*value));
        skip_space(cursor);
        if (cursor.empty() || cursor.front() != ',') break;
        cursor.remove_prefix(1);
        skip_space(cursor);
      }
    }
    skip_space(cursor);
    if (cursor.empty() || cursor.front() != ')') return std::nullopt;
    cursor.remove_prefix(1);
    return call(token, Json(std::move(args)), depth + 1, false);
  }
  if (token == "true") return Json(true);
  if (token == "false") return Json(false);
  if (token == "null") return Json();
  if (token == "@index") return call("@index", Json::object(), depth, false);
  if (json_number_literal(token)) {
    try {
      return kelvo_base::parse_json(token);
    } catch (const kelvo_base::JsonError&) {
      return std::nullopt;
    }
  }
  return read(token, depth + 1);
}

std::optional<Json> Resolver::series(const Json& args, std::size_t depth) {
  std::optional<double> count = number(arg(args, "count"));
  if (!count || *count != std::floor(*count) || *count < 0 || *count > 1000) return std::nullopt;
  std::string_view variable = "i";
  if (const std::string* v = arg(args, "variable").if_string()) {
    if (!identifier_name(*v)) return std::nullopt;
    variable = *v;
  }
  double start = number(arg(args, "start")).value_or(1);
  const Json* item = args.find("item");
  if (!item) return std::nullopt;
  JsonArray out;
  auto n = static_cast<std::size_t>(*count);
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<Json> filled = fill(*item, args, Variable{variable, start + static_cast<double>(k)}, depth + 1);
    if (!filled) return std::nullopt;
    out.push_back(std::move(*filled));
  }
  return Json(std::move(out));
}

std::optional<Json> Resolver::fill(const Json& item, const Json& args, Variable variable, std::size_t depth) {
  if (depth > MAX_DEPTH || !charge(32)) return std::nullopt;
  if (const JsonArray* a = item.if_array()) {
    JsonArray out;
    out.reserve(a->size());
    for (const Json& e : *a) {
      std::optional<Json> r = fill(e, args, variable, depth + 1);
      if (!r) return std::nullopt;
      out.push_back(std::move(*r));
    }
    return Json(std::move(out));
  }
  if (const JsonObject* o = item.if_object()) {
    JsonObject out;
    out.reserve(o->size());
    for (const auto& [key, member] : *o) {
      if (!charge(key.size())) return std::nullopt;
      std::optional<Json> r = fill(member, args, variable, depth + 1);
      if (!r) return std::nullopt;
      out.push_back_new(key, std::move(*r));
    }
    return Json(std::move(out));
  }
  const std::string* s = item.if_string();
  if (!s) return item;
  if (!charge(s->size())) return std::nullopt;
  std::string_view rest = *s;
  std::string out;
  std::optional<Json> only;
  int pieces = 0;
  while (true) {
    std::size_t open = rest.find("${");
    if (open == std::string_view::npos) break;
    auto split = calc::series_expression(rest.substr(open + 2));
    if (!split) return std::nullopt;
    auto [expression, after] = *split;
    if (expression.size() > calc::MAX_EXPRESSION || !charge(expression.size())) return std::nullopt;
    calc::Parser parser(expression, args, *this, variable);
    std::optional<Json> value = parser.expr(0, 0, true);
    if (!value) return std::nullopt;
    std::string_view left = parser.rest();
    skip_space(left);
    if (!left.empty()) return std::nullopt;
    bool alone = open == 0 && after.empty() && pieces == 0;
    out.append(rest.substr(0, open));
    out += text(*value);
    if (alone) only = std::move(*value);
    ++pieces;
    rest = after;
  }
  if (only && pieces == 1) return std::move(*only);
  out += rest;
  return Json(std::move(out));
}

}  // namespace kelvo_a2ui::binding
