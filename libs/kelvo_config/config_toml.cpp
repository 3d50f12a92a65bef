// Reading and writing the whole config.toml text.
#include <algorithm>
#include <sstream>

#include "kelvo_base/text.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/detail/credential_keys.hpp"
#include "kelvo_config/detail/toml_read.hpp"
#include "kelvo_config/toml_parse.hpp"
#include "kelvo_config/toml_text.hpp"

namespace kelvo_config {
namespace {

std::string parse_error_message(const std::string& detail, const std::string& key_path, std::uint32_t line,
                                std::uint32_t column) {
  std::string out = "TOML parse error";
  if (line > 0) {
    out += " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  out += ": ";
  if (!key_path.empty()) {
    out += "key `" + key_path + "`: ";
  }
  return out + detail;
}

template <class V>
std::string streamed(const V& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

ConfigParseError::ConfigParseError(std::string detail, std::string key_path, std::uint32_t line,
                                   std::uint32_t column, const std::string& file)
    : kelvo_base::Error((file.empty() ? std::string() : file + ": ") +
                        parse_error_message(detail, key_path, line, column)),
      detail_(std::make_shared<const std::string>(std::move(detail))),
      key_path_(std::make_shared<const std::string>(std::move(key_path))),
      line_(line),
      column_(column) {}

namespace detail {

void KeyPath::push_key(std::string_view key) { segments_.push_back(toml_key(key)); }
void KeyPath::push_index(std::size_t index) { segments_.push_back("[" + std::to_string(index) + "]"); }

std::string KeyPath::text() const {
  std::string out;
  for (const std::string& segment : segments_) {
    if (!out.empty() && segment.front() != '[') out.push_back('.');
    out += segment;
  }
  return out;
}

void fail_at(const toml::source_region& where, const KeyPath& path, std::string detail) {
  throw ConfigParseError(std::move(detail), path.text(), where.begin.line, where.begin.column);
}

namespace {

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + kelvo_base::debug_quote(node.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      std::string text;
      kelvo_base::write_json_double(text, node.as_floating_point()->get());
      return "floating point `" + text + "`";
    }
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date: return "date `" + streamed(*node.as_date()) + "`";
    case toml::node_type::time: return "time `" + streamed(*node.as_time()) + "`";
    case toml::node_type::date_time: return "datetime `" + streamed(*node.as_date_time()) + "`";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "value";
}

}  // namespace

void fail_type(const toml::node& found, const KeyPath& path, std::string_view expected) {
  fail_at(found.source(), path, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::vector<TableEntry> in_document_order(const toml::table& table) {
  std::vector<TableEntry> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const TableEntry& a, const TableEntry& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

kelvo_base::Json to_json_value(const toml::node& node) {
  using kelvo_base::Json;
  switch (node.type()) {
    case toml::node_type::string: return Json(node.as_string()->get());
    case toml::node_type::integer: return Json(node.as_integer()->get());
    case toml::node_type::floating_point: return Json(node.as_floating_point()->get());
    case toml::node_type::boolean: return Json(node.as_boolean()->get());
    case toml::node_type::date: return Json(streamed(*node.as_date()));
    case toml::node_type::time: return Json(streamed(*node.as_time()));
    case toml::node_type::date_time: return Json(streamed(*node.as_date_time()));
    case toml::node_type::array: {
      kelvo_base::JsonArray out;
      for (const toml::node& item : *node.as_array()) out.push_back(to_json_value(item));
      return Json(std::move(out));
    }
    case toml::node_type::table: {
      kelvo_base::JsonObject out;
      for (const auto& [key, value] : in_document_order(*node.as_table())) {
        out.push_back_new(std::string(key->str()), to_json_value(*value));
      }
      return Json(std::move(out));
    }
    case toml::node_type::none: break;
  }
  return Json();
}

const toml::table& expect_table(const toml::node& node, const KeyPath& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) fail_type(node, path, "a table");
  return *table;
}

std::string read_string(const toml::node& node, const KeyPath& path) {
  const toml::value<std::string>* value = node.as_string();
  if (value == nullptr) fail_type(node, path, "a string");
  return value->get();
}

bool read_bool(const toml::node& node, const KeyPath& path) {
  const toml::value<bool>* value = node.as_boolean();
  if (value == nullptr) fail_type(node, path, "a boolean");
  return value->get();
}

std::uint64_t read_unsigned(const toml::node& node, const KeyPath& path, std::uint64_t max, std::string_view name) {
  const toml::value<std::int64_t>* value = node.as_integer();
  if (value == nullptr) fail_type(node, path, name);
  const std::int64_t n = value->get();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    fail_at(node.source(), path,
            "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
  }
  return static_cast<std::uint64_t>(n);
}

ModelRef read_model_ref_key(const toml::key& key, const KeyPath& path) {
  try {
    return ModelRef::parse(key.str());
  } catch (const kelvo_api::model_ref::ModelRefError& e) {
    fail_at(key.source(), path, e.what());
  }
}

void read_table(const toml::node& node, KeyPath& path, void* owner, const TableReader& reader) {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  const toml::table& table = expect_table(node, path);
  std::vector<bool> seen(reader.count, false);
  for (const auto& [key, value] : in_document_order(table)) {
    const std::string_view name = key->str();
    std::size_t index = npos;
    for (std::size_t i = 0; i < reader.count && index == npos; ++i) {
      const FieldReader& f = reader.fields[i];
      if (f.key == name || (!f.alias.empty() && f.alias == name)) index = i;
    }
    PathSegment at(path, name);
    if (index == npos) {
      if (reader.refuses_unknown) {
        std::vector<std::string_view> keys;
        for (std::size_t i = 0; i < reader.count; ++i) keys.push_back(reader.fields[i].key);
        fail_at(key->source(), path, "unknown field `" + std::string(name) + "`, expected " + kelvo_base::one_of(keys));
      }
      continue;
    }
    // Only a second spelling can get here twice: the TOML reader itself
    // refuses a key given twice.
    if (seen[index]) fail_at(key->source(), path, "duplicate field `" + std::string(reader.fields[index].key) + "`");
    seen[index] = true;
    reader.fields[index].read(*value, path, owner);
  }
  for (std::size_t i = 0; i < reader.count; ++i) {
    if (reader.fields[i].required && !seen[i]) {
      fail_at(table.source(), path, "missing field `" + std::string(reader.fields[i].key) + "`");
    }
  }
}

template kelvo_base::JsonObject write_record<Config>(const Config&);

}  // namespace detail

Config parse_config_toml(std::string_view text) {
  toml::table root;
  try {
    root = parse_toml(text);
  } catch (const toml::parse_error& e) {
    throw ConfigParseError(std::string(e.description()), "", e.source().begin.line, e.source().begin.column);
  }
  // Every configuration read names its key variables here, so that no
  // command the model starts gets them.
  credential_env::detail::withhold_named_in(root);
  detail::KeyPath path;
  return detail::read_value<Config>(root, path);
}

std::string write_config_toml(const Config& config) { return emit_toml_document(to_toml_table(config)); }

}  // namespace kelvo_config
