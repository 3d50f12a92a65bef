/*
 * Turns the text of stylesheet values into colours, padding, border shapes and counts. The readers
 * build on each other: numbers go through parse_count, which sets the range, and the border
 * shorthand offers each token first to parse_border_shape and then to parse_color. Input that does
 * not fit gives an empty optional, so a caller can tell a bad value from a zero. Nothing is kept
 * between calls; the lookup tables are constant.
 */
#include "kelvo_theme/properties.hpp"

#include <array>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_theme/detail/trim.hpp"

namespace kelvo_theme {
namespace {

using detail::trim;

// The digit's value, 0 to 15, or -1 for any other character, which parse_hex tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the digits without "#". The caller must pass exactly 3 or 6 of them: more than 6 would
// write past the array.
std::optional<Color> parse_hex(std::string_view digits) {
  std::array<int, 6> v{};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    v[i] = hex_value(digits[i]);
    if (v[i] < 0) return std::nullopt;
  }
  const auto channel = [](int value) { return static_cast<std::uint8_t>(value); };
  if (digits.size() == 6) {
    return Color::rgb(channel(v[0] * 16 + v[1]), channel(v[2] * 16 + v[3]), channel(v[4] * 16 + v[5]));
  }
  // Multiplying by 17 doubles the digit, since d * 16 + d is d * 17: "f80" gives 255, 136, 0, the
  // same as "ff8800".
  return Color::rgb(channel(v[0] * 17), channel(v[1] * 17), channel(v[2] * 17));
}

// Takes the text between the parentheses, so "255, 165, 0" is read as three pieces, each trimmed
// before it is counted. An empty piece fails in parse_count.
std::optional<Color> parse_rgb_function(std::string_view inner) {
  std::array<std::uint8_t, 3> channels{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece = inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start);
    // Checked before the write below, so a fourth piece, even the empty one after a trailing
    // comma, is refused instead of overrunning the array.
    if (count == channels.size()) return std::nullopt;
    const std::optional<std::uint32_t> value = parse_count(trim(piece), 255);
    if (!value) return std::nullopt;
    channels[count++] = static_cast<std::uint8_t>(*value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != channels.size()) return std::nullopt;
  return Color::rgb(channels[0], channels[1], channels[2]);
}

struct NamedColor {
  std::string_view name;
  Color color;
};
// Names are compared without regard to ASCII case. The array size must follow the number of
// entries: a larger one would leave entries with an empty name at the end.
constexpr std::array<NamedColor, 22> kNamedColors{{
    {"black", kelvo_term::colors::kBlack},
    {"red", kelvo_term::colors::kRed},
    {"green", kelvo_term::colors::kGreen},
    {"yellow", kelvo_term::colors::kYellow},
    {"blue", kelvo_term::colors::kBlue},
    {"magenta", kelvo_term::colors::kMagenta},
    {"cyan", kelvo_term::colors::kCyan},
    {"gray", kelvo_term::colors::kGray},
    {"grey", kelvo_term::colors::kGray},
    {"darkgray", kelvo_term::colors::kDarkGray},
    {"darkgrey", kelvo_term::colors::kDarkGray},
    {"lightred", kelvo_term::colors::kLightRed},
    {"lightgreen", kelvo_term::colors::kLightGreen},
    {"lightyellow", kelvo_term::colors::kLightYellow},
    {"lightblue", kelvo_term::colors::kLightBlue},
    {"lightmagenta", kelvo_term::colors::kLightMagenta},
    {"lightcyan", kelvo_term::colors::kLightCyan},
    {"white", kelvo_term::colors::kWhite},
    {"orange", Color::rgb(255, 165, 0)},
    {"purple", Color::rgb(128, 0, 128)},
    {"silver", Color::rgb(192, 192, 192)},
    {"pink", Color::rgb(255, 192, 203)},
}};

// Calls `f` with each token between runs of Unicode white space, until it
// returns false; false when it was stopped.
template <class F>
bool for_each_token(std::string_view text, F&& f) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    // An ill-formed byte decodes to U+FFFD, which is not white space.
    const bool blank = kelvo_base::is_whitespace(c.value);
    if (blank && start != std::string_view::npos) {
      if (!f(text.substr(start, i - start))) return false;
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  // The last token has no white space after it to close it, so it is handed over here.
  if (start != std::string_view::npos) return f(text.substr(start));
  return true;
}

}  // namespace

