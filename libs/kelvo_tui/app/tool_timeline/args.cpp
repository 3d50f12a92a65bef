#include "kelvo_tui/app/tool_timeline/args.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/tool_timeline/json_util.hpp"

namespace kelvo_tui::app::tool_timeline {
namespace {

using kelvo_base::Json;
using kelvo_base::JsonObject;

// A row shows one terminal line of the detail, so longer arguments are
// formatted from their first this many bytes: a model that writes megabytes
// into one argument would otherwise have every frame parse and collapse all
// of them. Arguments up to this size show exactly as they are.
constexpr std::size_t kFormattedPrefixBytes = 64 * 1024;

// Shown first, in this order, whatever order the model wrote them in.
constexpr std::array<std::string_view, 13> kPrimaryKeys = {
    "command", "cmd", "path", "file_path", "query", "pattern", "url",
    "message", "prompt", "goal", "objective", "text", "input",
};

bool is_primary_key(std::string_view key) {
  return std::find(kPrimaryKeys.begin(), kPrimaryKeys.end(), key) != kPrimaryKeys.end();
}

// Length of the White_Space character at `pos`, or 0 when there is none.
std::size_t whitespace_at(std::string_view text, std::size_t pos) {
  const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
  return c.valid && kelvo_base::is_whitespace(c.value) ? c.length : 0;
}

// Splits at runs of white space, drops empty pieces, joins with one space.
std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t n = whitespace_at(text, pos)) {
      pending_space = !out.empty();
      pos += n;
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    const std::size_t n = kelvo_base::decode_utf8(text, pos).length;
    out.append(text.substr(pos, n));
    pos += n;
  }
  return out;
}

// Keeps a text that is not otherwise collapsed (member names, patch paths)
// on one line: a run of white space holding anything but plain spaces (line
// breaks, tabs) becomes one space; runs of plain spaces stay as written.
std::string fold_to_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    bool only_spaces = true;
    while (end < text.size()) {
      const std::size_t n = whitespace_at(text, end);
      if (n == 0) {
        break;
      }
      only_spaces = only_spaces && text[end] == ' ';
      end += n;
    }
    if (end > pos) {
      if (only_spaces) {
        out.append(text.substr(pos, end - pos));
      } else {
        out += ' ';
      }
      pos = end;
      continue;
    }
    const std::size_t n = kelvo_base::decode_utf8(text, pos).length;
    out.append(text.substr(pos, n));
    pos += n;
  }
  return out;
}

// "update a -> b, add c": the files an apply-patch text touches.
std::string patch_summary(std::string_view patch) {
  static constexpr std::string_view kMove = "*** Move to: ";
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"*** Update File: ", "update"},
      {"*** Add File: ", "add"},
      {"*** Delete File: ", "delete"},
  };
  std::vector<std::string> entries;
  for (std::string_view raw : kelvo_base::split_lines(patch)) {
    const std::string_view line = kelvo_base::trim(raw);
    if (line.size() <= 12) {
      continue;
    }
    if (line.starts_with(kMove)) {
      if (!entries.empty()) {
        entries.back() += " -> ";
        entries.back() += fold_to_one_line(kelvo_base::trim(line.substr(kMove.size())));
      }
      continue;
    }
    for (const auto& [prefix, verb] : kHeaders) {
      if (line.starts_with(prefix)) {
        entries.push_back(std::string(verb) + " " +
                          fold_to_one_line(kelvo_base::trim(line.substr(prefix.size()))));
        break;
      }
    }
  }
  return entries.empty() ? std::string("patch") : kelvo_base::join(entries, ", ");
}

