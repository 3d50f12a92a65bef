/*
 * Implements the text helpers: UTF-8 decoding and encoding, trimming, cutting on character
 * boundaries, debug quoting, integer parsing, base64, hex, splitting and joining. decode_utf8 is
 * the core: trimming, lossy conversion, counting and quoting walk the text with it and advance by
 * the length it reports, which is at least 1 even for ill-formed bytes, so those loops come to an
 * end. The base64 and hex functions are thin layers over shared coders, and the throwing and
 * optional forms differ just in how they report a fault. Functions that return string_view point
 * into the caller's text, which has to outlive the result.
 */
#include "kelvo_base/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/hex.hpp"

namespace kelvo_base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads the byte as unsigned, so that values from 0x80 up compare and shift correctly where char
// is signed. The position has to be inside the text.
std::uint8_t byte_at(std::string_view text, std::size_t pos) {
  return static_cast<std::uint8_t>(text[pos]);
}

bool in_range(std::uint8_t b, std::uint8_t low, std::uint8_t high) { return b >= low && b <= high; }

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Characters a debug rendering must not show raw because they are invisible,
// change the layout, or attach to the quote or escape before them. Covers
// controls, the format characters, the separators other than U+0020,
// private use, noncharacters and the common combining-mark blocks.
bool needs_escape(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Has to stay sorted and free of overlaps, because the search gives up at the first range that
  // starts after the character.
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
      {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0x302A, 0x302F},   {0x3099, 0x309A},
      {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // Printable ASCII leaves early. The quote and the backslash pass here as well; debug_quote deals
  // with them before it asks.
  if (c >= 0x20 && c < 0x7F) {
    return false;
  }
  // Every plane ends in two noncharacters.
  if ((c & 0xFFFE) == 0xFFFE) {
    return true;
  }
  for (const Range& range : kRanges) {
    if (c < range.first) {
      return false;
    }
    if (c <= range.last) {
      return true;
    }
  }
  return false;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Digits come out lowest first and are then written in reverse: 0x1b fills the buffer with "b",
// "1" and appends "1b". Eight places hold any 32-bit value, and the do loop makes zero give "0".
void append_hex(std::string& out, std::uint32_t value) {
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) {
    out += buffer[--n];
  }
}

// ---- base64 ----

constexpr char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in its last two characters; base64_value holds the reverse
// mapping and has to agree with both.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes form a 24-bit number that is cut into four 6-bit indexes. For "foo" that is
// 0x666F6F, giving 25, 38, 61 and 47, or "Zm9v". The first index needs no mask because nothing
// lies above bit 23.
std::string encode_base64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{byte_at(bytes, i)} << 16) |
                            (std::uint32_t{byte_at(bytes, i + 1)} << 8) | byte_at(bytes, i + 2);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits that two characters carry, and the other four are zero: "f"
  // gives 25 and 32, or "Zg". The decoder insists on those zeros.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{byte_at(bytes, i)} << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (pad) {
      out += "==";
    }
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{byte_at(bytes, i)} << 16) | (std::uint32_t{byte_at(bytes, i + 1)} << 8);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) {
      out += '=';
    }
  }
  return out;
}

int base64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes into `out`; gives the fault, or nullptr when the text is valid.
const char* decode_base64(std::string_view text, bool url, std::string& out) {
  std::size_t data_length = text.size();
  // Takes off at most two padding signs. A third one stays among the data and is reported by the
  // loop below as padding before the end.
  if (!url) {
    if (text.size() % 4 != 0) {
      return "length is not a multiple of 4";
    }
    if (data_length > 0 && text[data_length - 1] == '=') {
      --data_length;
      if (data_length > 0 && text[data_length - 1] == '=') {
        --data_length;
      }
    }
  }
  // A single character left over holds 6 bits, too few for a byte.
  if (data_length % 4 == 1) {
    return url ? "length leaves a lone character" : "too much padding";
  }
  out.clear();
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const int value = base64_value(text[i], url);
    if (value < 0) {
      // On a fault `out` may already hold some decoded bytes; the callers discard it.
      return text[i] == '=' ? "padding before the end" : "invalid character";
    }
    // Older bits are shifted out at the top, which does no harm because just the lowest `bits`
    // bits are still needed.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // After each character the count of waiting bits runs through 6, 4, 2 and 0, so one character
    // completes at most one byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero: otherwise several texts would decode to
  // the same bytes.
  if ((accumulator & ((1u << bits) - 1)) != 0) {
    return "non-zero trailing bits";
  }
  return nullptr;
}


