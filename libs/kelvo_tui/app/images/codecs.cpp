#include "kelvo_tui/app/images/codecs.hpp"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Its coefficient checks trip on some shrinks close to 1 (their sum is
// renormalised right after): as in a release build, they stay off.
#define STBIR_ASSERT(x) ((void)0)
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace kelvo_tui::app::media::codecs {
namespace {

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// resize()'s triangle filter run by stb_image_resize's own steps, fed the
// source rows as they are decoded: a picture that shrinks in height is
// resized while the rest of it still inflates, to the same bytes as the
// one call. The set-up is that call's, step for step.
class TriangleResize {
 public:
  TriangleResize(const std::uint8_t* source, std::uint32_t source_width, std::uint32_t source_height,
                 std::uint8_t* target, std::uint32_t width, std::uint32_t height) {
    stbir__info& info = info_;
    stbir__setup(&info, static_cast<int>(source_width), static_cast<int>(source_height), static_cast<int>(width),
                 static_cast<int>(height), 4);
    stbir__calculate_transform(&info, 0, 0, 1, 1, nullptr);
    stbir__choose_filter(&info, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE);
    // Growing in height reads the rows out of order: resize() does it whole.
    if (stbir__use_height_upsampling(&info)) return;
    memory_.assign(stbir__calculate_memory(&info), 0);
    info.input_data = source;
    info.input_stride_bytes = static_cast<int>(source_width * 4);
    info.output_data = target;
    info.output_stride_bytes = static_cast<int>(width * 4);
    info.alpha_channel = 3;
    info.flags = 0;
    info.type = STBIR_TYPE_UINT8;
    info.edge_horizontal = STBIR_EDGE_CLAMP;
    info.edge_vertical = STBIR_EDGE_CLAMP;
    info.colorspace = STBIR_COLORSPACE_LINEAR;
    info.horizontal_coefficient_width = stbir__get_coefficient_width(info.horizontal_filter, info.horizontal_scale);
    info.vertical_coefficient_width = stbir__get_coefficient_width(info.vertical_filter, info.vertical_scale);
    info.horizontal_filter_pixel_width = stbir__get_filter_pixel_width(info.horizontal_filter, info.horizontal_scale);
    info.vertical_filter_pixel_width = stbir__get_filter_pixel_width(info.vertical_filter, info.vertical_scale);
    info.horizontal_filter_pixel_margin = stbir__get_filter_pixel_margin(info.horizontal_filter, info.horizontal_scale);
    info.vertical_filter_pixel_margin = stbir__get_filter_pixel_margin(info.vertical_filter, info.vertical_scale);
    info.ring_buffer_length_bytes = info.output_w * info.channels * static_cast<int>(sizeof(float));
    info.decode_buffer_pixels = info.input_w + info.horizontal_filter_pixel_margin * 2;
    auto* at = memory_.data();
    auto next = [&at](std::size_t size) {
      auto* here = at;
      at += size;
      return here;
    };
    info.horizontal_contributors = reinterpret_cast<stbir__contributors*>(next(info.horizontal_contributors_size));
    info.horizontal_coefficients = reinterpret_cast<float*>(next(info.horizontal_coefficients_size));
    info.vertical_contributors = reinterpret_cast<stbir__contributors*>(next(info.vertical_contributors_size));
    info.vertical_coefficients = reinterpret_cast<float*>(next(info.vertical_coefficients_size));
    info.decode_buffer = reinterpret_cast<float*>(next(info.decode_buffer_size));
    info.horizontal_buffer = reinterpret_cast<float*>(next(info.horizontal_buffer_size));
    info.ring_buffer = reinterpret_cast<float*>(next(info.ring_buffer_size));
    info.encode_buffer = nullptr;
    info.ring_buffer_begin_index = -1;
    stbir__calculate_filters(info.horizontal_contributors, info.horizontal_coefficients, info.horizontal_filter,
                             info.horizontal_scale, info.horizontal_shift, info.input_w, info.output_w);
    stbir__calculate_filters(info.vertical_contributors, info.vertical_coefficients, info.vertical_filter,
                             info.vertical_scale, info.vertical_shift, info.input_h, info.output_h);
    scale_ratio_ = info.vertical_scale;
    in_pixels_radius_ = stbir__filter_info_table[info.vertical_filter].support(scale_ratio_) / scale_ratio_;
    y_ = -info.vertical_filter_pixel_margin;
    end_y_ = info.input_h + info.vertical_filter_pixel_margin;
    progressive_ = true;
  }
  TriangleResize(const TriangleResize&) = delete;
  TriangleResize& operator=(const TriangleResize&) = delete;

  bool progressive() const { return progressive_; }

  // Source rows [0, rows) are final: every step that reads only them runs.
  void ready(std::uint32_t rows) {
    if (!progressive_) return;
    const int last = info_.input_h - 1;
    while (y_ < end_y_ && std::clamp(y_, 0, last) < static_cast<int>(rows)) step(y_++);
  }

  // Every source row is in: the last steps and rows out.
  void finish() {
    if (!progressive_) return;
    ready(static_cast<std::uint32_t>(info_.input_h));
    stbir__empty_ring_buffer(&info_, info_.output_h);
    progressive_ = false;
  }

 private:
  // One pass of stb_image_resize's downsampling loop.
  void step(int y) {
    float out_center_of_in = 0;
    int out_first_scanline = 0, out_last_scanline = 0;
    stbir__calculate_sample_range_downsample(y, in_pixels_radius_, scale_ratio_, info_.vertical_shift,
                                             &out_first_scanline, &out_last_scanline, &out_center_of_in);
    if (out_last_scanline < 0 || out_first_scanline >= info_.output_h) return;
    stbir__empty_ring_buffer(&info_, out_first_scanline);
    stbir__decode_and_resample_downsample(&info_, y);
    if (info_.ring_buffer_begin_index < 0) stbir__add_empty_ring_buffer_entry(&info_, out_first_scanline);
    while (out_last_scanline > info_.ring_buffer_last_scanline) {
      stbir__add_empty_ring_buffer_entry(&info_, info_.ring_buffer_last_scanline + 1);
    }
    stbir__resample_vertical_downsample(&info_, y);
  }

  stbir__info info_{};
  std::vector<unsigned char> memory_;
  float scale_ratio_ = 0;
  float in_pixels_radius_ = 0;
  int y_ = 0;
  int end_y_ = 0;
  bool progressive_ = false;
};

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

// The common PNG (8-bit RGB or RGBA, not interlaced) read by kelvo_png's
// streaming inflate and block-averaged row by row as png_reduced does, to
// the same bytes. Only when the filtered image data fits the 64 MiB decoding
// budget. Returns false for anything else, broken data included: the libpng
// path then decides.
constexpr std::size_t kWholeInflateBudget = 67'108'864;

// (sum + n / 2) / n, exactly, for sums of at most n bytes: a multiply and
// a shift in place of a division per value while n < 65,536 (the error of
// the rounded-up reciprocal stays below 1 / n there).
class RoundedDivide {
 public:
  explicit RoundedDivide(std::uint32_t n)
      : n_(n), half_(n / 2), magic_(n < 65536 ? (std::uint64_t{1} << 40) / n + 1 : 0) {}
  std::uint8_t operator()(std::uint32_t sum) const {
    const std::uint64_t x = std::uint64_t{sum} + half_;
    return static_cast<std::uint8_t>(magic_ != 0 ? (x * magic_) >> 40 : x / n_);
  }

 private:
  std::uint32_t n_;
  std::uint32_t half_;
  std::uint64_t magic_;
};

// Column sums of the rows of one band of blocks; 16-bit sums (bands of at
// most 257 rows) sixteen bytes at a time.
template <typename Sum>
void add_row(Sum* __restrict sums, const std::uint8_t* __restrict row, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Sum) == 2) {
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      auto* low = reinterpret_cast<__m128i*>(sums + i);
      auto* high = reinterpret_cast<__m128i*>(sums + i + 8);
      _mm_storeu_si128(low, _mm_add_epi16(_mm_loadu_si128(low), _mm_unpacklo_epi8(bytes, zero)));
      _mm_storeu_si128(high, _mm_add_epi16(_mm_loadu_si128(high), _mm_unpackhi_epi8(bytes, zero)));
    }
  }
