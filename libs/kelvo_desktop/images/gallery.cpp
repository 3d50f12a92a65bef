/*
 * Turns a picture's path and place in a message into its label, and a picture count and width into
 * a grid. Labels take the part after the last slash and replace broken UTF-8 before it is
 * returned. For the grid, the column count is chosen first, and that count then selects the tile
 * size and the total width.
 */
#include "kelvo_desktop/images/gallery.hpp"

#include <algorithm>

namespace kelvo_desktop::images {

namespace {

// Each invalid byte becomes U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After E0, a byte below A0 is an overlong form; after ED, one from A0 up encodes a
      // surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 at the end of the text yields two replacement
      // characters.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string caption(std::string_view path, std::size_t index) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  // 49 is the 6 characters of the prefix plus 43 generated ones; the extension is already cut off.
  if (stem.size() == 49 && stem.substr(0, 6) == "image-" &&
      std::all_of(stem.begin() + 6, stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      })) {
    return "Image " + std::to_string(index + 1);
  }
  return valid_utf8(name);
}

std::string display_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return valid_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::size_t gallery_columns(std::size_t n, float width) {
  std::size_t columns = 0;
  if (width < 410) {
    columns = 1;
  } else if (width < 640) {
    columns = 2;
  } else if (n == 0 || n == 1 || n == 2 || n == 4) {
    // Four pictures make two rows of two.
    columns = 2;
  } else if (n % 4 == 1 || n < 7) {
    // Nine pictures fill three rows of three, where four columns would leave one alone.
    columns = 3;
  } else {
    columns = 4;
  }
  return std::min(columns, n);
}

TileSize tile_size(std::size_t columns) {
  switch (columns) {
    case 0:
    case 1: return {112, 180};
    case 2: return {104, 168};
    case 3: return {100, 152};
    default: return {92, 144};
  }
}

float gallery_width(std::size_t columns, float available) {
  if (columns == 0) return 0;
  const float c = static_cast<float>(columns);
  // Gaps of 8 lie between columns only: three columns take 2 × 8 + 3 × 152 = 472.
  return std::min(available, (c - 1) * 8 + c * tile_size(columns).column_width);
}

}  // namespace kelvo_desktop::images