std::string format_object(const JsonObject& object) {
  const Json* patch = object.find("patch");
  if (patch == nullptr) {
    patch = object.find("input");
  }
  if (patch != nullptr) {
    if (const std::string* text = patch->if_string();
        text != nullptr && text->find("*** Begin Patch") != std::string::npos) {
      return patch_summary(*text);
    }
  }

  std::vector<std::string> parts;
  for (std::string_view key : kPrimaryKeys) {
    const Json* value = object.find(key);
    if (value == nullptr) {
      continue;
    }
    std::optional<std::string> text = value_text(*value);
    if (!text) {
      continue;
    }
    parts.push_back(parts.empty() ? std::move(*text) : std::string(key) + "=" + *text);
  }

  std::vector<std::string_view> others;
  for (const auto& member : object) {
    if (!is_primary_key(member.first)) {
      others.push_back(member.first);
    }
  }
  std::sort(others.begin(), others.end());
  for (std::string_view key : others) {
    if (std::optional<std::string> text = value_text(*object.find(key))) {
      parts.push_back(fold_to_one_line(key) + "=" + *text);
    }
  }
  return kelvo_base::join(parts, "  ");
}

}  // namespace

std::optional<std::string> value_text(const Json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  std::string text = value.is_string() ? collapse(value.get_string())
                                       : collapse(kelvo_base::to_json_string(value));
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

std::string format_tool_arguments(std::string_view arguments) {
  std::string_view trimmed = kelvo_base::trim(arguments);
  if (trimmed.empty() || trimmed == "{}") {
    return {};
  }
  if (trimmed.size() > kFormattedPrefixBytes) {
    // The cut prefix is never whole JSON: an object reads as one still
    // streaming in, anything else is shown collapsed as before.
    trimmed = trimmed.substr(0, kelvo_base::floor_char_boundary(trimmed, kFormattedPrefixBytes));
    if (trimmed.front() != '{') {
      return collapse(trimmed);
    }
    std::optional<Json> cut = parse_object_lenient(trimmed);
    return cut && cut->is_object() ? format_object(cut->get_object()) : std::string();
  }
  std::optional<Json> parsed = try_parse(trimmed);
  if (!parsed && trimmed.front() == '{') {
    // Most often a call still streaming in: show what has arrived so far.
    parsed = parse_object_lenient(trimmed);
    if (!parsed) {
      return {};
    }
  }
  if (!parsed || !parsed->is_object()) {
    return collapse(trimmed);
  }
  return format_object(parsed->get_object());
}

std::optional<Json> parse_object_lenient(std::string_view text) {
  std::vector<char> open;
  bool in_string = false;
  bool escape_pending = false;
  bool in_unicode_escape = false;
  int unicode_digits = 0;
  std::size_t escape_start = 0;
  std::optional<std::size_t> last_top_comma;

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char c = text[pos];
    pos += kelvo_base::decode_utf8(text, pos).length;
    if (in_string) {
      if (in_unicode_escape) {
        // Any four characters count; validity is the parser's business.
        if (++unicode_digits == 4) {
          in_unicode_escape = false;
          escape_pending = false;
        }
      } else if (escape_pending) {
        if (c == 'u') {
          in_unicode_escape = true;
          unicode_digits = 0;
        } else {
          escape_pending = false;
        }
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escape_pending = true;
        escape_start = here;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        open.push_back(c);
        break;
      case '}':
      case ']':
        if (!open.empty()) {
          open.pop_back();
        }
        break;
      case ',':
        if (open.size() == 1) {
          last_top_comma = here;
        }
        break;
      default:
        break;
    }
  }

  // A cut-off escape can't be completed, so it is dropped before closing.
  std::string closed(text.substr(0, escape_pending ? escape_start : text.size()));
  if (in_string) {
    closed += '"';
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    closed += *it == '[' ? ']' : '}';
  }
  if (std::optional<Json> value = try_parse(closed); value && value->is_object()) {
    return value;
  }
  // The last member may be cut before its value began ("key": or a half
  // key); the members before the last top-level comma are whole.
  if (last_top_comma) {
    std::string head(text.substr(0, *last_top_comma));
    head += '}';
    if (std::optional<Json> value = try_parse(head); value && value->is_object()) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace kelvo_tui::app::tool_timeline
