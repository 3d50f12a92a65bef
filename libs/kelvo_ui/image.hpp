#pragma once

#include <cstdint>
#include <memory>

#include "kelvo_ui/geometry.hpp"

namespace kelvo_ui {

// Decoded pixels: width × height, 4 bytes a pixel (R, G, B, A, straight
// alpha), rows top to bottom, held by `owner` (so a decoder's buffer is
// drawn without a copy).
struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* rgba = nullptr;
  std::shared_ptr<const void> owner;
};

// Where an image of this size is drawn inside `box`: scaled down to fit
// with its aspect ratio kept, never enlarged, centred.
Bounds fit_image(Size image, const Bounds& box);

}  // namespace kelvo_ui
