// Where a JSON text's bytes stand against its strings, for readers that
// look into JSON as it streams past without parsing it: whether each byte
// is outside every string, a string's opening quote, its content (a
// backslash and the byte it escapes included) or its closing quote. Fed in
// pieces of any size: a string or an escape cut between two pieces goes on
// in the next. Nothing is checked: a text that is not JSON is still read a
// byte at a time by these rules alone.
//
//   JsonStringScan strings;
//   for (std::size_t at = 0; at < text.size(); ++at) {
//     at += strings.content(text.substr(at));  // a string's text at once
//     if (at == text.size()) break;
//     switch (strings.step(text[at])) { ... }
//   }
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvo_base {

class JsonStringScan {
 public:
  enum class Byte : unsigned char { Outside, Open, Content, Close };

  // Inline, as content() is: they run once a byte, or a run of bytes, in
  // the readers' loops over every streamed answer.
  Byte step(char c) noexcept {
    switch (state_) {
      case State::Outside:
        if (c != '"') return Byte::Outside;
        state_ = State::String;
        return Byte::Open;
      case State::String:
        if (c == '"') {
          state_ = State::Outside;
          return Byte::Close;
        }
        if (c == '\\') state_ = State::Escape;
        return Byte::Content;
      case State::Escape:
        state_ = State::String;
        return Byte::Content;
    }
    return Byte::Outside;
  }

  // How many bytes at the front of `bytes` are a string's content, all of
  // them taken as step() would take them: none outside a string. The
  // closing quote, when `bytes` hold it, is left for step().
  std::size_t content(std::string_view bytes) noexcept {
    if (state_ == State::Outside) return 0;
    std::size_t at = 0;
    if (state_ == State::Escape) {
      if (bytes.empty()) return 0;
      at = 1;
    }
    for (;;) {
      at = quote_or_backslash(bytes, at);
      if (at == bytes.size() || bytes[at] == '"') {
        state_ = State::String;
        return at;
      }
      if (at + 1 == bytes.size()) {
        state_ = State::Escape;
        return bytes.size();
      }
      at += 2;
    }
  }

  // Between an opening quote and its closing one.
  bool in_string() const noexcept { return state_ != State::Outside; }

 private:
  enum class State : unsigned char { Outside, String, Escape };

  // The first quote or backslash of `bytes` from `at` on, else their size:
  // eight bytes at a time, the text of a string being most of a JSON text.
  static std::size_t quote_or_backslash(std::string_view bytes, std::size_t at) noexcept {
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      constexpr std::uint64_t kHigh = 0x8080808080808080;
      for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        const std::uint64_t quotes = word ^ (kOnes * '"');
        const std::uint64_t backslashes = word ^ (kOnes * '\\');
        // A zero byte of either marks a hit; the lowest mark is a true one.
        const std::uint64_t hits = (((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes)) & kHigh;
        if (hits != 0) return at + static_cast<std::size_t>(std::countr_zero(hits) / 8);
      }
    }
    for (; at < size; ++at) {
      if (data[at] == '"' || data[at] == '\\') return at;
    }
    return size;
  }

  State state_ = State::Outside;
};

}  // namespace kelvo_base