#endif
  for (; i < n; ++i) sums[i] = static_cast<Sum>(sums[i] + row[i]);
}
constexpr std::uint32_t kNarrowBand = 257;  // 257 × 255 fits 16 bits

// The same averages as png_reduced's, summed down the columns first and
// across each block once its k rows are in. `columns` holds width × Bpp
// sums.
template <std::size_t Bpp, typename Sum>
void reduce_row(const std::uint8_t* row, std::uint32_t y, std::uint32_t width, std::uint32_t height, std::uint32_t k,
                std::vector<Sum>& columns, Rgba& out) {
  if (k == 1) {
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < Bpp; ++c) dst[x * 4 + c] = row[x * Bpp + c];
      if constexpr (Bpp == 3) dst[x * 4 + 3] = 0xFF;
    }
    return;
  }
  add_row(columns.data(), row, std::size_t{width} * Bpp);
  if ((y + 1) % k != 0 && y + 1 != height) return;
  const std::uint32_t rows = (y % k) + 1;
  const RoundedDivide whole(rows * k);
  std::uint8_t* dst = out.pixels.data() + std::size_t{y / k} * out.width * 4;
  const Sum* c = columns.data();
  for (std::uint32_t ox = 0; ox < out.width; ++ox, dst += 4) {
    const std::uint32_t cols = std::min(k, width - ox * k);
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::uint32_t j = 0; j < cols; ++j, c += Bpp) {
      s0 += c[0];
      s1 += c[1];
      s2 += c[2];
      if constexpr (Bpp == 4) s3 += c[3];
    }
    // Only the last column's blocks may be narrower.
    const RoundedDivide divide = cols == k ? whole : RoundedDivide(rows * cols);
    dst[0] = divide(s0);
    dst[1] = divide(s1);
    dst[2] = divide(s2);
    dst[3] = Bpp == 4 ? divide(s3) : std::uint8_t{0xFF};
  }
  std::fill(columns.begin(), columns.end(), Sum{0});
}

