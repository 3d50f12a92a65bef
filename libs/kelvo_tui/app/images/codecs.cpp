#include "kelvo_tui/app/images/codecs.hpp"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "kelvo_png/common_rows.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wshadow"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace kelvo_tui::app::media::codecs {
namespace {

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// libjpeg reports errors through a callback that must not return.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_message(j_common_ptr info, int level) {
  // A file cut short decodes as grey padding; it is broken, not a picture.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(info);
}
void jpeg_silent(j_common_ptr) {}

struct JpegDecompress {
  jpeg_decompress_struct info{};
  JpegError error{};
  JpegDecompress() {
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_fail;
    error.mgr.emit_message = jpeg_message;
    error.mgr.output_message = jpeg_silent;
  }
  ~JpegDecompress() { jpeg_destroy_decompress(&info); }
};

// Kept free of C++ objects with destructors between setjmp and longjmp.
bool jpeg_header(JpegDecompress& d, std::string_view bytes) {
  if (setjmp(d.error.jump)) return false;
  jpeg_create_decompress(&d.info);
  jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  return jpeg_read_header(&d.info, TRUE) == JPEG_HEADER_OK;
}

bool jpeg_pixels(JpegDecompress& d, std::uint32_t min_width, std::uint32_t min_height, Rgba& out) {
  if (setjmp(d.error.jump)) return false;
  d.info.out_color_space = JCS_EXT_RGBA;
  // The decoder's DCT scaling is far cheaper than decoding everything and
  // resizing it away.
  unsigned denom = 8;
  while (denom > 1 && ((d.info.image_width + denom - 1) / denom < min_width ||
                       (d.info.image_height + denom - 1) / denom < min_height)) {
    denom /= 2;
  }
  d.info.scale_num = 1;
  d.info.scale_denom = denom;
  jpeg_start_decompress(&d.info);
  if (d.info.output_components != 4) return false;
  out.width = d.info.output_width;
  out.height = d.info.output_height;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t{d.info.output_scanline} * out.width * 4;
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return true;
}

// Row-by-row PNG decoding that averages k × k blocks as it goes, so that a
// photo meant for a 48-column preview never sits whole in memory.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view bytes;
  std::size_t offset = 0;
  PngReader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &PngReader::fail, &PngReader::warn);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
  // Broken files are reported by the load's own text, not on standard error.
  [[noreturn]] static void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void warn(png_structp, png_const_charp) {}
  static void read(png_structp png, png_bytep out, png_size_t size) {
    auto* self = static_cast<PngReader*>(png_get_io_ptr(png));
    if (self->bytes.size() - self->offset < size) png_error(png, "truncated");
    std::memcpy(out, self->bytes.data() + self->offset, size);
    self->offset += size;
  }
};

// Kept free of C++ objects with destructors between setjmp and longjmp.
bool png_reduced(PngReader& r, std::uint32_t min_width, std::uint32_t min_height, Rgba& out,
                 std::vector<std::uint8_t>& row, std::vector<std::uint32_t>& sums) {
  if (r.png == nullptr || r.info == nullptr) return false;
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, &PngReader::read);
  // The content is checked by decoding it; the checksums only cost time.
  png_set_crc_action(r.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(r.png, r.info);
  const std::uint32_t width = png_get_image_width(r.png, r.info);
  const std::uint32_t height = png_get_image_height(r.png, r.info);
  if (png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE) return false;
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != std::size_t{width} * 4) return false;
  std::uint32_t k = 1;
  if (min_width != 0 && min_height != 0) k = std::max<std::uint32_t>(1, std::min(width / (2 * min_width), height / (2 * min_height)));
  out.width = (width + k - 1) / k;
  out.height = (height + k - 1) / k;
  out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
  row.resize(std::size_t{width} * 4);
  sums.assign(std::size_t{out.width} * 4, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_read_row(r.png, row.data(), nullptr);
    if (k == 1) {
      std::memcpy(out.pixels.data() + std::size_t{y} * width * 4, row.data(), row.size());
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t* sum = &sums[std::size_t{x / k} * 4];
      const std::uint8_t* px = &row[std::size_t{x} * 4];
      sum[0] += px[0];
      sum[1] += px[1];
      sum[2] += px[2];
      sum[3] += px[3];
    }
    if ((y + 1) % k == 0 || y + 1 == height) {
      const std::uint32_t rows = (y % k) + 1;
      std::uint8_t* dst = out.pixels.data() + std::size_t{y / k} * out.width * 4;
      for (std::uint32_t ox = 0; ox < out.width; ++ox) {
        const std::uint32_t cols = std::min(k, width - ox * k);
        const std::uint32_t n = rows * cols;
        for (int c = 0; c < 4; ++c) dst[ox * 4 + c] = static_cast<std::uint8_t>((sums[ox * 4 + c] + n / 2) / n);
      }
      std::fill(sums.begin(), sums.end(), 0u);
    }
  }
  png_read_end(r.png, nullptr);
  return true;
}