// One body serves both public overloads, for owned strings and for views.
template <typename Piece>
std::string join_pieces(const std::vector<Piece>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) {
      out += separator;
    }
    out += pieces[i];
  }
  return out;
}

}  // namespace

bool is_whitespace(char32_t c) noexcept {
  // The two early exits settle ASCII, so ordinary text does not reach the long comparison.
  if (c <= 0x20) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  }
  if (c < 0x85) {
    return false;
  }
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    // Ill-formed bytes are content, not white space, and end the trimming.
    if (!ch.valid || !is_whitespace(ch.value)) {
      break;
    }
    pos += ch.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(byte_at(text, start))) {
      --start;
    }
    const Utf8Char ch = decode_utf8(text, start);
    // The decoded character has to reach exactly to `end`. In " \x80" the scan steps back to the
    // space, whose length 1 leaves the stray byte uncovered; without this test both would be cut
    // off.
    if (!ch.valid || start + ch.length != end || !is_whitespace(ch.value)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_upper(c);
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Equal lengths also make the index valid for both texts in the loop below.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Needs a position inside the text. For ill-formed input the result is U+FFFD, marked invalid,
// with the length of the longest start of a valid sequence found there, or 1 if there is none.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // The well-formed sequences: the lead byte fixes the length and the range
  // of the second byte; later bytes are plain continuation bytes.
  int length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  char32_t value = 0;
  // Starts at C2 because C0 and C1 could only begin overlong forms; they fall through to the last
  // branch along with stray continuation bytes and leads from F5 up.
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t i = 1;
  for (; i < static_cast<std::size_t>(length); ++i) {
    if (pos + i >= text.size()) {
      break;
    }
    const std::uint8_t b = byte_at(text, pos + i);
    // The second byte has the narrower range. ED A0 80 fails at A0, so ED is reported alone, and
    // the two bytes after it are then invalid on their own: three faults for one encoded
    // surrogate.
    const bool ok = i == 1 ? in_range(b, second_low, second_high) : is_continuation(b);
    if (!ok) {
      break;
    }
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    value = (value << 6) | (b & 0x3F);
  }
  // Here `i` is the number of bytes that fitted before the sequence broke off or the text ended.
  if (i < static_cast<std::size_t>(length)) {
    return {kReplacement, static_cast<std::uint8_t>(i), false};
  }
  return {value, static_cast<std::uint8_t>(length), true};
}

