// The PNG decoder of previews against libpng's own full decode: every row
// filter, RGB and RGBA, data split over many chunks, full size and
// block-averaged while decoding, and resized while decoding.
#include "kelvo_tui/app/images/codecs.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo_tui::app::media::codecs {
namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
void no_flush(png_structp) {}

// A noisy picture with one forced row filter; small compression buffers
// spread the data over many IDAT chunks.
std::string filtered_png(std::uint32_t width, std::uint32_t height, bool alpha, int filter, bool transparency = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_compression_buffer_size(png, 64);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_color_16 key{};
  key.red = 10;
  key.green = 20;
  key.blue = 30;
  if (transparency) png_set_tRNS(png, info, nullptr, 0, &key);
  png_write_info(png, info);
  const std::uint32_t channels = alpha ? 4 : 3;
  std::vector<png_byte> row(std::size_t{width} * channels);
  std::uint32_t seed = 7;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t i = 0; i < row.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = static_cast<png_byte>((i * 3 + y * 5) + (seed >> 28));
    }
    if (transparency && y == 0) {
      row[0] = 10;
      row[1] = 20;
      row[2] = 30;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Rgba reference(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) throw std::runtime_error("png read");
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) throw std::runtime_error("png read");
  return out;
}

// k × k blocks averaged (smaller at the right and bottom edges), rounded.
Rgba averaged(const Rgba& image, std::uint32_t k) {
  Rgba out{(image.width + k - 1) / k, (image.height + k - 1) / k, {}};
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    for (std::uint32_t ox = 0; ox < out.width; ++ox) {
      for (int c = 0; c < 4; ++c) {
        std::uint32_t sum = 0, n = 0;
        for (std::uint32_t y = oy * k; y < std::min(image.height, oy * k + k); ++y) {
          for (std::uint32_t x = ox * k; x < std::min(image.width, ox * k + k); ++x, ++n) {
            sum += image.pixels[(std::size_t{y} * image.width + x) * 4 + c];
          }
        }
        out.pixels[(std::size_t{oy} * out.width + ox) * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

TEST(PngDecode, MatchesLibpngForEveryFilterAtFullAndReducedSize) {
  const struct {
    int filter;
    const char* name;
  } filters[] = {{PNG_FILTER_NONE, "none"}, {PNG_FILTER_SUB, "sub"},     {PNG_FILTER_UP, "up"},
                 {PNG_FILTER_AVG, "average"}, {PNG_FILTER_PAETH, "paeth"}, {PNG_ALL_FILTERS, "mixed"}};
  for (const auto& f : filters) {
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (alpha ? " rgba" : " rgb"));
      // 37 × 29: odd sizes, so the last blocks are partial.
      const std::string bytes = filtered_png(37, 29, alpha, f.filter);
      const Rgba expected = reference(bytes);
      const std::optional<Rgba> full = decode(ImageFormat::Png, bytes);
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(full->width, 37u);
      EXPECT_EQ(full->height, 29u);
      EXPECT_EQ(full->pixels, expected.pixels);
      // A 6 × 4 target allows blocks of min(37 / 12, 29 / 8) = 3.
      const std::optional<Rgba> reduced = decode(ImageFormat::Png, bytes, 6, 4);
      ASSERT_TRUE(reduced.has_value());
      const Rgba want = averaged(expected, 3);
      EXPECT_EQ(reduced->width, want.width);
      EXPECT_EQ(reduced->height, want.height);
      EXPECT_EQ(reduced->pixels, want.pixels);
    }
  }
}

// The resize done while the rows arrive gives the bytes of decoding first
// and resizing after, whether the picture shrinks a lot, a little, grows in
// height (resized whole) or is big enough to be inflated on a second thread.
TEST(PngDecode, ResizingWhileDecodingMatchesResizingAfter) {
  const struct {
    std::uint32_t width, height, target_w, target_h;
    bool alpha;
  } cases[] = {
      {37, 29, 6, 4, true},        // blocks of 3, then the triangle
      {37, 29, 30, 20, false},     // no blocks, a slight shrink
      {20, 10, 15, 30, true},      // taller: resized whole
      {700, 520, 96, 71, false},   // over a megabyte of rows
      {700, 520, 480, 300, true},  // the same, wider than half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.target_w) +
                 "x" + std::to_string(c.target_h));
    const std::string bytes = filtered_png(c.width, c.height, c.alpha, PNG_ALL_FILTERS);
    const std::optional<Rgba> decoded = decode(ImageFormat::Png, bytes, c.target_w, c.target_h);
    ASSERT_TRUE(decoded.has_value());
    const Rgba after = resize(*decoded, c.target_w, c.target_h);
    const std::optional<Rgba> during = decode_resized(ImageFormat::Png, bytes, c.target_w, c.target_h);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->width, c.target_w);
    EXPECT_EQ(during->height, c.target_h);
    EXPECT_TRUE(during->pixels == after.pixels);
  }
  EXPECT_FALSE(decode_resized(ImageFormat::Png, filtered_png(16, 16, true, PNG_ALL_FILTERS).substr(0, 200), 4, 4));
}

TEST(PngDecode, TransparencyKeyAndBrokenDataKeepTheirMeaning) {
  // An RGB picture with a transparent colour: that pixel's alpha is 0.
  const std::string keyed = filtered_png(9, 7, false, PNG_FILTER_SUB, true);
  const std::optional<Rgba> decoded = decode(ImageFormat::Png, keyed);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->pixels, reference(keyed).pixels);
  EXPECT_EQ(decoded->pixels[3], 0);

  const std::string good = filtered_png(16, 16, true, PNG_ALL_FILTERS);
  std::string bad_filter = good;
  // The image data's bytes altered: an inflate error or a bad filter type.
  const std::size_t idat = bad_filter.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  for (std::size_t i = idat + 6; i < idat + 20 && i < bad_filter.size(); ++i) bad_filter[i] = '\xFF';
  EXPECT_FALSE(decode(ImageFormat::Png, bad_filter).has_value());
  EXPECT_FALSE(decode(ImageFormat::Png, good.substr(0, good.size() / 2)).has_value());
}

}  // namespace
}  // namespace kelvo_tui::app::media::codecs
