#include "kelvo_search/postings.hpp"

#include <algorithm>
#include <iterator>

namespace kelvo_search {

std::optional<Trigram> Trigram::from_window(std::string_view window) noexcept {
  if (window.size() != 3) return std::nullopt;
  Trigram out;
  for (std::size_t i = 0; i < 3; ++i) {
    auto byte = static_cast<unsigned char>(window[i]);
    if (byte >= 0x80) return std::nullopt;
    out.bytes[i] = byte;
  }
  return out;
}

namespace {

// One bit per possible trigram; reused by a thread for every text it cuts,
// so that a large file costs one pass and no set insertions.
struct SeenBits {
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(kTrigramCodes / 64);
};

inline std::uint8_t fold(std::uint8_t byte, bool case_sensitive) {
  return (!case_sensitive && byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte + 32) : byte;
}

}  // namespace

void trigram_codes(std::string_view text, bool case_sensitive, std::vector<std::uint32_t>& out, bool mark_folded) {
  out.clear();
  if (text.size() < 3) {
    // The long s alone, in two bytes.
    if (mark_folded && text.find("\xC5\xBF") != std::string_view::npos) out.push_back(kFoldedCaseCode);
    return;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  thread_local SeenBits seen;
  auto take = [&](std::uint32_t code) {
    std::uint64_t& word = seen.words[code >> 6];
    std::uint64_t bit = std::uint64_t{1} << (code & 63);
    if ((word & bit) == 0) {
      word |= bit;
      out.push_back(code);
    }
  };
  std::uint8_t a = fold(bytes[0], case_sensitive);
  std::uint8_t b = fold(bytes[1], case_sensitive);
  if (mark_folded && a == 0xC5 && b == 0xBF) take(kFoldedCaseCode);
  for (std::size_t i = 2; i < text.size(); ++i) {
    std::uint8_t c = fold(bytes[i], case_sensitive);
    if (((a | b | c) & 0x80) == 0) {
      take((std::uint32_t{a} << 14) | (std::uint32_t{b} << 7) | c);
    } else if (mark_folded && ((b == 0xC5 && c == 0xBF) || (a == 0xE2 && b == 0x84 && c == 0xAA))) {
      take(kFoldedCaseCode);  // the long s, the Kelvin sign
    }
    a = b;
    b = c;
  }
  // Every marked word holds only bits of this text: clear them whole.
  for (std::uint32_t code : out) seen.words[code >> 6] = 0;
}

std::vector<Trigram> trigrams(std::string_view text, bool case_sensitive) {
  std::vector<std::uint32_t> codes;
  trigram_codes(text, case_sensitive, codes);
  std::sort(codes.begin(), codes.end());
  std::vector<Trigram> out;
  out.reserve(codes.size());
  for (std::uint32_t code : codes) out.push_back(Trigram::from_code(code));
  return out;
}

PostingSet intersect_postings(std::span<const PostingSet* const> sets) {
  if (sets.empty()) return {};
  PostingSet result = *sets.front();
  PostingSet next;
  for (std::size_t i = 1; i < sets.size() && !result.empty(); ++i) {
    next.clear();
    std::set_intersection(result.begin(), result.end(), sets[i]->begin(), sets[i]->end(), std::back_inserter(next));
    result.swap(next);
  }
  return result;
}

}  // namespace kelvo_search
