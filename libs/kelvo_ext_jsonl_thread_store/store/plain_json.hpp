// A scan of JSON text in a plain subset that Boost's parser surely takes,
// for the quick line readers' written-form paths: a line in the writer's
// form is read field by field, and the parts the reader does not keep are
// only checked. The subset: strings of well-formed UTF-8 (shortest form, no
// surrogates, up to U+10FFFF) with the plain escapes and \u escapes outside
// the surrogates; integers of up to 18 digits (no "-0", no leading zero);
// true, false, null; the parser's white space; no deeper than 64. Anything
// else (fractions and exponents, which the readers leave to the parser,
// longer integers, surrogate escapes, any fault) fails the scan, and the
// caller parses the line as before, which then judges it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace kelvo_ext_jsonl_thread_store::store {

// How many bytes from `p` on are printable ASCII other than the quote and
// the backslash: what a string holds as it is. Most of a log's bytes are
// such runs, looked at sixteen at a time.
[[gnu::always_inline]] inline std::size_t plain_run(const char* p, const char* end) noexcept {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: a byte from 0x80 on is below 0x20 too.
    const __m128i odd =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)), _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(odd);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

// Whether the `size` bytes at `a` and at `b` are the same, for the short
// keys and names the scans compare by the hundred thousand: a few loads in
// place of a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t size) noexcept {
  const auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + size - 8) == load8(b + size - 8);
  }
  if (size >= 4) return load4(a) == load4(b) && load4(a + size - 4) == load4(b + size - 4);
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// text.starts_with(prefix), by same_bytes.
[[gnu::always_inline]] inline bool starts_with_bytes(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && same_bytes(text.data(), prefix.data(), prefix.size());
}

// The hex digit `c` stands for, or -1.
inline int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the one well-formed UTF-8 character beyond ASCII (shortest
// form, no surrogates, up to U+10FFFF: what kelvo_base::decode_utf8 calls
// valid) that starts at `p`, or 0. Inline, as the scans meet one per
// character of text beyond ASCII.
inline std::size_t utf8_length(const char* p, const char* end) noexcept {
  const auto c = static_cast<unsigned char>(*p);
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t least = 0;
  if ((c & 0xE0) == 0xC0) {
    length = 2, code = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, code = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, code = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Past one escape at `p` (its backslash) in the plain subset: the plain
// escapes, and \u escapes outside the surrogates (pairs are the parser's to
// join); false for anything else.
inline bool plain_escape(const char*& p, const char* end) noexcept {
  if (end - p < 2) return false;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': p += 2; return true;
    case 'u': {
      if (end - p < 6) return false;
      unsigned code = 0;
      for (int k = 2; k < 6; ++k) {
        const int digit = hex_digit(p[k]);
        if (digit < 0) return false;
        code = code * 16 + static_cast<unsigned>(digit);
      }
      if (code >= 0xD800 && code <= 0xDFFF) return false;
      p += 6;
      return true;
    }
    default: return false;
  }
}

// Past the rest of a plain string from `p` (just after its opening quote)
// and its closing quote; false, with `p` somewhere inside, when the string
// is not plain or not closed. `escaped` (if given) learns whether it held
// an escape.
inline bool plain_string(const char*& p, const char* end, bool* escaped) noexcept {
  while (true) {
    p += plain_run(p, end);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      if (escaped != nullptr) *escaped = true;
      if (!plain_escape(p, end)) return false;
    } else if (c >= 0x80) {
      const std::size_t length = utf8_length(p, end);
      if (length == 0) return false;
      p += length;
    } else {
      return false;  // a control character
    }
  }
}

class PlainScan {
 public:
  static constexpr int kDeepest = 64;

  PlainScan(std::string_view text, std::size_t at) noexcept
      : begin_(text.data()), p_(text.data() + at), end_(text.data() + text.size()) {}

  std::size_t at() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  // Exactly `bytes` (a literal) next, compared by a few loads: a call to
  // memcmp per key was a good part of a line head's instructions.
  template <std::size_t N>
  [[gnu::always_inline]] bool take(const char (&bytes)[N]) noexcept {
    constexpr std::size_t size = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < size || !same_bytes(p_, bytes, size)) return false;
    p_ += size;
    return true;
  }

  // The rest of a string whose opening quote was taken, when it holds
  // printable ASCII only and no escape; its closing quote is taken.
  [[gnu::always_inline]] bool plain_text(std::string_view& out) noexcept {
    const char* const start = p_;
    p_ += plain_run(p_, end_);
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A whole number the parser reads as an int64 at or above zero.
  bool count(std::uint64_t& out) noexcept {
    const char* const first = p_;
    std::uint64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    const std::ptrdiff_t digits = p_ - first;
    if (digits == 0 || digits > 18 || (*first == '0' && digits > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = value;
    return true;
  }

  void space() noexcept {
    // Every space byte is at most ' ': most bytes are told apart by that alone.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  bool at_end() const noexcept { return p_ == end_; }

  // Any plain value, `depth` objects and arrays deep already.
  bool value(int depth) noexcept {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (depth + 1 > kDeepest) return false;
        return opens_empty('}') || members(depth + 1, {});
      case '[': return array(depth + 1);
      case '"': {
        ++p_;
        return string(nullptr);
      }
      case 't': return take("true");
      case 'f': return take("false");
      case 'n': return take("null");
      default: return number();
    }
  }

  // The rest of an object `depth` deep after its opening brace or one of its
  // members: more members, then its closing brace. A key named in `refused`
  // (or any key with an escape, when some are named) fails the scan.
  bool rest_of_object(int depth, std::initializer_list<std::string_view> refused) noexcept {
    const After next = after_item('}');
    return next == After::More ? members(depth, refused) : next == After::Closed;
  }

 private:
  enum class After : std::uint8_t { More, Closed, Fault };

  // After a member or an item: a comma (and the space after it), or the
  // container's closing `close`.
  After after_item(char close) noexcept {
    space();
    if (p_ == end_) return After::Fault;
    if (*p_ == close) {
      ++p_;
      return After::Closed;
    }
    if (*p_ != ',') return After::Fault;
    ++p_;
    space();
    return After::More;
  }

  // Takes the opening bracket at `p_` and the space after it; true when the
  // container closes (by `close`) at once.
  bool opens_empty(char close) noexcept {
    ++p_;
    space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // Members from a key on, then the closing brace.
  bool members(int depth, std::initializer_list<std::string_view> refused) noexcept {
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      const char* const key = p_;
      bool escaped = false;
      if (!string(&escaped)) return false;
      if (refused.size() != 0) {
        if (escaped) return false;
        const std::string_view name(key, static_cast<std::size_t>(p_ - 1 - key));
        for (std::string_view no : refused) {
          if (name == no) return false;
        }
      }
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      if (!value(depth)) return false;
      const After next = after_item('}');
      if (next != After::More) return next == After::Closed;
    }
  }

  bool array(int depth) noexcept {
    if (depth > kDeepest) return false;
    if (opens_empty(']')) return true;
    while (true) {
      if (!value(depth)) return false;
      const After next = after_item(']');
      if (next != After::More) return next == After::Closed;
    }
  }

  // An integer the parser reads as an int64.
  bool number() noexcept {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9' || (negative && *p_ == '0')) return false;
    std::uint64_t ignored = 0;
    return count(ignored);
  }

  // The rest of a string after its opening quote; `escaped` learns whether
  // it held an escape.
  bool string(bool* escaped) noexcept { return plain_string(p_, end_, escaped); }

  const char* const begin_;
  const char* p_;
  const char* const end_;
};

}  // namespace kelvo_ext_jsonl_thread_store::store
