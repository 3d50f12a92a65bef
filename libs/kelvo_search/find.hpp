// Plain substring search tuned for short words in source text.
#pragma once

#include <string_view>

namespace kelvo_search {

// The first place of `word` in [at, end), or null; an empty word is found at
// `at`. Sixteen places are tried at once on the word's first and last bytes,
// which rarely stand at the right distance in source text, and only the
// survivors are compared whole: several times glibc's memmem (a shift
// table) on the words of prompts and queries.
const char* find_word(const char* at, const char* end, std::string_view word) noexcept;

inline bool contains_word(std::string_view text, std::string_view word) noexcept {
  return find_word(text.data(), text.data() + text.size(), word) != nullptr;
}

}  // namespace kelvo_search
