// Text helpers over UTF-8 byte strings: Unicode white space, ASCII case,
// scalar-value counting and cutting, lossy decoding, debug quoting, base64,
// hex, split/join, and saturating integer arithmetic.
//
// Text is held as std::string / std::string_view of UTF-8. Functions that
// walk scalar values treat an ill-formed sequence as one U+FFFD per maximal
// subpart (the Unicode-recommended replacement practice), so counts, cuts and
// lossy decoding always agree with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvo_base {

// ---- white space and case -------------------------------------------------

// The Unicode White_Space property: U+0009-000D, 0020, 0085, 00A0, 1680,
// 2000-200A, 2028, 2029, 202F, 205F, 3000.
bool is_whitespace(char32_t c) noexcept;

// `text` without leading / trailing / both White_Space characters. Bytes that
// are not well-formed UTF-8 are never white space.
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;
// The text cut at each "\n", one "\r" before it dropped; a final "\n"
// makes no empty last line, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
// Only A-Z / a-z change; every other byte, UTF-8 included, is kept.
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// ---- UTF-8 ----------------------------------------------------------------

struct Utf8Char {
  char32_t value;      // the scalar value, U+FFFD when !valid
  std::uint8_t length; // bytes taken, at least 1
  bool valid;
};

// Decodes the scalar value starting at byte `pos` (< text.size()). An
// ill-formed sequence gives U+FFFD and the length of its maximal subpart.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;
// How many bytes at the end of `text` begin a character that `text` does
// not finish (0 to 3): what a reader of pieces keeps for the next one.
std::size_t unfinished_utf8_tail(std::string_view text) noexcept;

// `text` with each ill-formed maximal subpart replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view text);

// Appends `c` as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);

// The number of scalar values.
std::size_t char_count(std::string_view text) noexcept;

// The prefix holding at most `max_chars` scalar values.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars) noexcept;

// Whether `index` (<= text.size()) does not fall inside a UTF-8 sequence,
// that is text[index] is not a continuation byte.
bool is_char_boundary(std::string_view text, std::size_t index) noexcept;
// The largest position not above `index` (clamped to text.size()) that does
// not split a well-formed character: a char boundary, or a position among
// stray continuation bytes.
std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept;
// The longest prefix of at most `max_bytes` bytes that splits no character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// `text` in double quotes for logs and error messages: \" \\ \t \r \n \0
// escaped, other control, format, separator, private-use and combining
// (grapheme-extending) characters as \u{hex} (lower-case hex, no leading
// zeros), and each byte of ill-formed UTF-8 as \xhh. Printable non-ASCII
// text stays as it is.
std::string debug_quote(std::string_view text);

// ---- base64 and hex -------------------------------------------------------

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: refuses characters outside the alphabet (white space included),
// missing or misplaced padding, and non-zero unused trailing bits. The
// throwing form throws kelvo_base::Error naming the fault.
std::optional<std::string> try_base64_decode(std::string_view text);
std::string base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding; decoding refuses "=" too.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> try_base64url_decode(std::string_view text);
std::string base64url_decode(std::string_view text);

// Lower-case hex; decoding accepts either case and needs an even length.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> try_hex_decode(std::string_view text);

// ---- split and join -------------------------------------------------------

// Views into `text` of the pieces between occurrences of `separator` (an
// empty separator gives the whole text as one piece). Empty pieces are kept:
// split("a,,b", ",") is {"a", "", "b"} and split("", ",") is {""}.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

// ---- saturating arithmetic ------------------------------------------------
// For any integer type (both operands of the same type): the exact result,
// or the type's limit in the direction it overflowed.

template <typename T>
constexpr T saturating_add(T a, T b) noexcept {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T result{};
  if (!__builtin_add_overflow(a, b, &result)) {
    return result;
  }
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <typename T>
constexpr T saturating_sub(T a, T b) noexcept {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T result{};
  if (!__builtin_sub_overflow(a, b, &result)) {
    return result;
  }
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return T{0};
  }
}

template <typename T>
constexpr T saturating_mul(T a, T b) noexcept {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T result{};
  if (!__builtin_mul_overflow(a, b, &result)) {
    return result;
  }
  if constexpr (std::is_signed_v<T>) {
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

}  // namespace kelvo_base
