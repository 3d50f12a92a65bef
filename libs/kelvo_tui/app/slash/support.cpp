/*
 * Scanning helpers for slash-command text: they cut it into words, strip control characters and
 * shorten it to a byte limit. The loops step by whole decoded characters, so white space and
 * controls are judged on code points, never on single bytes of a longer character.
 */
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/slash/commands.hpp"

namespace kelvo_tui::app::slash {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(c.value)) {
      // The empty check makes leading and repeated blanks yield no empty words: "  a  b" gives "a"
      // and "b".
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word grows
      // in it.
      current.clear();
    } else {
      current.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::pair<std::string, std::string> split_first_word(std::string_view text) {
  text = kelvo_base::trim(text);
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(c.value)) {
      return {std::string(text.substr(0, i)), std::string(kelvo_base::trim(text.substr(i)))};
    }
    i += c.length;
  }
  return {std::string(text), {}};
}

std::string plain_text(std::string_view text, bool multi_line) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    const char32_t v = c.value;
    const bool kept_break = multi_line && (v == '\n' || v == '\t');
    // U+0080 to U+009F are the C1 controls.
    const bool control = v < 0x20 || v == 0x7F || (v >= 0x80 && v <= 0x9F);
    if (!control || kept_break) out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  return std::string(kelvo_base::truncate_bytes(text, max_bytes));
}

}  // namespace kelvo_tui::app::slash
