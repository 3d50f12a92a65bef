#include "kelvo_base/pair_search.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELVO_PAIR_SEARCH_AVX2 1
#endif

#include <cstdint>
#include <cstring>

namespace kelvo_base {

namespace {

#if defined(__SSE2__)
// find_by_byte_pair sixteen places at a time, for at least sixteen places from
// `from` on: the places where the needle's `first` and `second` bytes
// stand, as a bit set, each then compared in order.
std::size_t sse2_blocks(std::string_view text, std::string_view needle, std::size_t from, std::size_t first,
                        std::size_t second) noexcept {
  const char* const begin = text.data();
  const std::size_t last = text.size() - needle.size();  // the last place the needle fits
  const __m128i one = _mm_set1_epi8(needle[first]);
  const __m128i two = _mm_set1_epi8(needle[second]);
  const auto block = [&](std::size_t at) -> std::size_t {
    const char* p = begin + at;
    const __m128i at_one = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first));
    const __m128i at_two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second));
    auto places = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_one, one), _mm_cmpeq_epi8(at_two, two))));
    while (places != 0) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(places));
      if (std::memcmp(begin + place, needle.data(), needle.size()) == 0) return place;
      places &= places - 1;
    }
    return std::string_view::npos;
  };
  std::size_t at = from;
  for (; last - at + 1 >= 16; at += 16) {
    if (const std::size_t found = block(at); found != std::string_view::npos) return found;
  }
  if (at > last) return std::string_view::npos;
  // The last places, in one block that ends with the last one: the places
  // it looks at again held no needle.
  return block(last - 15);
}
#endif

#if defined(KELVO_PAIR_SEARCH_AVX2)
// The 32 places from `p` on where the needle's `first` and `second` bytes
// (`one` and `two`) stand.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pairs_at(const char* p, std::size_t first,
                                                                    std::size_t second, __m256i one,
                                                                    __m256i two) noexcept {
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first)), one),
                          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second)), two));
}

// As sse2_blocks, thirty-two places at a time (the last block may look back
// at places already seen).
[[gnu::target("avx2")]] std::size_t avx2_blocks(std::string_view text, std::string_view needle, std::size_t from,
                                                std::size_t first, std::size_t second) noexcept {
  const char* const begin = text.data();
  const std::size_t last = text.size() - needle.size();
  const __m256i one = _mm256_set1_epi8(needle[first]);
  const __m256i two = _mm256_set1_epi8(needle[second]);
  // The needle at the places of `mask` (a bit per place from `at` on), in order.
  const auto first_of = [&](std::size_t at, std::uint64_t mask) -> std::size_t {
    while (mask != 0) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctzll(mask));
      if (std::memcmp(begin + place, needle.data(), needle.size()) == 0) return place;
      mask &= mask - 1;
    }
    return std::string_view::npos;
  };
  std::size_t at = from;
  // Sixty-four places a turn while they last: most lines hold no pair at all.
  for (; last - at + 1 >= 64; at += 64) {
    const __m256i low = pairs_at(begin + at, first, second, one, two);
    const __m256i high = pairs_at(begin + at + 32, first, second, one, two);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) continue;
    const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
                               static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
    if (const std::size_t found = first_of(at, mask); found != std::string_view::npos) return found;
  }
  for (; last - at + 1 >= 32; at += 32) {
    const __m256i pairs = pairs_at(begin + at, first, second, one, two);
    const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(pairs));
    if (const std::size_t found = first_of(at, mask); found != std::string_view::npos) return found;
  }
  if (at > last) return std::string_view::npos;
  // The last places, in one block that ends with the last one (at least 32
  // places were there from `from` on): the places it looks at again held no
  // needle, so a needle it finds is the first.
  at = last - 31;
  const __m256i pairs = pairs_at(begin + at, first, second, one, two);
  return first_of(at, static_cast<std::uint32_t>(_mm256_movemask_epi8(pairs)));
}

bool has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::size_t find_by_byte_pair(std::string_view text, std::string_view needle, std::size_t from, std::size_t first,
                              std::size_t second) noexcept {
  if (needle.empty() || first >= needle.size() || second >= needle.size()) return text.find(needle, from);
  if (text.size() < needle.size() || from > text.size() - needle.size()) return std::string_view::npos;
  const std::size_t places = text.size() - needle.size() - from + 1;
#if defined(KELVO_PAIR_SEARCH_AVX2)
  if (places >= 32 && has_avx2()) return avx2_blocks(text, needle, from, first, second);
#endif
#if defined(__SSE2__)
  if (places >= 16) return sse2_blocks(text, needle, from, first, second);
#endif
  return text.find(needle, from);
}

}  // namespace kelvo_base

#undef KELVO_PAIR_SEARCH_AVX2
