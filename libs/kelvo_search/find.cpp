/*
 * Filters candidate starts in SSE2 blocks, then hands the tail to memmem, which also does the
 * whole search for one-byte words and for builds without SSE2.
 */
#include "kelvo_search/find.hpp"

#include <string.h>

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo_search {

const char* find_word(const char* at, const char* end, std::string_view word) noexcept {
  const std::size_t k = word.size();
  if (k == 0) return at;
  if (static_cast<std::size_t>(end - at) < k) return nullptr;
#if defined(__SSE2__)
  if (k >= 2) {
    const __m128i first = _mm_set1_epi8(word.front());
    const __m128i last = _mm_set1_epi8(word.back());
    // Both loads stay inside the text: the second ends at at + k - 1 + 16.
    const char* limit = end - (k - 1);
    for (; limit - at >= 16; at += 16) {
      const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k - 1));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
      while (mask != 0) {
        // Lowest bit first, so the leftmost match wins.
        const auto bit = static_cast<std::size_t>(std::countr_zero(mask));
        // Both end bytes already match, so k - 2 bytes remain, none when k is 2.
        if (std::memcmp(at + bit + 1, word.data() + 1, k - 2) == 0) return at + bit;
        mask &= mask - 1;
      }
    }
  }
#endif
  // For 20 bytes and k = 3 there are 18 starts: one block covers 16, and memmem gets the last 4
  // bytes for the other 2.
  const void* found = ::memmem(at, static_cast<std::size_t>(end - at), word.data(), k);
  return static_cast<const char*>(found);
}

}  // namespace kelvo_search