// Tells how many bytes at the end begin a character whose remaining bytes have not come yet, so
// that a reader of chunks can hold them back. For "a\xf0\x9f\x98" it finds the lead F0 three bytes
// from the end, which asks for four, and gives 3. Looking back three bytes is enough, since a
// fourth would complete the longest sequence.
std::size_t unfinished_utf8_tail(std::string_view text) noexcept {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  // No lead byte within reach, or empty text: there is nothing to wait for.
  return 0;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Eight ASCII bytes at a time: the common case for code and JSON.
    if (pos + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy reads the word at any alignment. Byte order does not matter, because the mask asks
      // the same of each byte: is the top bit clear?
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (byte_at(text, pos) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid) {
      return false;
    }
    pos += ch.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view text) {
  // Nearly every text is valid already (stream lines, file names): one check
  // and one copy instead of appending character by character.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // An estimate, not a limit: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (ch.valid) {
      out.append(text.substr(pos, ch.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += ch.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing non-scalar values first means that what is appended is well-formed UTF-8 for any
  // argument.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    c = kReplacement;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // The lead takes what remains above the low 12 bits: 0x20AC gives E2, then 82 and AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Counts an ill-formed subpart as one character, so the result matches the count for the lossy
// form of the same text.
std::size_t char_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += decode_utf8(text, pos).length;
  }
  return count;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  // A limit beyond the number of characters ends at the end of the text and gives it back whole.
  for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
    pos += decode_utf8(text, pos).length;
  }
  return text.substr(0, pos);
}

bool is_char_boundary(std::string_view text, std::size_t index) noexcept {
  // Must come before the byte is read, as there is none at or past the end.
  if (index >= text.size()) {
    return index == text.size();
  }
  return !is_continuation(byte_at(text, index));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept {
  if (index >= text.size()) {
    return text.size();
  }
  // A valid sequence has at most three continuation bytes; past that the
  // bytes are ill-formed anyway and any cut is as good as another.
  for (std::size_t back = 0; back < 4 && index >= back; ++back) {
    if (is_char_boundary(text, index - back)) {
      return index - back;
    }
  }
  return index;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // Reached by a lone "+", which is thus told apart from empty input. A second sign fails the
  // digit test below.
  if (text.empty()) throw Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap first. With a maximum of 4294967295 and
    // 429496729 read so far, a 5 is accepted because (max - 5) / 10 is 429496729, while a 6 gives
    // 429496728 and is refused.
    if (value > (max - digit) / 10) throw Error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid) {
      // Shows the original bytes, so ill-formed input stays distinct from text that really
      // contains U+FFFD.
      for (std::size_t i = 0; i < ch.length; ++i) {
        out += "\\x";
        out += kHexDigits[byte_at(text, pos + i) >> 4];
        out += kHexDigits[byte_at(text, pos + i) & 0xF];
      }
    } else {
      switch (ch.value) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (needs_escape(ch.value)) {
            out += "\\u{";
            append_hex(out, ch.value);
            out += '}';
          } else {
            out.append(text.substr(pos, ch.length));
          }
      }
    }
    pos += ch.length;
  }
  out += '"';
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode_base64(bytes, kBase64Standard, true); }

std::optional<std::string> try_base64_decode(std::string_view text) {
  std::string out;
  // The fault text is dropped and so is any partial output.
  if (decode_base64(text, false, out) != nullptr) {
    return std::nullopt;
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  if (const char* fault = decode_base64(text, false, out)) {
    throw Error(std::string("invalid base64: ") + fault);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) { return encode_base64(bytes, kBase64Url, false); }

std::optional<std::string> try_base64url_decode(std::string_view text) {
  std::string out;
  if (decode_base64(text, true, out) != nullptr) {
    return std::nullopt;
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  std::string out;
  if (const char* fault = decode_base64(text, true, out)) {
    throw Error(std::string("invalid base64url: ") + fault);
  }
  return out;
}

namespace {

// A table, not comparisons: hashes are read back by the hundred thousand.
constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> values{};
  // Marks non-digits with -1, so callers can test for a negative value.
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return values;
}();

}  // namespace

// The cast keeps bytes from 0x80 up from becoming negative indexes.
int hex_digit_value(char c) noexcept { return kHexValues[static_cast<unsigned char>(c)]; }

// The caller provides two characters of room per byte; no terminator is written.
void hex_encode_into(std::span<const unsigned char> bytes, char* out) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
}

bool hex_decode_into(std::string_view text, std::span<unsigned char> out, bool lower_only) noexcept {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char high_digit = text[2 * i];
    const char low_digit = text[2 * i + 1];
    if (lower_only && ((high_digit >= 'A' && high_digit <= 'F') || (low_digit >= 'A' && low_digit <= 'F'))) return false;
    const int high = hex_digit_value(high_digit);
    const int low = hex_digit_value(low_digit);
    // Bytes decoded before a bad pair stay stored: "7fzz" leaves 7f in the first place and returns
    // false.
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return true;
}

std::string hex_encode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_into({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, out.data());
  return out;
}

std::optional<std::string> try_hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out(text.size() / 2, '\0');
  if (!hex_decode_into(text, {reinterpret_cast<unsigned char*>(out.data()), out.size()})) return std::nullopt;
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // Searching for an empty separator would match at `start` each time without moving on, and the
  // loop would never end.
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    // After a separator at the very end `start` equals the text size; the search then finds
    // nothing and the last piece is empty. So n separators give n + 1 pieces.
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Once a final line feed is consumed there is no text left, so it adds no empty last line.
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    // Without a line feed the rest is kept as it is, a trailing carriage return included.
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The first test keeps an empty line from looking at a character before its own start.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace kelvo_base
