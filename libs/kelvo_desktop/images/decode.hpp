// Image files decoded for the conversation's tiles and picture window:
// the format from the bytes, the size from the header before any pixel is
// decoded (too large a picture is refused there), and the first frame
// scaled down by a box filter while it is decoded, so a large photo never
// sits in memory at full size when only a thumbnail is wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_desktop::images {

enum class Format : std::uint8_t { Png, Jpeg, Tiff, Bmp, Gif, Webp, Unknown };

// From the content's magic numbers only.
Format sniff(std::string_view bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Pictures above these are refused before decoding: a side over 16,384 px
// or more than 64 MiB of RGBA pixels.
inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixelBytes = 64ull * 1024 * 1024;
// The longer side of a thumbnail.
inline constexpr std::uint32_t kThumbnailSide = 512;

// Read from the header alone; nothing when the header is broken or the
// format unknown.
std::optional<Dimensions> read_dimensions(std::string_view bytes);
// Empty when a picture of this size may be decoded, else the reason.
std::string size_error(Dimensions d);
// The size a picture of `full` is scaled down to so that its longer side
// is at most `max_side` (unchanged when it already fits): each side
// max(1, side × max_side ÷ longer side), integer division.
Dimensions scaled_size(Dimensions full, std::uint32_t max_side);

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4, straight alpha
};

// A decoded picture, or why there is none.
struct Decoded {
  std::optional<Pixels> pixels;
  Dimensions full;  // the size before scaling (from the header)
  std::string error;
};

// The first frame of the picture scaled to `scaled_size(full, max_side)`,
// each target pixel the average of the source pixels that fall into it.
// Truncated or broken data, an unknown format and too large a picture are
// errors.
Decoded decode(std::string_view bytes, std::uint32_t max_side = kThumbnailSide);

}  // namespace kelvo_desktop::images
