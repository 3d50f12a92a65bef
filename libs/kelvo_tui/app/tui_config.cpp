/*
 * Loads the [tui] settings from the configuration file and writes single settings back. Loading
 * parses the file and picks typed values out of the tree; when parsing fails, a line scan recovers
 * the voice settings. Saving takes the lock, reads the file again and then either changes the
 * parsed tree and writes it out whole, or edits one line of the text when the file does not parse
 * or a non-table value blocks the path. Both ways of saving end in write_tui_config_file, which
 * counts on the lock already being held.
 */
#include "kelvo_tui/app/tui_config.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/toml_parse.hpp"

namespace kelvo_tui::app {
namespace {

namespace fs = std::filesystem;

// ---- reading a parsed document ---------------------------------------------

const toml::table* table_at(const toml::table* parent, std::string_view key) {
  // A null parent is accepted so that lookups can be chained: a missing outer table simply yields
  // a missing inner one.
  if (parent == nullptr) return nullptr;
  const toml::node* node = parent->get(key);
  return node == nullptr ? nullptr : node->as_table();
}

// The stored type must be exactly T, as nothing is converted: asking for a double finds nothing
// when the file holds the integer 5. A null table, a missing key and a wrong type all give the
// same empty result.
template <class T>
std::optional<T> value_at(const toml::table* table, std::string_view key) {
  if (table == nullptr) return std::nullopt;
  const toml::node* node = table->get(key);
  if (node == nullptr) return std::nullopt;
  if (const toml::value<T>* value = node->as<T>()) return value->get();
  return std::nullopt;
}

// A float beyond the 32-bit range becomes an infinity (which the scroll
// settings then treat as unusable) rather than undefined behaviour.
float to_nearest_float(double value) {
  // The range is tested while the value is still a double, before the narrowing cast; 1e39, for
  // example, becomes positive infinity.
  if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::signbit(value) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// Turns the keymap table into lists of key specs by name. A missing or non-table value gives the
// default keymap without warnings, a single string counts as a list of one, and array items that
// are not strings are dropped.
keymap::Keymap::FromConfig keymap_from_config_value(const toml::node* value) {
  const toml::table* table = value == nullptr ? nullptr : value->as_table();
  if (table == nullptr) return {keymap::Keymap::with_defaults(), {}};
  std::map<std::string, std::vector<std::string>> entries;
  for (const auto& [key, node] : *table) {
    // The entry is created before the value's type is looked at, so a key with an unusable value
    // still reaches from_config, with an empty list.
    std::vector<std::string>& specs = entries[std::string(key.str())];
    if (const toml::value<std::string>* text = node.as_string()) {
      specs.push_back(text->get());
    } else if (const toml::array* items = node.as_array()) {
      for (const toml::node& item : *items) {
        if (const toml::value<std::string>* s = item.as_string()) specs.push_back(s->get());
      }
    }
  }
  return keymap::Keymap::from_config(entries);
}

TuiUserConfig read_document(const toml::table& root) {
  TuiUserConfig out;
  const toml::table* tui = table_at(&root, "tui");
  if (tui == nullptr) return out;
  keymap::Keymap::FromConfig keys = keymap_from_config_value(tui->get("keymap"));
  out.keymap = std::move(keys.keymap);
  out.keymap_warnings = std::move(keys.warnings);
  out.spinner = value_at<std::string>(tui, "spinner");
  out.scroll_acceleration = value_at<bool>(table_at(tui, "scroll_acceleration"), "enabled");
  // TOML keeps integers and floats apart, so both types are tried: 2.5 is found here and 3 by the
  // branch below. An infinite or NaN float matches neither and leaves the speed unset.
  if (const std::optional<double> speed = value_at<double>(tui, "scroll_speed"); speed && std::isfinite(*speed)) {
    out.scroll_speed = to_nearest_float(*speed);
  } else if (const std::optional<std::int64_t> whole = value_at<std::int64_t>(tui, "scroll_speed")) {
    out.scroll_speed = static_cast<float>(*whole);
  }
  out.message_folding = value_at<bool>(table_at(tui, "timeline"), "message_folding");

  // This may be null; value_at then returns nothing and every voice field stays unset.
  const toml::table* voice = table_at(tui, "voice");
  out.voice_enabled = value_at<bool>(voice, "enabled");
  if (const std::optional<std::string> mode = value_at<std::string>(voice, "mode")) {
    out.voice_mode = voice_mode_from_config_value(*mode);
  }
  out.voice_record_command = value_at<std::string>(voice, "record_command");
  out.voice_provider = value_at<std::string>(voice, "provider");
  out.voice_model = value_at<std::string>(voice, "model");
  out.voice_language = value_at<std::string>(voice, "language");
  out.voice_mime_type = value_at<std::string>(voice, "mime_type");
  // Negative values are dropped before the cast, which would otherwise turn -1 into an enormous
  // unsigned delay.
  if (const std::optional<std::int64_t> millis = value_at<std::int64_t>(voice, "hold_idle_stop_millis");
      millis && *millis >= 0) {
    out.voice_hold_idle_stop_millis = static_cast<std::uint64_t>(*millis);
  }
  return out;
}

// ---- the line scan of a file that does not parse ---------------------------

bool is_section_header(std::string_view trimmed) {
  // Expects a trimmed line, since the very first and last characters decide. The empty test must
  // come first because front() and back() need at least one character.
  return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

// from_chars takes no leading plus sign, so one is removed first. The whole text has to be
// consumed: "+500" gives 500, while "500ms", "-1" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Collects the raw key and value texts found under [tui.voice], then interprets them by field.
// Lines that make no sense are skipped, so damage elsewhere in the file does not cost the readable
// voice settings.
TuiUserConfig scan_voice_lines(std::string_view text) {
  std::map<std::string, std::string, std::less<>> pairs;
  bool in_voice = false;
  for (std::string_view raw : kelvo_base::split_lines(text)) {
    const std::string_view line = kelvo_base::trim(raw);
    if (is_section_header(line)) {
      // Each header decides anew, so any other section ends the collecting and a repeated
      // [tui.voice] resumes it.
      in_voice = line == "[tui.voice]";
      continue;
    }
    if (!in_voice) continue;
    // The first equals sign splits the line, so a value may contain more of them: record_command =
    // "rec --rate=16000" keeps its full quoted text.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = kelvo_base::trim(line.substr(0, eq));
    // Without the comment test, a line such as # mode = "tap" would be stored under the key "#
    // mode".
    if (key.empty() || key.front() == '#') continue;
    // When a key is repeated, the last line wins.
    pairs.insert_or_assign(std::string(key), std::string(kelvo_base::trim(line.substr(eq + 1))));
  }
  // The returned view points into `pairs`, which stays unchanged from here on and outlives each
  // use.
  const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const auto quoted = [&](std::string_view key) -> std::optional<std::string> {
    const std::optional<std::string_view> v = value(key);
    return v ? fallback_toml_string(*v) : std::nullopt;
  };

  TuiUserConfig out;
  // Just the bare words count; any other text leaves the setting unset, so the consumer's default
  // applies.
  if (const auto v = value("enabled")) {
    if (*v == "true") out.voice_enabled = true;
    if (*v == "false") out.voice_enabled = false;
  }
  if (const auto mode = quoted("mode")) out.voice_mode = voice_mode_from_config_value(*mode);
  out.voice_record_command = quoted("record_command");
  out.voice_provider = quoted("provider");
  out.voice_model = quoted("model");
  out.voice_language = quoted("language");
  out.voice_mime_type = quoted("mime_type");
  if (const auto v = value("hold_idle_stop_millis")) out.voice_hold_idle_stop_millis = parse_plain_u64(*v);
  return out;
}

// ---- saving ----------------------------------------------------------------

[[noreturn]] void fail_empty_path() { throw kelvo_base::Error("config key path must not be empty"); }

// Text for the error message in toml_literal, which calls this for infinite and NaN floats, giving
// for example "Float(NaN)".
std::string value_debug_form(const TuiValue& value) {
  struct Visitor {
    std::string operator()(bool b) const { return std::string("Boolean(") + (b ? "true" : "false") + ")"; }
    std::string operator()(std::int64_t n) const { return "Integer(" + std::to_string(n) + ")"; }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "Float(NaN)";
      if (std::isinf(d)) return d < 0 ? "Float(-inf)" : "Float(inf)";
      std::ostringstream out;
      out << d;
      return "Float(" + out.str() + ")";
    }
    std::string operator()(const std::string& s) const { return "String(" + kelvo_base::debug_quote(s) + ")"; }
  };
  return std::visit(Visitor{}, value);
}

// A TOML literal of the value. Control characters use TOML's own \uXXXX
// escape so that the line stays valid TOML once the rest of the file is
// mended.
std::string toml_literal(const TuiValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const double* d = std::get_if<double>(&value)) {
    // line_edit has to finish before anything is written, so throwing here leaves the file
    // untouched.
    if (!std::isfinite(*d)) throw kelvo_base::Error("unsupported fallback TOML value: " + value_debug_form(value));
    char buffer[400];
    // Fixed form avoids an exponent. A whole number comes out without a decimal point, 10.0 as
    // "10", which TOML reads back as an integer; read_document accepts that for the scroll speed.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::fixed);
    (void)ec;  // the buffer holds every fixed-form double
    return std::string(buffer, end);
  }
  const std::string& text = std::get<std::string>(value);
  std::string out = "\"";
  for (const char c : text) {
    // The unsigned copy matters for the control character test: where char is signed, UTF-8 bytes
    // from 0x80 up would be negative and pass as below 0x20. As it is, they are copied unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Sets one key in the text without parsing it. The path {"voice", "mode"} becomes the header
// [tui.voice] and a line for mode; that line replaces an existing one, joins the end of the
// section, or follows a newly appended header. Lines are written back with a line feed after each,
// the last included.
std::string line_edit(std::string_view old_text, const std::vector<std::string>& key_path, const TuiValue& value) {
  if (key_path.empty()) fail_empty_path();
  std::string section = "tui";
  for (std::size_t i = 0; i + 1 < key_path.size(); ++i) section += "." + key_path[i];
  const std::string header = "[" + section + "]";
  const std::string& last_key = key_path.back();
  const std::string new_line = last_key + " = " + toml_literal(value);

  std::vector<std::string> lines;
  for (std::string_view line : kelvo_base::split_lines(old_text)) lines.emplace_back(line);

  // The line count stands for "header not found" until the loop meets the first match.
  std::size_t header_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kelvo_base::trim(lines[i]) == header) {
      header_at = i;
      break;
    }
  }
  if (header_at < lines.size()) {
    // The section's body runs up to the next header or the end of the text; a key of the same name
    // in another section is therefore never touched.
    std::size_t body_end = header_at + 1;
    while (body_end < lines.size() && !is_section_header(kelvo_base::trim(lines[body_end]))) ++body_end;
    bool replaced = false;
    for (std::size_t i = header_at + 1; i < body_end && !replaced; ++i) {
      const std::string_view line = kelvo_base::trim_start(lines[i]);
      if (line.empty() || line.front() == '#' || line.front() == '[') continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos || kelvo_base::trim(line.substr(0, eq)) != last_key) continue;
      // The whole line is replaced, including its indentation and any comment after the value.
      lines[i] = new_line;
      replaced = true;
    }
    // body_end is the index of the next header or the end, so the new line still falls inside this
    // section.
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(body_end), new_line);
  } else {
    // A blank line sets the new section apart, unless the text is empty or already ends in one.
    if (!lines.empty() && !kelvo_base::trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(new_line);
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

// Walks down one table per call, with `from` as the index of the current key, and creates missing
// tables on the way. At the last key the value is stored, replacing whatever was there.
void insert_nested_toml_value(toml::table& table, const std::vector<std::string>& key_path, std::size_t from,
                              const TuiValue& value) {
  if (key_path.size() <= from) fail_empty_path();
  const std::string& key = key_path[from];
  if (from + 1 == key_path.size()) {
    std::visit([&](const auto& v) { table.insert_or_assign(key, v); }, value);
    return;
  }
  toml::node* child = table.get(key);
  if (child == nullptr) child = &table.insert_or_assign(key, toml::table{}).first->second;
  toml::table* next = child->as_table();
  // save_tui_value tests the path with path_descends_through_tables first, so its calls do not end
  // here.
  if (next == nullptr) throw kelvo_base::Error("[tui." + key + "] config must be a TOML table");
  insert_nested_toml_value(*next, key_path, from + 1, value);
}

// Whether the path can be set in the parsed document without replacing a
// value that is not a table.
bool path_descends_through_tables(const toml::table& root, const std::vector<std::string>& key_path) {
  // A missing table is fine, because the insertion creates it. With voice = 1 under [tui], the
  // path {"voice", "mode"} gives false. The last key itself is not checked, since its value is
  // replaced anyway.
  const toml::node* node = root.get("tui");
  if (node == nullptr) return true;
  const toml::table* table = node->as_table();
  for (std::size_t i = 0; i + 1 < key_path.size(); ++i) {
    if (table == nullptr) return false;
    node = table->get(key_path[i]);
    if (node == nullptr) return true;
    table = node->as_table();
  }
  return table != nullptr;
}

// Nothing means there is no file to read; an empty file gives an empty string instead.
std::optional<std::string> read_existing(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  return kelvo_base::read_file(path);
}

}  // namespace

std::optional<VoiceMode> voice_mode_from_config_value(std::string_view text) {
  const std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed == "tap") return VoiceMode::Tap;
  if (trimmed == "hold") return VoiceMode::Hold;
  return std::nullopt;
}

TuiUserConfig::ScrollSettings TuiUserConfig::scroll_settings() const {
  // The finite test also catches the infinity that to_nearest_float makes of an oversized value.
  // Zero and negative speeds fail the lower bound and give the default too.
  const float speed = scroll_speed && std::isfinite(*scroll_speed) && *scroll_speed >= 0.001f ? *scroll_speed
                                                                                                : kDefaultScrollSpeed;
  return {speed, scroll_acceleration.value_or(true)};
}

std::filesystem::path tui_config_path(const kelvo_config::EnvLookup& env) { return kelvo_config::config_file_path(env); }

TuiUserConfig load_tui_config(const kelvo_config::EnvLookup& env) {
  const fs::path path = tui_config_path(env);
  const std::optional<std::string> text = read_existing(path);
  if (!text) return TuiUserConfig{};
  // Tested before parsing so that such a file is reported as an error instead of reaching the line
  // scan.
  if (!kelvo_base::is_valid_utf8(*text)) {
    throw kelvo_base::Error("failed to read " + kelvo_base::debug_quote(path.native()) +
                            ": stream did not contain valid UTF-8");
  }
  toml::table root;
  try {
    root = kelvo_config::parse_toml(*text, std::string_view(path.native()));
  } catch (const toml::parse_error&) {
    // not TOML: the voice settings are scanned line by line
    return scan_voice_lines(*text);
  }
  return read_document(root);
}

void save_tui_value(const std::vector<std::string>& key_path, const TuiValue& value,
                    const kelvo_config::EnvLookup& env) {
  if (key_path.empty()) fail_empty_path();
  const fs::path path = tui_config_path(env);
  // Held until the function returns, so reading, changing and writing form one step among all
  // holders of this lock. Reading before taking it could lose a setting saved in between.
  kelvo_config::ConfigFileLock lock(path);
  const std::optional<std::string> old_text = read_existing(path);
  // No file is an empty document.
  std::optional<toml::table> root = toml::table{};
  if (old_text) {
    try {
      root = kelvo_config::parse_toml(*old_text, std::string_view(path.native()));
    } catch (const toml::parse_error&) {
      // An empty `root` marks a file that does not parse and sends it to the line edit.
      root.reset();
    }
  }
  // `old_text` has a value in this branch: without a file the root is an empty table, which any
  // path can descend through.
  if (!root || !path_descends_through_tables(*root, key_path)) {
    write_tui_config_file(path, line_edit(*old_text, key_path, value));
    return;
  }
  toml::node* tui = root->get("tui");
  if (tui == nullptr) tui = &root->insert_or_assign("tui", toml::table{}).first->second;
  // as_table() cannot be null here: the path check has ruled out a non-table "tui", and a missing
  // one was just created.
  insert_nested_toml_value(*tui->as_table(), key_path, 0, value);
  std::ostringstream out;
  // The tree holds values but no comments, so a file that parses is laid out afresh, unlike in the
  // line edit.
  out << toml::toml_formatter(*root);
  write_tui_config_file(path, out.str() + "\n");
}

void save_tui_spinner(std::string_view style, const kelvo_config::EnvLookup& env) {
  save_tui_value({"spinner"}, std::string(style), env);
}

void save_tui_message_folding(bool folded, const kelvo_config::EnvLookup& env) {
  save_tui_value({"timeline", "message_folding"}, folded, env);
}

void write_tui_config_file(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no parent and skips both steps. Otherwise the folder has to exist before
  // it is swept and written to.
  if (path.has_parent_path()) {
    kelvo_base::create_private_directories(path.parent_path());
    kelvo_base::sweep_stale_temporaries(path.parent_path());
  }
  kelvo_base::write_file_atomic(path, text);
}

std::optional<std::string> fallback_toml_string(std::string_view value) {
  const std::string_view trimmed = kelvo_base::trim(value);
  // A lone quote would otherwise match itself as both first and last character and pass for an
  // empty string. Two quotes with nothing between them do give an empty string.
  if (kelvo_base::char_count(trimmed) < 2) return std::nullopt;
  const char first = trimmed.front();
  if ((first != '"' && first != '\'') || trimmed.back() != first) return std::nullopt;
  // Both quotes are single bytes, so "tap" with its quotes, five bytes, gives the three from index
  // 1. Backslash sequences stay as written.
  return std::string(trimmed.substr(1, trimmed.size() - 2));
}

}  // namespace kelvo_tui::app
