/*
 * Turns YAML text into JSON in two steps: yaml-cpp parses the text into a node tree, then a
 * recursive walk checks that tree and, when asked, builds the JSON from it. The walk keeps one
 * running node count for the whole document and refuses duplicate or non-scalar keys. Plain
 * scalars are typed by a fixed series of tests, quoted ones pass through as text. load_checked
 * runs the same checks but hands back the yaml-cpp tree.
 */
#include "kelvo_skills/yaml.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "kelvo_base/error.hpp"
#include "kelvo_skills/detail/yaml_tree.hpp"

namespace kelvo_skills::yaml {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_digits(std::string_view s, bool hex = false, bool octal = false) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = octal ? (c >= '0' && c <= '7')
                    : (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// Locale-independent, unlike strtod; nothing when out of range.
std::optional<double> parse_double(std::string_view s) {
  // from_chars takes a minus sign but no plus sign. It also reads words such as inf and nan, so
  // callers check the syntax of the text first.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<kelvo_base::Json> parse_integer(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!is_digits(digits)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return kelvo_base::Json(magnitude);
    // The negative range reaches one further than the positive one. For -9223372036854775808 the
    // magnitude is 2^63, and the unsigned subtraction from 0 gives the bit pattern of INT64_MIN
    // without signed overflow.
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return kelvo_base::Json(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  // Beyond 64 bits: keep the magnitude as a float.
  if (auto d = parse_double(s)) return kelvo_base::Json(*d);
  return kelvo_base::Json(std::string(s));
}

// 0x1F gives 31 and 0o17 gives 15. A value beyond 64 bits returns nothing and stays text in
// resolve_plain, since is_core_float refuses the prefix.
std::optional<kelvo_base::Json> parse_radix(std::string_view s) {
  int base = 0;
  if (s.starts_with("0x") && is_digits(s.substr(2), true)) base = 16;
  if (s.starts_with("0o") && is_digits(s.substr(2), false, true)) base = 8;
  if (base == 0) return std::nullopt;
  std::uint64_t v = 0;
  auto digits = s.substr(2);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return kelvo_base::Json(v);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // A digit is needed on at least one side of the point: 1. and .5 pass, a lone point does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The order matters: is_core_float also matches plain digits, so integers are tried first to keep
// their exact value. Text that fits no test stays a string, as does a float such as 1e999 that a
// double cannot hold.
kelvo_base::Json resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto v = parse_integer(s)) return *v;
  if (auto v = parse_radix(s)) return *v;
  if (is_core_float(s)) {
    if (auto d = parse_double(s)) return *d;
  }
  return s;
}

// Keys are compared as written, without typing, so 1 and "1" are the same key. A null key becomes
// empty text and clashes with an empty quoted key.
std::string key_text(const YAML::Node& key) {
  if (key.IsNull()) return "";
  if (!key.IsScalar()) throw kelvo_base::Error("mapping keys must be scalars");
  return key.Scalar();
}

// The state of one pass: nodes runs on across all branches, so each document needs a new Walk. The
// limits are held by reference and must outlive it.
struct Walk {
  const Limits& limits;
  std::size_t nodes = 0;

  void count(std::size_t depth) { kelvo_config::count_yaml_node(nodes, depth, limits); }

  // With `build` false only the checks run.
  template <bool build>
  kelvo_base::Json visit(const YAML::Node& node, std::size_t depth) {
    count(depth);
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        if constexpr (build) return detail::scalar_to_json(node);
        return {};
      case YAML::NodeType::Sequence: {
        kelvo_base::JsonArray items;
        for (const auto& item : node) {
          auto v = visit<build>(item, depth + 1);
          if constexpr (build) items.push_back(std::move(v));
        }
        if constexpr (build) return kelvo_base::Json(std::move(items));
        return {};
      }
      case YAML::NodeType::Map: {
        kelvo_base::JsonObject members;
        std::unordered_set<std::string> seen;
        for (const auto& pair : node) {
          // The key is counted here, its value by visit. With the root at depth 1, {a: [1, 2]}
          // makes five counts: map, key, sequence and two items, the items at depth 3.
          count(depth + 1);
          std::string key = key_text(pair.first);
          if (!seen.insert(key).second) throw kelvo_base::Error("duplicate key `" + key + "`");
          auto v = visit<build>(pair.second, depth + 1);
          if constexpr (build) members.push_back_new(std::move(key), std::move(v));
        }
        if constexpr (build) return kelvo_base::Json(std::move(members));
        return {};
      }
      // Null nodes land here, which is how an empty document becomes null.
      default:
        return {};
    }
  }
};

YAML::Node parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw kelvo_base::Error(e.what());
  }
}

}  // namespace

namespace detail {

// yaml-cpp tags quoted and block scalars with !, so "42" and !!str 42 stay text while a bare 42
// becomes a number.
bool is_plain(const YAML::Node& scalar) { return scalar.Tag() != "!" && scalar.Tag() != kStrTag; }

kelvo_base::Json scalar_to_json(const YAML::Node& scalar) {
  if (scalar.IsNull()) return nullptr;
  if (!is_plain(scalar)) return scalar.Scalar();
  return resolve_plain(scalar.Scalar());
}

YAML::Node load_checked(std::string_view text, const Limits& limits) {
  YAML::Node root = parse(text);
  Walk walk{limits};
  try {
    walk.visit<false>(root, 1);
  } catch (const YAML::Exception& e) {
    throw kelvo_base::Error(e.what());
  }
  return root;
}

}  // namespace detail

kelvo_base::Json to_json(std::string_view text, const Limits& limits) {
  YAML::Node root = parse(text);
  Walk walk{limits};
  try {
    return walk.visit<true>(root, 1);
  } catch (const YAML::Exception& e) {
    throw kelvo_base::Error(e.what());
  }
}

}  // namespace kelvo_skills::yaml