std::optional<std::uint32_t> parse_count(std::string_view text, std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // The limit is tested after every digit, so the value never exceeds max before the next
  // multiplication and 64 bits cannot overflow, however long the text. Leading zeros are accepted:
  // "007" is 7.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<kelvo_term::BorderType> border_type(BorderShape shape) {
  switch (shape) {
    case BorderShape::None: return std::nullopt;
    case BorderShape::Plain: return kelvo_term::BorderType::Plain;
    case BorderShape::Rounded: return kelvo_term::BorderType::Rounded;
    case BorderShape::Double: return kelvo_term::BorderType::Double;
    case BorderShape::Thick: return kelvo_term::BorderType::Thick;
  }
  // Reached only when the shape holds a value outside the enumerators.
  return std::nullopt;
}

std::optional<Color> parse_color(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (kelvo_base::equals_ignore_ascii_case(text, "transparent") ||
      kelvo_base::equals_ignore_ascii_case(text, "reset")) {
    return Color::reset();
  }
  if (text.front() == '#') {
    // The sizes include the "#", which leaves parse_hex the 6 or 3 digits it needs.
    if (text.size() == 7 || text.size() == 4) return parse_hex(text.substr(1));
    return std::nullopt;
  }
  if (text.starts_with("rgb(") && text.ends_with(')')) {
    return parse_rgb_function(text.substr(4, text.size() - 5));
  }
  if (text.starts_with("ansi(") && text.size() >= 6 && text.ends_with(')')) {
    const std::optional<std::uint32_t> index = parse_count(trim(text.substr(5, text.size() - 6)), 255);
    if (!index) return std::nullopt;
    return Color::indexed(static_cast<std::uint8_t>(*index));
  }
  for (const NamedColor& named : kNamedColors) {
    if (kelvo_base::equals_ignore_ascii_case(text, named.name)) return named.color;
  }
  return std::nullopt;
}

std::optional<Padding> parse_padding(std::string_view text) {
  std::array<std::uint16_t, 4> v{};
  std::size_t count = 0;
  const bool read = for_each_token(text, [&](std::string_view token) {
    // A fifth token gives nothing here, which stops the scan and rejects the whole value. The
    // limit of 65535 makes the narrowing below lossless.
    const std::optional<std::uint32_t> n = count < v.size() ? parse_count(token, 65535) : std::nullopt;
    if (!n) return false;
    v[count++] = static_cast<std::uint16_t>(*n);
    return true;
  });
  // Blank text has no tokens, so the scan succeeds with a count of 0 and has to be refused
  // separately.
  if (!read || count == 0) return std::nullopt;
  switch (count) {
    case 1: return Padding{v[0], v[0], v[0], v[0]};
    case 2: return Padding{v[0], v[1], v[0], v[1]};
    // The left side copies the right: "1 2 3" gives top 1, right 2, bottom 3, left 2.
    case 3: return Padding{v[0], v[1], v[2], v[1]};
    default: return Padding{v[0], v[1], v[2], v[3]};
  }
}

std::optional<BorderShape> parse_border_shape(std::string_view text) {
  struct NamedShape {
    std::string_view name;
    BorderShape shape;
  };
  static constexpr NamedShape kShapes[] = {
      {"none", BorderShape::None},     {"hidden", BorderShape::None},  {"plain", BorderShape::Plain},
      {"solid", BorderShape::Plain},   {"single", BorderShape::Plain}, {"rounded", BorderShape::Rounded},
      {"double", BorderShape::Double}, {"bold", BorderShape::Thick},   {"thick", BorderShape::Thick},
      {"heavy", BorderShape::Thick},
  };
  text = trim(text);
  for (const NamedShape& named : kShapes) {
    if (kelvo_base::equals_ignore_ascii_case(text, named.name)) return named.shape;
  }
  return std::nullopt;
}

std::optional<BorderShape> parse_border_radius(std::string_view text) {
  // Digits only, so a value with a unit such as "2px" gives nothing.
  const std::optional<std::uint32_t> radius = parse_count(trim(text), 65535);
  if (!radius) return std::nullopt;
  return *radius == 0 ? BorderShape::Plain : BorderShape::Rounded;
}

BorderShorthand parse_border_shorthand(std::string_view text) {
  BorderShorthand out;
  // For "1px solid red", "1px" is neither shape nor colour and is passed over, "solid" sets Plain
  // and "red" sets the colour. The callback always returns true, so the scan reaches the end and
  // its result can be ignored.
  for_each_token(text, [&](std::string_view token) {
    if (!out.shape) {
      if (std::optional<BorderShape> shape = parse_border_shape(token)) {
        out.shape = shape;
        return true;
      }
    }
    if (!out.color) out.color = parse_color(token);
    return true;
  });
  return out;
}

}  // namespace kelvo_theme
