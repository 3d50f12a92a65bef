#include "kelvo_ext_mcp/peer_text.hpp"

#include <charconv>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_mcp {

namespace {

void append_hex(std::string& out, std::string_view prefix, unsigned value, std::string_view suffix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += kDigits[(value >> 4) & 0xf];
  out += kDigits[value & 0xf];
  out += suffix;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' && keep_newlines) {
      out += '\n';
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      append_hex(out, "\\x", byte, "");
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: CSI and its kin in their one-character form.
      append_hex(out, "\\u{", static_cast<unsigned char>(text[i + 1]), "}");
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string cap_with_note(std::string text, std::size_t limit, std::string_view what) {
  if (text.size() <= limit) return text;
  const std::size_t total = text.size();
  text.resize(kelvo_base::truncate_bytes(text, limit).size());
  const std::size_t left_out = total - text.size();
  text += "\n[" + std::string(what) + " cut: " + std::to_string(left_out) + " of " + std::to_string(total) +
          " bytes left out]";
  text.shrink_to_fit();
  return text;
}

MessageScan scan_message(std::string_view text) {
  MessageScan scan;
  std::size_t depth = 0;
  bool expect_key = false;  // at depth 1, the next string is a member name
  std::string_view key;     // the last member name of the top-level object
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      std::size_t start = i + 1;
      std::size_t end = start;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (depth == 1 && expect_key && end <= text.size()) {
        key = text.substr(start, std::min(end, text.size()) - start);
        expect_key = false;
        if (key == "result" || key == "error") scan.reply = true;
      }
      i = end;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        ++depth;
        scan.depth = std::max(scan.depth, depth);
        expect_key = depth == 1 && c == '{';
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 1) expect_key = true;
        break;
      case ':':
        if (depth == 1 && key == "id" && !scan.id) {
          std::size_t at = i + 1;
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
          }
          std::int64_t value = 0;
          auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
          // An integer, not the start of a fraction or an exponent.
          bool whole = end == text.data() + text.size() || (*end != '.' && *end != 'e' && *end != 'E');
          if (error == std::errc() && whole) scan.id = value;
        }
        break;
      default:
        break;
    }
  }
  return scan;
}

}  // namespace kelvo_ext_mcp