// The common PNG (8-bit RGB or RGBA, not interlaced) read by kelvo_png's one
// inflate and block-averaged row by row as png_reduced does, to the same
// bytes. Only when the compressed data and the filtered rows fit the 64 MiB
// decoding budget together. Returns false for anything else, broken data
// included: the libpng path then decides.
constexpr std::size_t kWholeInflateBudget = 67'108'864;

template <std::size_t Bpp>
void reduce_row(const std::uint8_t* row, std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t k,
                std::vector<std::uint32_t>& sums, Rgba& out) {
  if (k == 1) {
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < Bpp; ++c) dst[x * 4 + c] = row[x * Bpp + c];
      if constexpr (Bpp == 3) dst[x * 4 + 3] = 0xFF;
    }
    return;
  }
  // Each output column's k source pixels, without a division per pixel.
  const std::uint8_t* px = row;
  for (std::uint32_t ox = 0; ox < out.width; ++ox) {
    const std::uint32_t cols = std::min(k, width - ox * k);
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::uint32_t j = 0; j < cols; ++j, px += Bpp) {
      s0 += px[0];
      s1 += px[1];
      s2 += px[2];
      if constexpr (Bpp == 4) s3 += px[3];
    }
    std::uint32_t* sum = &sums[std::size_t{ox} * 4];
    sum[0] += s0;
    sum[1] += s1;
    sum[2] += s2;
    sum[3] += Bpp == 4 ? s3 : 0xFFu * cols;
  }
  if ((y + 1) % k == 0 || y + 1 == height) {
    const std::uint32_t rows = (y % k) + 1;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y / k} * out.width * 4;
    for (std::uint32_t ox = 0; ox < out.width; ++ox) {
      const std::uint32_t n = rows * std::min(k, width - ox * k);
      for (int c = 0; c < 4; ++c) dst[ox * 4 + c] = static_cast<std::uint8_t>((sums[ox * 4 + c] + n / 2) / n);
    }
    std::fill(sums.begin(), sums.end(), 0u);
  }
}

bool png_whole(std::string_view bytes, std::uint32_t min_width, std::uint32_t min_height, Rgba& out) {
  kelvo_png::CommonHeader header;
  std::uint32_t k = 1;
  std::uint32_t y = 0;
  std::vector<std::uint32_t> sums;
  const auto accept = [&](const kelvo_png::CommonHeader& h) {
    header = h;
    if (min_width != 0 && min_height != 0) {
      k = std::max<std::uint32_t>(1, std::min(h.width / (2 * min_width), h.height / (2 * min_height)));
    }
    out.width = (h.width + k - 1) / k;
    out.height = (h.height + k - 1) / k;
    out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
    sums.assign(std::size_t{out.width} * 4, 0);
    return true;
  };
  const auto row = [&](const std::uint8_t* pixels) {
    if (header.channels == 4) {
      reduce_row<4>(pixels, y, header.width, header.height, k, sums, out);
    } else {
      reduce_row<3>(pixels, y, header.width, header.height, k, sums, out);
    }
    ++y;
  };
  if (kelvo_png::read_common_rows(bytes, kWholeInflateBudget, accept, row) == kelvo_png::CommonRows::Done) return true;
  out = Rgba{};
  return false;
}

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  bool begin(std::string_view bytes) {
    return png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) != 0;
  }
};

}  // namespace

