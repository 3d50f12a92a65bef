/*
 * Turns key text such as "ctrl+k" into a key code plus modifier bits and tests key events against
 * it. parse_key splits the text at "+", reads every part but the last as a modifier, and hands the
 * last to spec_key_code, which needs the modifiers already known. KeyBinding::matches calls
 * parse_key afresh each time and applies a looser rule to characters and BackTab than to other
 * keys. No state is kept between calls.
 */
#include "kelvo_session/key_binding.hpp"

#include <charconv>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_session {
namespace {

using kelvo_term::KeyCode;
using KeyKind = kelvo_term::KeyCode::Kind;

constexpr std::uint8_t kMatchedModifiers = kelvo_term::kShift | kelvo_term::kControl | kelvo_term::kAlt;

std::optional<KeyCode> spec_key_code(std::string_view name, std::uint8_t modifiers) {
  static constexpr std::pair<std::string_view, KeyKind> kNames[] = {
      {"backspace", KeyKind::Backspace}, {"enter", KeyKind::Enter},     {"return", KeyKind::Enter},
      {"esc", KeyKind::Esc},             {"escape", KeyKind::Esc},      {"backtab", KeyKind::BackTab},
      {"delete", KeyKind::Delete},       {"del", KeyKind::Delete},      {"up", KeyKind::Up},
      {"down", KeyKind::Down},           {"left", KeyKind::Left},       {"right", KeyKind::Right},
      {"home", KeyKind::Home},           {"end", KeyKind::End},         {"pageup", KeyKind::PageUp},
      {"pagedown", KeyKind::PageDown},
  };
  // Names compare exactly in lower case; parse_key has lowered the text before it gets here.
  for (const auto& [text, kind] : kNames) {
    if (name == text) return KeyCode::of(kind);
  }
  // Shift turns "tab" into the separate BackTab kind, so "shift+tab" and "backtab" give the same
  // key code, though their modifiers differ.
  if (name == "tab") return KeyCode::of((modifiers & kelvo_term::kShift) != 0 ? KeyKind::BackTab : KeyKind::Tab);
  if (name == "space") return KeyCode::character(U' ');
  if (name.size() > 1 && name.front() == 'f') {
    std::string_view digits = name.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole remainder must be a number from 1 to 24: "f12" passes, while "f12x" stops at the x
    // and "f25" is out of range, so both are refused. A lone "f" never enters this branch and is
    // read as a character.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n < 1 || n > 24) {
      return std::nullopt;
    }
    return KeyCode::function(static_cast<std::uint8_t>(n));
  }
  if (name.empty()) return std::nullopt;
  const kelvo_base::Utf8Char first = kelvo_base::decode_utf8(name, 0);
  // One character must fill the whole name: "é" is accepted, but "ab" decodes to a one-byte "a"
  // against a size of 2 and is refused.
  if (first.valid && first.length == name.size()) return KeyCode::character(first.value);
  return std::nullopt;
}

char32_t spec_ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

}  // namespace

std::optional<ParsedKey> parse_key(std::string_view text) {
  const std::string lowered = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  std::vector<std::string_view> parts;
  for (std::string_view part : kelvo_base::split(lowered, "+")) parts.push_back(kelvo_base::trim(part));
  // "ctrl++" and "++": the final "+" is the key itself.
  if (lowered.size() >= 2 && lowered.ends_with("++")) {
    // "ctrl++" splits into "ctrl", "" and ""; dropping the empty parts and adding "+" leaves
    // "ctrl" and "+". A single trailing "+", as in "ctrl+", keeps its empty last part and is
    // refused below.
    std::erase_if(parts, [](std::string_view p) { return p.empty(); });
    parts.push_back("+");
  }
  if (parts.empty() || parts.back().empty()) return std::nullopt;

  std::uint8_t modifiers = kelvo_term::kNone;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view m = parts[i];
    if (m == "shift") {
      modifiers |= kelvo_term::kShift;
    } else if (m == "ctrl" || m == "control") {
      modifiers |= kelvo_term::kControl;
    } else if (m == "alt" || m == "meta" || m == "option") {
      modifiers |= kelvo_term::kAlt;
    } else {
      return std::nullopt;
    }
  }
  const std::optional<KeyCode> code = spec_key_code(parts.back(), modifiers);
  if (!code) return std::nullopt;
  return ParsedKey{*code, modifiers};
}

bool KeyBinding::matches(const kelvo_term::KeyEvent& event) const {
  const std::optional<ParsedKey> key = parse_key(spec);
  if (!key) return false;
  const std::uint8_t event_mods = event.modifiers & kMatchedModifiers;
  const std::uint8_t without_shift = kelvo_term::kControl | kelvo_term::kAlt;
  const KeyKind kind = event.code.kind;
  if (kind == KeyKind::Char && key->code.kind == KeyKind::Char) {
    // A "ctrl+k" binding accepts K with control and shift held: both characters fold to k and the
    // shift bit is masked from both sides.
    return spec_ascii_lower(event.code.ch) == spec_ascii_lower(key->code.ch) &&
           (event_mods & without_shift) == (key->modifiers & without_shift);
  }
  if (kind == KeyKind::BackTab && key->code.kind == KeyKind::BackTab) {
    return (event_mods & without_shift) == (key->modifiers & without_shift);
  }
  if (kind != key->code.kind) return false;
  if (kind == KeyKind::F && event.code.f != key->code.f) return false;
  return event_mods == key->modifiers;
}

bool any_matches(const std::vector<KeyBinding>& bindings, const kelvo_term::KeyEvent& event) {
  for (const KeyBinding& binding : bindings) {
    if (binding.matches(event)) return true;
  }
  return false;
}

std::string key_names(const std::vector<KeyBinding>& bindings, std::string_view fallback) {
  std::string out;
  for (const KeyBinding& binding : bindings) {
    if (!out.empty()) out += " / ";
    out += kelvo_base::trim(binding.spec);
  }
  // The fallback is also used when every spec is blank, since trimming leaves nothing to join.
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace kelvo_session
