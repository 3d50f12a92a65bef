// Reading the common PNG (8-bit RGB or RGBA, not interlaced, no colour key)
// without libpng: its image data inflated as a stream (on a second thread
// for a big picture) and each row unfiltered in turn, handed to the caller
// as it is ready. Only a ring of about a megabyte of rows is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kelvo_png {

struct CommonHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 3 (RGB) or 4 (RGBA)
};

enum class CommonRows {
  NotCommon,  // another kind of PNG, or more than the budget: libpng's
  Broken,     // damaged or truncated data (rows before the damage may have been handed over)
  Refused,    // `accept` said no
  Done,
};

// `accept` sees the header before anything is inflated; `row` then gets
// every row's width × channels bytes, top to bottom, on the calling thread.
// `budget` bounds the size of the filtered image data.
CommonRows read_common_rows(std::string_view bytes, std::size_t budget,
                            const std::function<bool(const CommonHeader&)>& accept,
                            const std::function<void(const std::uint8_t*)>& row);

}  // namespace kelvo_png