ImageFormat sniff(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  static constexpr std::string_view kOthers[] = {
      "GIF87a", "GIF89a", "BM", std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
      std::string_view("\0\0\1\0", 4), "qoif", "8BPS", "#?RADIANCE", "DDS ", "farbfeld", std::string_view("\x76\x2f\x31\x01", 4),
  };
  for (std::string_view magic : kOthers) {
    if (starts_with(bytes, magic)) return ImageFormat::Other;
  }
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") return ImageFormat::Other;  // AVIF, HEIF
  return ImageFormat::Unknown;
}

std::optional<Dimensions> read_dimensions(ImageFormat format, std::string_view bytes) {
  switch (format) {
    case ImageFormat::Png: {
      // IHDR must be the first chunk; its size is read straight from it.
      if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      return Dimensions{be32(p + 16), be32(p + 20)};
    }
    case ImageFormat::Jpeg: {
      JpegDecompress d;
      if (!jpeg_header(d, bytes)) return std::nullopt;
      return Dimensions{d.info.image_width, d.info.image_height};
    }
    case ImageFormat::Webp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h)) return std::nullopt;
      return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::Other:
    case ImageFormat::Unknown:
      break;
  }
  return std::nullopt;
}

std::optional<Rgba> decode(ImageFormat format, std::string_view bytes, std::uint32_t min_width,
                           std::uint32_t min_height) {
  Rgba out;
  switch (format) {
    case ImageFormat::Png: {
      if (png_whole(bytes, min_width, min_height, out)) return out;
      {
        PngReader reader;
        reader.bytes = bytes;
        std::vector<std::uint8_t> row;
        std::vector<std::uint32_t> sums;
        if (png_reduced(reader, min_width, min_height, out, row, sums)) return out;
        if (reader.png == nullptr || png_get_interlace_type(reader.png, reader.info) == PNG_INTERLACE_NONE) {
          return std::nullopt;  // broken, not just interlaced
        }
      }
      // Interlaced: the passes need the whole picture.
      PngImage png;
      if (!png.begin(bytes)) return std::nullopt;
      png.image.format = PNG_FORMAT_RGBA;
      out.width = png.image.width;
      out.height = png.image.height;
      out.pixels.resize(PNG_IMAGE_SIZE(png.image));
      if (!png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
      return out;
    }
    case ImageFormat::Jpeg: {
      JpegDecompress d;
      if (!jpeg_header(d, bytes)) return std::nullopt;
      if (!jpeg_pixels(d, min_width, min_height, out)) return std::nullopt;
      return out;
    }
    case ImageFormat::Webp: {
      int w = 0, h = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      if (!WebPGetInfo(data, bytes.size(), &w, &h)) return std::nullopt;
      out.width = static_cast<std::uint32_t>(w);
      out.height = static_cast<std::uint32_t>(h);
      out.pixels.resize(std::size_t{out.width} * out.height * 4);
      if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 4)) return std::nullopt;
      return out;
    }
    case ImageFormat::Other:
    case ImageFormat::Unknown:
      break;
  }
  return std::nullopt;
}

Rgba resize(const Rgba& image, std::uint32_t width, std::uint32_t height) {
  Rgba out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  stbir_resize_uint8_generic(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                             out.pixels.data(), static_cast<int>(width), static_cast<int>(height), 0, 4, 3, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

}  // namespace kelvo_tui::app::media::codecs
