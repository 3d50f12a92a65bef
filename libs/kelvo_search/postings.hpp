// Trigrams, the unit of the search index: three ASCII bytes of a text, and
// the posting sets (ascending document ids) that the index keeps per trigram.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_search {

struct Trigram {
  std::array<std::uint8_t, 3> bytes{};

  // Present when the window is exactly three bytes, each below 0x80.
  static std::optional<Trigram> from_window(std::string_view window) noexcept;
  // The three bytes as text.
  std::string key() const { return std::string(reinterpret_cast<const char*>(bytes.data()), 3); }
  // The bytes as one number, first byte most significant (21 bits).
  std::uint32_t code() const noexcept {
    return (std::uint32_t{bytes[0]} << 14) | (std::uint32_t{bytes[1]} << 7) | std::uint32_t{bytes[2]};
  }
  static Trigram from_code(std::uint32_t code) noexcept {
    return Trigram{{static_cast<std::uint8_t>(code >> 14), static_cast<std::uint8_t>((code >> 7) & 0x7f),
                    static_cast<std::uint8_t>(code & 0x7f)}};
  }
  friend auto operator<=>(const Trigram&, const Trigram&) = default;
};

inline constexpr std::uint32_t kTrigramCodes = 1u << 21;

// Ascending document ids without repeats.
using PostingSet = std::vector<std::uint32_t>;

// The distinct trigrams of `text` in ascending order. With `case_sensitive`
// off, A to Z are lowered first (no other byte changes).
std::vector<Trigram> trigrams(std::string_view text, bool case_sensitive);

// Without case, "k" and "s" also match the Kelvin sign and the long s,
// whose bytes are not ASCII: a text holding either may match a query
// without holding its trigrams. The index keeps those texts under this
// code, which no text's trigrams make (it is three NUL bytes).
inline constexpr std::uint32_t kFoldedCaseCode = 0;

// The same trigrams as codes (Trigram::code), in no particular order; what
// the index build uses, since its posting sets do not need a sorted input.
// With `mark_folded`, kFoldedCaseCode too for a text that holds the Kelvin
// sign or the long s.
void trigram_codes(std::string_view text, bool case_sensitive, std::vector<std::uint32_t>& out,
                   bool mark_folded = false);

// The intersection of the sets, taken in order and stopping once empty; an
// empty sequence gives the empty set.
PostingSet intersect_postings(std::span<const PostingSet* const> sets);

}  // namespace kelvo_search
