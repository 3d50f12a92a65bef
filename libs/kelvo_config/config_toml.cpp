// Reading and writing the whole config.toml text.
#include <algorithm>
#include <vector>
#include <sstream>

#include "kelvo_base/text.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/detail/credential_keys.hpp"
#include "kelvo_config/detail/unknown_keys.hpp"
#include "kelvo_config/nearest.hpp"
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

// The base class is initialised before the members, so the message is built from both strings
// before they are moved away. Holding them through shared pointers lets a copy of the exception
// share the text instead of allocating it again.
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
// The index is stored with its brackets, since text() tells an index from a key by the leading
// "[".
void KeyPath::push_index(std::size_t index) { segments_.push_back("[" + std::to_string(index) + "]"); }

// A dot goes before a key but not before an index: the segments agent_nodes, [1], id give
// "agent_nodes[1].id". The call to front() relies on no segment being empty.
std::string KeyPath::text() const {
  std::string out;
  for (const std::string& segment : segments_) {
    if (!out.empty() && segment.front() != '[') out.push_back('.');
    out += segment;
  }
  return out;
}

// Throws on every call. The readers below count on that: they use the pointer they have just
// tested without a second check or an else branch.
void fail_at(const toml::source_region& where, const KeyPath& path, std::string detail) {
  throw ConfigParseError(std::move(detail), path.text(), where.begin.line, where.begin.column);
}

