/*
 * Turns the text of the context-window field into a setting and looks up the window in force.
 * begin_edit fills the text from the stored value, paste extends it, and parse reads it without
 * changing any member, so storing the result or its error is left to the caller.
 */
#include "kelvo_tui/app/context_settings.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {

namespace {

bool unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, start);
    if (!unicode_space(c.value)) break;
    start += c.length;
  }
  // The scan runs forward because UTF-8 is decoded from a character's first byte. end moves only
  // past a non-space, so inner spaces stay and trailing ones fall away.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
    pos += c.length;
    if (!unicode_space(c.value)) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace

void ContextSettings::begin_edit() {
  input = configured_window ? std::to_string(*configured_window) : std::string();
  error.reset();
}

void ContextSettings::paste(std::string_view text) {
  input += trim_unicode(text);
  error.reset();
}

ContextSettings::Parsed ContextSettings::parse() const {
  std::string_view text = trim_unicode(input);
  if (text.empty()) return std::monostate{};
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::string(kContextWindowGrammarError);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string(kContextWindowGrammarError);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. Leading zeros pass: 007 gives 7, while 0 is refused below.
    if (value > UINT32_MAX) return std::string(kContextWindowGrammarError);
  }
  if (value == 0) return std::string(kContextWindowGrammarError);
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> ContextSettings::effective_window(std::string_view provider, std::string_view model,
                                                               std::optional<std::uint32_t> fallback) const {
  if (auto window = kelvo_api::catalog::effective_model_context_window(provider, model, configured_window)) {
    return window;
  }
  return fallback;
}

}  // namespace kelvo_tui::app
