// The image codecs behind previews: the format from the bytes' magic
// numbers, the size from the header alone, and the decoded pixels (RGBA, 8
// bits per channel).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo_tui::app::media::codecs {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Webp, Other, Unknown };

// From the content only; `Other` is a known format previews do not decode
// (GIF, BMP, TIFF, ...).
ImageFormat sniff(std::string_view bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Read from the header without decoding the pixels; nothing when the header
// is broken.
std::optional<Dimensions> read_dimensions(ImageFormat format, std::string_view bytes);

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};
// The whole image, possibly reduced while decoding (a JPEG by its DCT
// scaling, a PNG by averaging blocks) but never below min_width ×
// min_height. Nothing for broken or truncated data.
std::optional<Rgba> decode(ImageFormat format, std::string_view bytes, std::uint32_t min_width = 0,
                           std::uint32_t min_height = 0);

// Triangle-filtered resize to exactly width × height.
Rgba resize(const Rgba& image, std::uint32_t width, std::uint32_t height);

// decode(format, bytes, width, height) then resize() to width × height, to
// the same pixels; a common PNG is resized while it is still being decoded.
std::optional<Rgba> decode_resized(ImageFormat format, std::string_view bytes, std::uint32_t width,
                                   std::uint32_t height);

}  // namespace kelvo_tui::app::media::codecs
