// Picture files made in memory for the picture tests: PNG and JPEG through
// their libraries, BMP by hand.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kelvo_desktop::test_pictures {

// RGBA of pixel (x, y).
using Paint = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>;

// The colour is captured by value, so the returned function stays valid after this call ends.
inline Paint solid(std::uint32_t rgba) {
  return [rgba](std::uint32_t, std::uint32_t) { return rgba; };
}

// Rows run from the top and are packed without padding. Bytes are taken from the high end of the
// colour: 0x11223344 gives 11 22 33 44 with four channels, and 11 22 33 with three, which drops
// alpha. More than four channels would make the shift negative.
inline std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, const Paint& paint, int channels) {
  // Widening w first makes the product a size_t, so it does not wrap at 32 bits.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * static_cast<std::size_t>(channels));
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = paint(x, y);
      for (int k = 0; k < channels; ++k) out[i++] = static_cast<std::uint8_t>(c >> (24 - 8 * k));
    }
  }
  return out;
}

// `filter`: one of libpng's PNG_FILTER_* masks for every row, else libpng's choice.
inline std::string png(std::uint32_t w, std::uint32_t h, const Paint& paint, bool interlaced = false, bool rgb = false,
                       int filter = -1) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng hands the encoded bytes over in pieces, and each piece is appended to out through the
  // pointer registered here.
  png_set_write_fn(
      p, &out,
      [](png_structp s, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(p, info, w, h, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 1);
  if (filter >= 0) png_set_filter(p, PNG_FILTER_TYPE_BASE, filter);
  png_write_info(p, info);
  const std::uint32_t channels = rgb ? 3 : 4;
  auto data = pixels(w, h, paint, static_cast<int>(channels));
  std::vector<png_bytep> rows(h);
  // The row pointers refer into data, which must stay unchanged in place until png_write_image
  // returns. That call takes the whole image and runs all the passes Adam7 needs.
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = data.data() + static_cast<std::size_t>(y) * w * channels;
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

inline std::string jpeg(std::uint32_t w, std::uint32_t h, const Paint& paint) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error handler must be set before jpeg_create_compress, which may already report through
  // it. The standard handler ends the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates one itself and leaves freeing it to the caller. The
  // pointer and size are final only after jpeg_finish_compress, so the copy is made after that.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Reads in_color_space, so the input fields have to be set before it.
  jpeg_set_defaults(&c);
  // JPEG is lossy, so decoded pixels can differ slightly from what paint returned.
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  auto data = pixels(w, h, [&](std::uint32_t x, std::uint32_t y) { return paint(x, y); }, 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = data.data() + static_cast<std::size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// 24-bit, bottom-up.
inline std::string bmp(std::uint32_t w, std::uint32_t h, const Paint& paint) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes (15 +
  // 3) / 4 * 4 = 16.
  const std::uint32_t stride = (w * 3 + 3) / 4 * 4;
  std::string out(54 + static_cast<std::size_t>(stride) * h, '\0');
  // Writes the value with its low byte first, as BMP headers require.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  // This field and the next are 16 bits wide; their values fit in the low byte, and the high byte
  // is already zero.
  out[26] = 1;
  out[28] = 24;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = paint(x, y);
      // The top row y = 0 goes last in the file, at row h - 1. Padding bytes keep the zeros the
      // string was filled with.
      const std::size_t at = 54 + static_cast<std::size_t>(h - 1 - y) * stride + x * 3;
      // BMP stores blue, green, red, so the bytes are taken in reverse order and alpha is dropped.
      out[at] = static_cast<char>(c >> 8);
      out[at + 1] = static_cast<char>(c >> 16);
      out[at + 2] = static_cast<char>(c >> 24);
    }
  }
  return out;
}

}  // namespace kelvo_desktop::test_pictures