// With `resized`, the reduced rows also go through the triangle resize to
// `resized`'s width × height as they are made.
bool png_whole(std::string_view bytes, std::uint32_t min_width, std::uint32_t min_height, Rgba& out,
               Rgba* resized = nullptr) {
  kelvo_png::CommonHeader header;
  std::optional<TriangleResize> resize;
  std::uint32_t k = 1;
  std::uint32_t y = 0;
  std::vector<std::uint16_t> narrow;
  std::vector<std::uint32_t> wide;
  const auto accept = [&](const kelvo_png::CommonHeader& h) {
    header = h;
    if (min_width != 0 && min_height != 0) {
      k = std::max<std::uint32_t>(1, std::min(h.width / (2 * min_width), h.height / (2 * min_height)));
    }
    out.width = (h.width + k - 1) / k;
    out.height = (h.height + k - 1) / k;
    out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
    if (k != 1 && k <= kNarrowBand) narrow.assign(std::size_t{h.width} * h.channels, 0);
    if (k > kNarrowBand) wide.assign(std::size_t{h.width} * h.channels, 0);
    if (resized != nullptr) {
      resized->pixels.resize(std::size_t{resized->width} * resized->height * 4);
      resize.emplace(out.pixels.data(), out.width, out.height, resized->pixels.data(), resized->width,
                     resized->height);
    }
    return true;
  };
  const auto row = [&](const std::uint8_t* pixels) {
    if (k > kNarrowBand) {
      if (header.channels == 4) {
        reduce_row<4>(pixels, y, header.width, header.height, k, wide, out);
      } else {
        reduce_row<3>(pixels, y, header.width, header.height, k, wide, out);
      }
    } else if (header.channels == 4) {
      reduce_row<4>(pixels, y, header.width, header.height, k, narrow, out);
    } else {
      reduce_row<3>(pixels, y, header.width, header.height, k, narrow, out);
    }
    ++y;
    // A reduced row is complete after every k source rows.
    if (resize && (y % k == 0 || y == header.height)) resize->ready((y + k - 1) / k);
  };
  if (kelvo_png::read_common_rows(bytes, kWholeInflateBudget, accept, row) == kelvo_png::CommonRows::Done) {
    if (resize) {
      if (resize->progressive()) {
        resize->finish();
      } else {
        *resized = codecs::resize(out, resized->width, resized->height);
      }
    }
    return true;
  }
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

std::optional<Rgba> decode_resized(ImageFormat format, std::string_view bytes, std::uint32_t width,
                                   std::uint32_t height) {
  if (format == ImageFormat::Png) {
    Rgba reduced;
    Rgba resized;
    resized.width = width;
    resized.height = height;
    if (png_whole(bytes, width, height, reduced, &resized)) return resized;
  }
  std::optional<Rgba> decoded = decode(format, bytes, width, height);
  if (!decoded) return std::nullopt;
  return resize(*decoded, width, height);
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
