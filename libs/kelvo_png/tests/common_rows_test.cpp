// The streaming reader's rows against libpng's for every row filter, RGB and
// RGBA, pictures small enough for one thread and big enough for the
// inflating thread and many blocks, the image data cut into chunks at any
// byte; and damaged streams (cut short, too long, a wrong checksum, a bad
// filter type) reported broken.
#include "kelvo_png/common_rows.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo_png {
namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
void no_flush(png_structp) {}

// Noise over gradients with one forced row filter (or libpng's choice).
std::string make_png(std::uint32_t width, std::uint32_t height, bool alpha, int filter) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  png_write_info(png, info);
  const std::uint32_t channels = alpha ? 4 : 3;
  std::vector<png_byte> row(std::size_t{width} * channels);
  std::uint32_t seed = 11;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t i = 0; i < row.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = static_cast<png_byte>(i / channels + y * 3 + (seed >> 27));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// libpng's rows, in the file's own channels.
std::vector<std::uint8_t> libpng_rows(const std::string& bytes, bool alpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) throw std::runtime_error("png read");
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) throw std::runtime_error("png read");
  return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}
std::string put32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The file rebuilt with its zlib stream (after `edit`) in chunks of `size`
// bytes; the chunk checksums are left zero, as the reader does not read them.
template <typename Edit>
std::string rechunked(const std::string& png, std::size_t size, Edit edit) {
  std::string stream;
  std::string head;
  std::string tail;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t length = be32(png, pos);
    const std::string type = png.substr(pos + 4, 4);
    if (type == "IDAT") {
      stream += png.substr(pos + 8, length);
    } else if (stream.empty()) {
      head += png.substr(pos, 12 + length);
    } else {
      tail += png.substr(pos, 12 + length);
    }
    pos += 12 + length;
  }
  edit(stream);
  std::string out = png.substr(0, 8) + head;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    const std::string part = stream.substr(at, size);
    out += put32(static_cast<std::uint32_t>(part.size())) + "IDAT" + part + put32(0);
  }
  return out + tail;
}
std::string rechunked(const std::string& png, std::size_t size) {
  return rechunked(png, size, [](std::string&) {});
}

struct Read {
  CommonRows result = CommonRows::NotCommon;
  std::vector<std::uint8_t> pixels;
  std::uint32_t rows = 0;
};
Read read(const std::string& bytes) {
  Read r;
  std::size_t length = 0;
  r.result = read_common_rows(
      bytes, std::size_t{1} << 30,
      [&](const CommonHeader& h) {
        length = std::size_t{h.width} * h.channels;
        return true;
      },
      [&](const std::uint8_t* row) {
        r.pixels.insert(r.pixels.end(), row, row + length);
        ++r.rows;
      });
  return r;
}

TEST(CommonRows, EveryFilterMatchesLibpngOnOneThreadAndOnTwo) {
  const struct {
    int filter;
    const char* name;
  } filters[] = {{PNG_FILTER_NONE, "none"}, {PNG_FILTER_SUB, "sub"},     {PNG_FILTER_UP, "up"},
                 {PNG_FILTER_AVG, "average"}, {PNG_FILTER_PAETH, "paeth"}, {PNG_ALL_FILTERS, "mixed"}};
  // 37 × 29 stays on the calling thread in one block; 613 × 487 (over a
  // megabyte, rows of widths no vector divides) is inflated on a second
  // thread through many blocks of the ring.
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{37, 29}, {613, 487}};
  for (const auto& size : sizes) {
    for (const auto& f : filters) {
      for (const bool alpha : {false, true}) {
        SCOPED_TRACE(std::to_string(size.width) + " " + f.name + (alpha ? " rgba" : " rgb"));
        const std::string bytes = make_png(size.width, size.height, alpha, f.filter);
        const Read r = read(bytes);
        ASSERT_EQ(r.result, CommonRows::Done);
        EXPECT_EQ(r.rows, size.height);
        EXPECT_TRUE(r.pixels == libpng_rows(bytes, alpha));
      }
    }
  }
}

TEST(CommonRows, ChunksCutAnywhereReadTheSame) {
  const std::string bytes = make_png(97, 61, true, PNG_ALL_FILTERS);
  const std::vector<std::uint8_t> want = libpng_rows(bytes, true);
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4093}}) {
    SCOPED_TRACE(size);
    const Read r = read(rechunked(bytes, size));
    ASSERT_EQ(r.result, CommonRows::Done);
    EXPECT_TRUE(r.pixels == want);
  }
}

TEST(CommonRows, DamagedStreamsAreBroken) {
  // Small and big: one thread and two take the same care.
  for (const std::uint32_t width : {40u, 700u}) {
    SCOPED_TRACE(width);
    const std::string good = make_png(width, 600, false, PNG_ALL_FILTERS);
    ASSERT_EQ(read(rechunked(good, 8192)).result, CommonRows::Done);
    const struct {
      const char* name;
      void (*edit)(std::string&);
    } cases[] = {
        {"cut short", [](std::string& s) { s.resize(s.size() / 2); }},
        {"checksum only missing", [](std::string& s) { s.resize(s.size() - 4); }},
        {"wrong checksum", [](std::string& s) { s.back() = static_cast<char>(s.back() ^ 1); }},
        {"a preset dictionary asked for", [](std::string& s) { s[1] = static_cast<char>(s[1] | 0x20); }},
        {"garbage inside", [](std::string& s) { std::memset(s.data() + s.size() / 2, 0xFF, 64); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(read(rechunked(good, 8192, c.edit)).result, CommonRows::Broken);
    }
    // More image data than rows: a stream made for a taller picture.
    std::string taller = make_png(width, 601, false, PNG_ALL_FILTERS);
    std::memcpy(taller.data() + 20, put32(600).data(), 4);  // IHDR's height
    EXPECT_EQ(read(taller).result, CommonRows::Broken);
  }
}

TEST(CommonRows, BadFilterTypeIsBrokenAndOtherKindsAreLeftToLibpng) {
  // A stored (uncompressed) stream whose last row names filter 5.
  const std::uint32_t width = 5, height = 3;
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += static_cast<char>(y + 1 == height ? 5 : 0);
    raw += std::string(width * 3, '\x40');
  }
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  const auto n = static_cast<std::uint16_t>(raw.size());
  std::string zlib = std::string("\x78\x01\x01", 3) + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) +
                     static_cast<char>(~n & 0xFF) + static_cast<char>((~n >> 8) & 0xFF) + raw + put32((b << 16) | a);
  std::string ihdr = put32(width) + put32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + put32(13) + "IHDR" + ihdr + put32(0) +
                           put32(static_cast<std::uint32_t>(zlib.size())) + "IDAT" + zlib + put32(0) + put32(0) +
                           "IEND" + put32(0);
  const Read r = read(file);
  EXPECT_EQ(r.result, CommonRows::Broken);
  EXPECT_EQ(r.rows, 2u);  // the rows before it were handed over

  // Interlaced or palette pictures are not the common kind.
  std::string interlaced = file;
  interlaced[28] = 1;
  EXPECT_EQ(read(interlaced).result, CommonRows::NotCommon);
  std::string palette = file;
  palette[25] = 3;
  EXPECT_EQ(read(palette).result, CommonRows::NotCommon);
}

}  // namespace
}  // namespace kelvo_png
