/*
 * Reads loosely typed JSON properties as lengths, texts and flags, and compares and converts theme
 * colours. A value of the wrong type is reported through the result, never by an exception raised
 * here: an empty optional, the fallback, an empty string or false. Lengths end up in 0..1200
 * whichever overload is used.
 */
#include "kelvo_a2ui/view/theme.hpp"

#include "kelvo_a2ui/json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvo_a2ui::render {

namespace {

// With == on floats, a theme holding a NaN would differ from its own copy.
bool same_bits(const kelvo_ui::Hsla& a, const kelvo_ui::Hsla& b) {
  return std::bit_cast<std::uint32_t>(a.h) == std::bit_cast<std::uint32_t>(b.h) &&
         std::bit_cast<std::uint32_t>(a.s) == std::bit_cast<std::uint32_t>(b.s) &&
         std::bit_cast<std::uint32_t>(a.l) == std::bit_cast<std::uint32_t>(b.l) &&
         std::bit_cast<std::uint32_t>(a.a) == std::bit_cast<std::uint32_t>(b.a);
}

// fmax returns the other operand when one is NaN, so a NaN fallback becomes 0; -5 gives 0 and 5000
// gives 1200.
float clamp_length(float v) { return std::fmin(std::fmax(v, 0.0f), 1200.0f); }

}  // namespace

bool SurfaceTheme::same(const SurfaceTheme& o) const {
  return same_bits(background, o.background) && same_bits(surface, o.surface) && same_bits(text, o.text) &&
         same_bits(muted, o.muted) && same_bits(border, o.border) && same_bits(accent, o.accent) &&
         same_bits(accent_text, o.accent_text) && same_bits(danger, o.danger);
}

kelvo_ui::Rgba rgba(const kelvo_ui::Hsla& c) { return kelvo_ui::to_rgba(c); }

kelvo_ui::Rgba tint(const kelvo_ui::Hsla& c, float factor) { return kelvo_ui::to_rgba(c).scaled_alpha(factor); }

std::optional<float> number(const Json& value) {
  float v = 0;
  if (auto d = value.is_number() ? value.as_f64() : std::nullopt) {
    v = static_cast<float>(*d);
  } else if (const std::string* s = value.if_string()) {
    std::string_view t = *s;
    while (t.size() >= 2 && t.substr(t.size() - 2) == "px") t.remove_suffix(2);
    // from_chars takes no leading "+" nor white space; agents write neither
    // for lengths, and a stricter read only falls back to the default.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed: "12px" leaves "12" and passes, while "12em" stops at the
    // "e" and fails.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", so a successful parse can still yield an unusable
  // length.
  if (!std::isfinite(v)) return std::nullopt;
  return clamp_length(v);
}

float number(const Json& value, float fallback) {
  if (auto v = number(value)) return *v;
  return clamp_length(fallback);
}

std::string string(const Json& value) {
  if (auto b = value.is_bool() ? value.as_bool() : std::nullopt) return *b ? "true" : "false";
  if (value.is_number()) return json_text::compact(value);
  if (const std::string* s = value.if_string()) return *s;
  return {};
}

// The result refers into `object` or to the shared null, so don't keep it longer than `object`
// lives.
const Json& member(const Json& object, std::string_view name) {
  static const Json null;
  const Json* m = object.find(name);
  return m ? *m : null;
}

bool is_true(const Json& object, std::string_view name) {
  const Json& m = member(object, name);
  return m.is_bool() && m.get_bool();
}

}  // namespace kelvo_a2ui::render
