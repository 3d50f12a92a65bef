// Unicode white-space trimming with a fast path for the common ASCII ends:
// stylesheets trim every name and value they read.
#pragma once

#include <string_view>

#include "kelvo_base/text.hpp"

namespace kelvo_theme::detail {

constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  // Other white space (U+0085, U+00A0, U+2000...) is never ASCII.
  if (!text.empty() &&
      (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80)) {
    return kelvo_base::trim(text);
  }
  return text;
}

inline std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) return kelvo_base::trim_end(text);
  return text;
}

}  // namespace kelvo_theme::detail
