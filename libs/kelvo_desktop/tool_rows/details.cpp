/*
 * Turns the texts of a tool call into sections for display. Each text is parsed as JSON; an object
 * or array gets a short summary and a pretty-printed raw form, while a bare scalar or text that
 * does not parse is kept as it is. The raw form is cut to the size limit as the last step, and the
 * untouched text stays reachable through the view into the call.
 */
#include "kelvo_desktop/tool_rows/details.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::tool_rows::details {

namespace {

// The first `n` characters of a text (bytes of broken UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, at);
    // A zero length still moves on by one byte, so the loop cannot stay on the same broken byte.
    at += c.length == 0 ? 1 : c.length;
  }
  return std::string(text.substr(0, at));
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return n == 1 ? std::string("1 ") + one : std::to_string(n) + " " + many;
}

// The text cut to the limit on a character boundary, with the line that
// says how much is not shown.
void cut_raw(Section& s) {
  if (s.raw.size() <= kMaxRawBytes) return;
  // Here raw is longer than the limit, so raw[at] exists and is the first byte to go. If it
  // continues a UTF-8 character, the cut moves back to that character's start.
  std::size_t at = kMaxRawBytes;
  while (at > 0 && (static_cast<unsigned char>(s.raw[at]) & 0xC0) == 0x80) --at;
  const std::size_t left = s.raw.size() - at;
  s.raw.resize(at);
  s.raw.shrink_to_fit();  // the pretty-printed whole's buffer would stay with it
  // Rounded up, so a single byte left over reads as 1 KB and 1025 bytes as 2 KB.
  s.cut_line = "\u2026 " + std::to_string((left + 1023) / 1024) + " KB more (Copy " + s.name + " copies all)";
}

Section section(std::string name, std::string_view text) {
  Section s;
  s.name = std::move(name);
  s.text = text;
  std::optional<kelvo_base::Json> parsed;
  try {
    parsed = kelvo_base::parse_json(text);
  } catch (const std::exception&) {
    // Not JSON: shown as it came.
  }
  if (parsed && (parsed->is_object() || parsed->is_array())) {
    s.structured = true;
    if (const auto* object = parsed->if_object()) {
      std::size_t shown = 0;
      for (const auto& [key, value] : *object) {
        // Stops at the seventh field: an object of eight shows six and then "2 more fields".
        if (shown++ == 6) break;
        std::string label = key;
        for (char& c : label) {
          if (c == '_') c = ' ';
        }
        s.fields.emplace_back(std::move(label), summary(value));
      }
      if (object->size() > 6) s.more = counted(object->size() - 6, "more field", "more fields");
    } else {
      s.array_line = summary(*parsed);
    }
    try {
      s.raw = kelvo_base::to_json_pretty(*parsed);
    } catch (const std::exception&) {
      s.raw = text;
    }
  } else {
    s.raw = text;
  }
  cut_raw(s);
  return s;
}

}  // namespace

std::string summary(const kelvo_base::Json& value) {
  if (const std::string* s = value.if_string()) {
    std::string_view line = *s;
    if (const auto br = line.find('\n'); br != std::string_view::npos) {
      // The carriage return goes only as part of a line ending; one in a string without a line
      // feed stays.
      line = line.substr(0, br);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return first_chars(line, 200);
  }
  if (value.is_array()) return counted(value.size(), "item", "items");
  if (value.is_object()) return counted(value.size(), "field", "fields");
  return kelvo_base::to_json_string(value);
}

std::vector<Section> sections(const conversation::ToolCall& call) {
  std::vector<Section> out;
  // Preview lines mean the input is already shown elsewhere, so only the output gets a section.
  if (!call.input.empty() && call.preview_lines.empty()) out.push_back(section("input", call.input));
  if (!call.output.empty()) out.push_back(section("output", call.output));
  return out;
}

std::string raw_key(std::string_view section, std::string_view call_id) {
  return "raw-" + std::string(section) + "/" + std::string(call_id);
}

}  // namespace kelvo_desktop::tool_rows::details
