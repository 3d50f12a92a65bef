// A message's pictures as a grid: how many columns a width and a count
// take, the tiles' sizes, and the caption under each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo_desktop::images {

// "Image 3" for a stored paste's generated name ("image-" and 43 letters,
// digits, "-" or "_"), else the file name (invalid UTF-8 replaced).
std::string caption(std::string_view path, std::size_t index);

// The file name of a path, invalid UTF-8 replaced.
std::string display_name(std::string_view path);

// Columns for n pictures in w pixels, never more than n.
std::size_t gallery_columns(std::size_t n, float width);

struct TileSize {
  float image_height = 0;  // also the tile's least width
  float column_width = 0;
};
TileSize tile_size(std::size_t columns);
// The grid's width for that many columns, at most `available`.
float gallery_width(std::size_t columns, float available);

}  // namespace kelvo_desktop::images