namespace {

// Scalars are shown with their value, while arrays and tables are named by kind alone, which keeps
// the message on one line and short.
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

// The position is that of the value, not of its key; unknown and duplicate keys are reported at
// the key instead.
void fail_type(const toml::node& found, const KeyPath& path, std::string_view expected) {
  fail_at(found.source(), path, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// A toml::table iterates in key order, so the file's order has to be recovered from the source
// positions of the keys. The entries point into the table and are valid only as long as it lives.
// Keys with equal positions keep their key order because the sort is stable.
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

// JSON has no date or time type, so those values become strings. Tables are walked in file order,
// which the resulting object keeps, and nested values are converted by recursion.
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

// No conversion takes place: an integer or boolean where text is expected is a type error.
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

// `name` is the expected type as the user sees it, in the type error and the range error alike.
std::uint64_t read_unsigned(const toml::node& node, const KeyPath& path, std::uint64_t max, std::string_view name) {
  const toml::value<std::int64_t>* value = node.as_integer();
  if (value == nullptr) fail_type(node, path, name);
  const std::int64_t n = value->get();
  // The sign is tested before the cast, so -1 is refused and cannot wrap to a huge value. With a
  // max of 4294967295, the integer 4294967296 is refused too.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    fail_at(node.source(), path,
            "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name));
  }
  return static_cast<std::uint64_t>(n);
}

// The reference is the key itself, so a malformed one is reported at the key's position.
// Rethrowing through fail_at adds the path and line that ModelRefError lacks here.
ModelRef read_model_ref_key(const toml::key& key, const KeyPath& path) {
  try {
    return ModelRef::parse(key.str());
  } catch (const kelvo_api::model_ref::ModelRefError& e) {
    fail_at(key.source(), path, e.what());
  }
}

// Fills one record through a type-erased list of field readers; `owner` must point to the record
// type those readers were made for. Fields are set as they are met in the file, so an exception
// can leave the record partly filled. The first faulty key in file order is the one reported, and
// missing fields are looked for only after all keys present have been read.
void read_table(const toml::node& node, KeyPath& path, void* owner, const TableReader& reader) {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  const toml::table& table = expect_table(node, path);
  std::vector<bool> seen(reader.count, false);
  for (const auto& [key, value] : in_document_order(table)) {
    const std::string_view name = key->str();
    std::size_t index = npos;
    for (std::size_t i = 0; i < reader.count && index == npos; ++i) {
      const FieldReader& f = reader.fields[i];
      // A key and its alias lead to the same index, which is how giving both is caught below as a
      // duplicate.
      if (f.key == name || (!f.alias.empty() && f.alias == name)) index = i;
    }
    // Extends the path before the checks, so that their errors name this key and not just its
    // table.
    PathSegment at(path, name);
    if (index == npos) {
      if (reader.refuses_unknown) {
        std::vector<std::string_view> keys;
        // Only the main spellings are offered; aliases are accepted but not listed.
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
  // A missing field has no position of its own, so the error points at the table. A required field
  // given by its alias counts as seen.
  for (std::size_t i = 0; i < reader.count; ++i) {
    if (reader.fields[i].required && !seen[i]) {
      fail_at(table.source(), path, "missing field `" + std::string(reader.fields[i].key) + "`");
    }
  }
}

// The one instantiation behind the extern template declaration in config.hpp; without it, users of
// that declaration would fail to link.
template kelvo_base::JsonObject write_record<Config>(const Config&);

}  // namespace detail

namespace {

// `[provider.local]` for `[providers.local]` makes the root key `provider`
// a table: the type error alone does not say where the table belongs.
void refuse_provider_table(const toml::table& root) {
  const toml::node* provider = root.get("provider");
  if (provider == nullptr || !provider->is_table()) return;
  std::string example = "<id>";
  const toml::table& table = *provider->as_table();
  // The first key in the file fills the hint: `[provider.local]` suggests [providers.local], and
  // an empty table suggests [providers.<id>].
  if (!table.empty()) example = std::string(detail::in_document_order(table).front().first->str());
  throw ConfigParseError("invalid type: table, expected a string (a provider's table is [providers." + example +
                             "], with an s; provider = \"...\" names the default provider)",
                         "provider", provider->source().begin.line, provider->source().begin.column);
}

// A provider's base_url is used as the start of every request: without a
// scheme each request failed, only after its retries, with a parser's word.
void refuse_base_url_without_scheme(const toml::table& root) {
  // Walks the parsed TOML and not the finished Config, because the nodes carry the line and column
  // that the error needs.
  const toml::table* providers = root.get_as<toml::table>("providers");
  if (providers == nullptr) return;
  for (const auto& [id, value] : detail::in_document_order(*providers)) {
    const toml::table* table = value->as_table();
    const toml::node* base_url = table != nullptr ? table->get("base_url") : nullptr;
    const toml::value<std::string>* text = base_url != nullptr ? base_url->as_string() : nullptr;
    if (text == nullptr) continue;
    const std::string url(kelvo_base::trim(text->get()));
    const std::string lower = kelvo_base::to_ascii_lower(url);
    if (url.empty() || lower.starts_with("http://") || lower.starts_with("https://")) continue;
    std::string detail = "base_url " + kelvo_base::debug_quote(url) + " needs a scheme: ";
    detail += url.find("://") == std::string::npos ? "write \"http://" + url + "\" (or https://)"
                                                   : std::string("only http:// and https:// are served");
    throw ConfigParseError(std::move(detail), "providers." + toml_key(id->str()) + ".base_url",
                           base_url->source().begin.line, base_url->source().begin.column);
  }
}

// Syntax errors come first, then the provider hint, the typed read and the URL check. Unknown root
// keys are collected last, so a refused text adds nothing to `unknown`; a null pointer skips that
// step.
Config parse_root(std::string_view text, std::vector<detail::UnknownConfigKey>* unknown) {
  toml::table root;
  try {
    root = parse_toml(text);
  } catch (const toml::parse_error& e) {
    throw ConfigParseError(std::string(e.description()), "", e.source().begin.line, e.source().begin.column);
  }
  // Has to come before the typed read, which would stop at the same table with the plain type
  // error.
  refuse_provider_table(root);
  // Every configuration read names its key variables here, so that no
  // command the model starts gets them.
  credential_env::detail::withhold_named_in(root);
  detail::KeyPath path;
  Config config = detail::read_value<Config>(root, path);
  refuse_base_url_without_scheme(root);
  if (unknown != nullptr) {
    std::vector<std::string_view> known;
    for (const detail::FieldReader& field : detail::field_readers<Config>) known.push_back(field.key);
    // Looks at root keys only; unknown keys inside sections are not noted here.
    for (const auto& [key, value] : detail::in_document_order(root)) {
      const std::string_view name = key->str();
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      unknown->push_back({std::string(name), key->source().begin.line, nearest_word(name, known)});
    }
  }
  return config;
}

}  // namespace

Config parse_config_toml(std::string_view text) { return parse_root(text, nullptr); }

Config detail::parse_config_toml_noting(std::string_view text, std::vector<UnknownConfigKey>& unknown) {
  return parse_root(text, &unknown);
}

std::string write_config_toml(const Config& config) { return emit_toml_document(to_toml_table(config)); }

// The "did you mean" hints share this file with the reader that gives them.

namespace {

// Optimal string alignment distance.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. Row and
  // column 0 are the cost of building a prefix from nothing, one edit per byte.
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two substitutions: "modle" is at distance
      // 1 from "model".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string_view>& candidates) {
  // Long keys are compared whole; a line-length word is no slip of a key.
  if (word.empty() || word.size() > 64) return std::nullopt;
  // Short words tolerate fewer edits, as nearly any short key would otherwise match: 1 up to four
  // bytes, 2 up to eight, 3 beyond. "provder" has seven bytes, may differ by 2, and finds
  // "provider" at distance 1.
  const std::size_t allowed = word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
  std::optional<std::string> best;
  // Starting one above the limit lets the strict comparison below accept a distance equal to the
  // limit. On a tie the earlier candidate stays.
  std::size_t best_distance = allowed + 1;
  for (std::string_view candidate : candidates) {
    // The word itself is no correction of itself. The length cap on both sides keeps the distance
    // table within 65 by 65 cells.
    if (candidate == word || candidate.size() > 64) continue;
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best_distance = distance;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace kelvo_config
