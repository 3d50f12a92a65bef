#include "kelvo_config/toml_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_config {
namespace {

using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

// Arrays longer than this on one line are written one element per line.
constexpr std::size_t kInlineArrayWidth = 80;

void append_string(std::string& out, std::string_view text) {
  if (!kelvo_base::is_valid_utf8(text)) {
    throw kelvo_base::Error("cannot write " + kelvo_base::debug_quote(text) +
                            " to TOML: the text is not valid UTF-8");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool has_values(const JsonObject& table) {
  for (const auto& [k, v] : table) {
    if (!v.is_null()) return true;
  }
  return false;
}

// Whether the value is written as an array of tables: every element that is
// not null is an object, and there is at least one.
bool is_table_array(const Json& value) {
  const JsonArray* items = value.if_array();
  if (items == nullptr) return false;
  bool any = false;
  for (const Json& item : *items) {
    if (item.is_null()) continue;
    if (!item.is_object()) return false;
    any = true;
  }
  return any;
}

bool is_table_like(const Json& value) { return value.is_object() || is_table_array(value); }

void append_inline(std::string& out, const Json& value);

void append_inline_array(std::string& out, const JsonArray& items) {
  std::vector<std::string> parts;
  std::size_t width = 2;
  for (const Json& item : items) {
    if (item.is_null()) continue;
    std::string part;
    append_inline(part, item);
    width += part.size() + 2;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) {
    out += "[]";
    return;
  }
  if (width <= kInlineArrayWidth) {
    out.push_back('[');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ", ";
      out += parts[i];
    }
    out.push_back(']');
    return;
  }
  out += "[\n";
  for (const std::string& part : parts) {
    out += "    ";
    out += part;
    out += ",\n";
  }
  out.push_back(']');
}

void append_inline(std::string& out, const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      break;  // callers leave nulls out before they get here
    case Json::Kind::Bool:
      out += value.get_bool() ? "true" : "false";
      break;
    case Json::Kind::Uint: {
      const std::uint64_t u = value.get_uint();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw kelvo_base::Error("cannot write integer " + std::to_string(u) +
                                " to TOML: integers are limited to 64-bit signed values");
      }
      out += std::to_string(u);
      break;
    }
    case Json::Kind::Int:
      out += std::to_string(value.get_int());
      break;
    case Json::Kind::Double: {
      const double d = value.get_double();
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        kelvo_base::write_json_double(out, d);
      }
      break;
    }
    case Json::Kind::String:
      append_string(out, value.get_string());
      break;
    case Json::Kind::Array:
      append_inline_array(out, value.get_array());
      break;
    case Json::Kind::Object: {
      const JsonObject& table = value.get_object();
      if (!has_values(table)) {
        out += "{}";
        break;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [k, v] : table) {
        if (v.is_null()) continue;
        if (!first) out += ", ";
        first = false;
        out += toml_key(k);
        out += " = ";
        append_inline(out, v);
      }
      out += " }";
      break;
    }
  }
}

class Emitter {
 public:
  std::string finish() { return std::move(out_); }

  // `path` is the header text of the table ("" for the root).
  void table(const std::string& path, const JsonObject& body, bool array_element) {
    bool plain = false;
    for (const auto& [k, v] : body) {
      if (!v.is_null() && !is_table_like(v)) plain = true;
    }
    if (array_element) {
      header("[[" + path + "]]");
    } else if (!path.empty() && (plain || !has_values(body))) {
      header("[" + path + "]");
    }
    for (const auto& [k, v] : body) {
      if (v.is_null() || is_table_like(v)) continue;
      out_ += toml_key(k);
      out_ += " = ";
      append_inline(out_, v);
      out_.push_back('\n');
    }
    for (const auto& [k, v] : body) {
      if (v.is_null() || !is_table_like(v)) continue;
      const std::string child = path.empty() ? toml_key(k) : path + "." + toml_key(k);
      if (const JsonObject* sub = v.if_object()) {
        table(child, *sub, false);
      } else {
        for (const Json& item : v.get_array()) {
          if (const JsonObject* element = item.if_object()) table(child, *element, true);
        }
      }
    }
  }

 private:
  void header(const std::string& text) {
    if (!out_.empty()) out_.push_back('\n');
    out_ += text;
    out_.push_back('\n');
  }

  std::string out_;
};

}  // namespace

std::optional<TomlNestingFault> find_deep_toml_nesting(std::string_view text) {
  // Depth in tables of each open inline table or array; below them, the
  // current header's. A value holds at most one '.' (a float or a time), so
  // counting every '.' outside strings and comments between separators
  // over-counts by one at most.
  std::vector<std::size_t> open;
  std::size_t header_depth = 0;
  std::size_t run_dots = 0;
  std::size_t key_dots = 0;  // of the key an inline table or array is the value of
  bool in_header = false;
  bool line_start = true;
  std::uint32_t line = 1;
  std::size_t line_begin = 0;
  const auto base = [&] { return open.empty() ? header_depth : open.back(); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_begin = i + 1;
      run_dots = 0;
      key_dots = 0;
      line_start = true;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      std::size_t j = i + close.size();
      while (j < text.size()) {
        if (c == '"' && text[j] == '\\' && j + 1 < text.size() && text[j + 1] != '\n') {
          j += 2;
          continue;
        }
        if (text.compare(j, close.size(), close) == 0) break;
        if (text[j] == '\n') {
          if (!multi) break;
          ++line;
          line_begin = j + 1;
        }
        ++j;
      }
      // An unclosed one-line string ends at its line; the reader reports it.
      i = j < text.size() && text[j] == '\n' ? j - 1 : std::min(j + close.size(), text.size()) - 1;
      line_start = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool at_line_start = line_start;
    line_start = false;
    if (c == '.') {
      ++run_dots;
    } else if (c == '[' && open.empty() && (at_line_start || in_header)) {
      in_header = true;
      header_depth = 0;
      run_dots = 0;
    } else if (c == ']' && in_header) {
      if (text.substr(i, 2) == "]]") ++i;
      in_header = false;
      header_depth = run_dots + 1;
      run_dots = 0;
    } else if (c == '[' || c == '{') {
      open.push_back(base() + key_dots + 1);
      run_dots = 0;
      key_dots = 0;
    } else if (c == ']' || c == '}' || c == ',') {
      if (c != ',' && !open.empty()) open.pop_back();
      run_dots = 0;
      key_dots = 0;
    } else if (c == '=') {
      key_dots = run_dots;
      run_dots = 0;
    }
    if (base() + run_dots > kTomlMaxDepth) {
      return TomlNestingFault{line, static_cast<std::uint32_t>(i - line_begin + 1)};
    }
  }
  return std::nullopt;
}

std::string toml_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out;
  append_string(out, key);
  return out;
}

std::string emit_toml_document(const JsonObject& root) {
  Emitter emitter;
  emitter.table("", root, false);
  return emitter.finish();
}

}  // namespace kelvo_config
