/*
 * Turns the bytes of a picture file into RGBA pixels whose longer side stays within a limit.
 * decode recognises the format by its first bytes, reads the size from the header and refuses a
 * bad one, then calls the decoder for that format. Each decoder checks the size again as its own
 * reader reports it, then feeds rows from top to bottom to a BoxScaler, whose finish hands over
 * the pixels. Errors inside libpng and libjpeg come back by longjmp, so the functions that call
 * setjmp are kept small and the buffers live in their callers.
 */
#include "kelvo_desktop/images/decode.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "kelvo_png/common_rows.hpp"

namespace kelvo_desktop::images {

namespace {

// The bytes pass through unsigned char because a signed char of 0x80 or more would fill the upper
// bits with ones. Nothing here checks the length: the caller must know that at + 1 is inside b.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// Source rows in, the box-filtered picture out: each target pixel is the
// average of the source pixels whose floor-scaled position lands on it.
class BoxScaler {
 public:
  BoxScaler(Dimensions source, Dimensions target) : source_(source), target_(target) {
    out_.width = target.width;
    out_.height = target.height;
    out_.rgba.resize(static_cast<std::size_t>(target.width) * target.height * 4);
    // With equal sizes each row is written straight to the output, and the counts and sums are
    // never allocated.
    direct_ = source.width == target.width && source.height == target.height;
    if (!direct_) {
      xcount_.assign(target.width, 0);
      for (std::uint32_t x = 0; x < source.width; ++x) {
        // Counts the source columns that land on each target column. From 5 columns to 2, x * 2 /
        // 5 gives 0, 0, 0, 1, 1, so the counts are 3 and 2. They add up to the source width, which
        // is why the runs in add use up exactly one row.
        ++xcount_[static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * target.width / source.width)];
      }
      sums_.assign(static_cast<std::size_t>(target.width) * 4, 0);
    }
  }

  // The next source row: source.width × 4 bytes.
  void row(const std::uint8_t* rgba) { add<4>(rgba, nullptr); }
  // The same from RGB (3 bytes a pixel, opaque); `scratch` holds a row of
  // RGBA for a picture that is not scaled.
  void row_rgb(const std::uint8_t* rgb, std::uint8_t* scratch) { add<3>(rgb, scratch); }

  // Tells a caller whether as many rows came in as the source is high.
  bool complete() const { return y_ == source_.height; }

  // The last group of rows has no later row to close it, so it is flushed here. The pixels are
  // moved out, so this is to be called once, after the last row.
  Pixels finish() {
    if (!direct_ && rows_ > 0) flush();
    return std::move(out_);
  }

 private:
  template <std::size_t N>
  void add(const std::uint8_t* px, std::uint8_t* scratch) {
    // Rows beyond the source height are dropped, as they would be written past the end of the
    // output.
    if (y_ >= source_.height) return;
    if (direct_) {
      std::uint8_t* dst = out_.rgba.data() + static_cast<std::size_t>(y_) * source_.width * 4;
      if constexpr (N == 4) {
        std::memcpy(dst, px, static_cast<std::size_t>(source_.width) * 4);
      } else {
        (void)scratch;
        for (std::uint32_t x = 0; x < source_.width; ++x) {
          dst[x * 4] = px[x * 3];
          dst[x * 4 + 1] = px[x * 3 + 1];
          dst[x * 4 + 2] = px[x * 3 + 2];
          dst[x * 4 + 3] = 0xFF;
        }
      }
      ++y_;
      return;
    }
    // Rows are grouped like columns: from 5 rows to 2, the groups are 0, 0, 0, 1, 1. The group
    // number never goes down, so a change means the former group is complete and can be averaged.
    // This is why rows must arrive in order.
    const auto ty = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y_) * target_.height / source_.height);
    if (ty != group_ && rows_ > 0) flush();
    group_ = ty;
    // Source pixels of one target column lie side by side: a run each.
    const std::uint8_t* p = px;
    for (std::uint32_t tx = 0; tx < target_.width; ++tx) {
      std::uint32_t r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = xcount_[tx]; k > 0; --k, p += N) {
        r += p[0];
        g += p[1];
        b += p[2];
        if constexpr (N == 4) {
          a += p[3];
        } else {
          a += 0xFF;
        }
      }
      std::uint32_t* s = &sums_[static_cast<std::size_t>(tx) * 4];
      s[0] += r;
      s[1] += g;
      s[2] += b;
      s[3] += a;
    }
    ++rows_;
    ++y_;
  }

  // Writes one target row from the sums. Adding n / 2 before dividing rounds to the nearest value:
  // a sum of 7 over 2 pixels gives 4, not 3. Sums and row count are cleared for the next group.
  void flush() {
    std::uint8_t* dst = out_.rgba.data() + static_cast<std::size_t>(group_) * target_.width * 4;
    for (std::uint32_t tx = 0; tx < target_.width; ++tx) {
      const std::uint64_t n = static_cast<std::uint64_t>(xcount_[tx]) * rows_;
      std::uint32_t* s = &sums_[static_cast<std::size_t>(tx) * 4];
      for (int c = 0; c < 4; ++c) {
        dst[tx * 4 + static_cast<std::uint32_t>(c)] = n ? static_cast<std::uint8_t>((s[c] + n / 2) / n) : 0;
        s[c] = 0;
      }
    }
    rows_ = 0;
  }

  Dimensions source_;
  Dimensions target_;
  bool direct_ = false;
  std::vector<std::uint32_t> xcount_;
  // A target pixel averages at most about (16384 / 512 + 1)² source
  // pixels: 32 bits hold their sums.
  std::vector<std::uint32_t> sums_;
  std::uint32_t y_ = 0;
  std::uint32_t group_ = 0;
  std::uint32_t rows_ = 0;
  Pixels out_;
};

// ---- PNG -------------------------------------------------------------------

struct PngInput {
  std::string_view bytes;
  std::size_t at = 0;
  static void read(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // at never passes the end, so the subtraction cannot wrap. png_error does not return; it
    // reaches fail, which jumps out.
    if (in->bytes.size() - in->at < n) png_error(png, "truncated");
    std::memcpy(out, in->bytes.data() + in->at, n);
    in->at += n;
  }
  // libpng requires that an error handler does not return. This jumps to the latest setjmp, so
  // png_header and png_rows each set their own: a jump target is valid only while the function
  // that set it is still running.
  [[noreturn]] static void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void warn(png_structp, png_const_charp) {}
};

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngInput input;
  Dimensions size;
  int passes = 1;
  // The state lives in decode_png, outside the functions a longjmp leaves, so this runs on every
  // return there, also when the info struct was never made.
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Kept free of C++ objects with destructors between setjmp and longjmp.
bool png_header(PngState& s) {
  // setjmp gives 0 when first passed and 1 when a libpng error jumps back to it.
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s.input, &PngInput::read);
  png_set_user_limits(s.png, kMaxSide, kMaxSide);
  // Checksums cost a tenth of the decode; a damaged chunk still fails to
  // inflate or ends short.
  png_set_crc_action(s.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(s.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(s.png, s.info);
  s.size = {png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info)};
  // These transforms turn palette, grey, low-depth and 16-bit pictures into 8-bit RGBA. They have
  // to be requested before png_read_update_info, which works out the row size that results.
  png_set_expand(s.png);
  png_set_strip_16(s.png);
  png_set_gray_to_rgb(s.png);
  png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
  // Gives 7 passes for an interlaced picture and 1 for any other.
  s.passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  // The row buffers hold four bytes a pixel, so any other row size is refused before a row is
  // read.
  return png_get_rowbytes(s.png, s.info) == static_cast<png_size_t>(s.size.width) * 4;
}

// Reads either row by row into `row` or, when `whole` is given, into a buffer for the full
// picture. Both belong to the caller, so a jump out of here leaks nothing.
bool png_rows(PngState& s, std::uint8_t* row, std::uint8_t* whole, BoxScaler* scaler) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  const std::size_t stride = static_cast<std::size_t>(s.size.width) * 4;
  if (whole) {
    // Interlaced: every pass writes the whole picture.
    for (int pass = 0; pass < s.passes; ++pass) {
      for (std::uint32_t y = 0; y < s.size.height; ++y) png_read_row(s.png, whole + y * stride, nullptr);
    }
    // Rows are complete only after the last pass, so the scaler gets them afterwards.
    for (std::uint32_t y = 0; y < s.size.height; ++y) scaler->row(whole + y * stride);
    return true;
  }
  for (std::uint32_t y = 0; y < s.size.height; ++y) {
    png_read_row(s.png, row, nullptr);
    scaler->row(row);
  }
  return true;
}

// The usual photo or screenshot (8-bit RGB or RGBA, not interlaced, no
// colour key) read by kelvo_png, each row going to the box filter as it is
// unfiltered. Nothing for any other PNG, which libpng reads.
std::optional<Decoded> decode_png_common(std::string_view b, std::uint32_t max_side) {
  Decoded out;
  std::optional<BoxScaler> scaler;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> rgba;
  // Has to run before the first row, because it makes the scaler and sets the channel count that
  // the row callback uses. When it returns false, the size and error are already in `out`, and the
  // Refused case returns them as they are.
  const auto accept = [&](const kelvo_png::CommonHeader& header) {
    out.full = Dimensions{header.width, header.height};
    if (std::string e = size_error(out.full); !e.empty()) {
      out.error = std::move(e);
      return false;
    }
    channels = header.channels;
    scaler.emplace(out.full, scaled_size(out.full, max_side));
    if (channels == 3) rgba.resize(static_cast<std::size_t>(header.width) * 4);
    return true;
  };
  const auto row = [&](const std::uint8_t* pixels) {
    if (channels == 4) {
      scaler->row(pixels);
    } else {
      scaler->row_rgb(pixels, rgba.data());
    }
  };
  // Only NotCommon lets decode_png go on to libpng. Broken data is reported at once and not tried
  // a second time.
  switch (kelvo_png::read_common_rows(b, std::numeric_limits<std::size_t>::max(), accept, row)) {
    case kelvo_png::CommonRows::NotCommon: return std::nullopt;
    case kelvo_png::CommonRows::Refused: return out;
    case kelvo_png::CommonRows::Broken: out.error = "broken or truncated PNG data"; return out;
    case kelvo_png::CommonRows::Done: break;
  }
  out.pixels = scaler->finish();
  return out;
}

Decoded decode_png(std::string_view bytes, std::uint32_t max_side) {
  if (auto common = decode_png_common(bytes, max_side)) return std::move(*common);
  Decoded out;
  PngState s;
  s.input.bytes = bytes;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &PngInput::fail, &PngInput::warn);
  if (!s.png) return {std::nullopt, {}, "out of memory"};
  s.info = png_create_info_struct(s.png);
  if (!s.info) return {std::nullopt, {}, "out of memory"};
  if (!png_header(s)) return {std::nullopt, {}, "broken PNG header"};
  out.full = s.size;
  if (std::string e = size_error(s.size); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  // The scaler and buffers are made between the two functions that call setjmp, so no longjmp
  // skips their destructors.
  BoxScaler scaler(s.size, scaled_size(s.size, max_side));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(s.size.width) * 4);
  std::vector<std::uint8_t> whole;
  // An interlaced picture needs memory at full size whatever the target: 4000 by 3000 takes
  // 48,000,000 bytes.
  if (s.passes > 1) whole.resize(static_cast<std::size_t>(s.size.width) * s.size.height * 4);
  if (!png_rows(s, row.data(), whole.empty() ? nullptr : whole.data(), &scaler)) {
    out.error = "broken or truncated PNG data";
    return out;
  }
  out.pixels = scaler.finish();
  return out;
}

// ---- JPEG ------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to it, and the handlers cast that
  // pointer to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool ended_early;
};
// Takes the place of libjpeg's own error exit, which ends the process.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Warnings stay quiet; the one that says the data ended early is kept.
void jpeg_quiet(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(info->err)->ended_early = true;
}

struct JpegState {
  jpeg_decompress_struct info{};
  JpegError error{};
  // Set once the decompressor exists, so that the destructor does not destroy one that was never
  // created.
  bool made = false;
  ~JpegState() {
    if (made) jpeg_destroy_decompress(&info);
  }
};

bool jpeg_header(JpegState& s, std::string_view bytes) {
  // The error manager and the jump target come before jpeg_create_decompress, since creating the
  // decompressor can already report an error.
  s.info.err = jpeg_std_error(&s.error.mgr);
  s.error.mgr.error_exit = jpeg_fail;
  s.error.mgr.emit_message = jpeg_quiet;
  if (setjmp(s.error.jump)) return false;
  jpeg_create_decompress(&s.info);
  s.made = true;
  jpeg_mem_src(&s.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  return jpeg_read_header(&s.info, TRUE) == JPEG_HEADER_OK;
}

bool jpeg_start(JpegState& s, unsigned denom) {
  if (setjmp(s.error.jump)) return false;
  // Output settings count only between reading the header and starting the decoder. This colour
  // space is an extension of libjpeg-turbo that writes four bytes a pixel, as the row buffer and
  // the scaler expect.
  s.info.out_color_space = JCS_EXT_RGBA;
  s.info.scale_num = 1;
  s.info.scale_denom = denom;
  jpeg_start_decompress(&s.info);
  return s.info.output_components == 4;
}

bool jpeg_rows(JpegState& s, std::uint8_t* row, BoxScaler* scaler) {
  if (setjmp(s.error.jump)) return false;
  while (s.info.output_scanline < s.info.output_height) {
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&s.info, rows, 1) != 1) return false;
    scaler->row(row);
  }
  // Data that ends early reads as grey rows with a warning: a truncated
  // file is an error, not a half-grey picture.
  return !s.error.ended_early;
}

Decoded decode_jpeg(std::string_view bytes, std::uint32_t max_side) {
  Decoded out;
  JpegState s;
  if (!jpeg_header(s, bytes)) return {std::nullopt, {}, "broken JPEG header"};
  out.full = {s.info.image_width, s.info.image_height};
  if (std::string e = size_error(out.full); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  // libjpeg does not convert these colour spaces to RGB, so they get an error of their own before
  // decoding starts.
  if (s.info.jpeg_color_space == JCS_CMYK || s.info.jpeg_color_space == JCS_YCCK) {
    out.error = "CMYK JPEG pictures are not shown";
    return out;
  }
  const Dimensions target = scaled_size(out.full, max_side);
  // The decoder's own reduction, as far as it stays at least the target.
  unsigned denom = 1;
  // For 4000 by 3000 with a limit of 1000, the target is 1000 by 750. Halving goes on to 4, which
  // gives exactly that size; 8 would give 500 by 375 and is not taken. The box filter does
  // whatever reduction is left.
  while (denom < 8 && (out.full.width / (denom * 2)) >= target.width && (out.full.height / (denom * 2)) >= target.height) {
    denom *= 2;
  }
  if (!jpeg_start(s, denom)) {
    out.error = "broken JPEG data";
    return out;
  }
  // libjpeg rounds a reduced size up, so the scaler takes the size the decoder reports and not a
  // division made here.
  const Dimensions decoded{s.info.output_width, s.info.output_height};
  BoxScaler scaler(decoded, target);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(decoded.width) * 4);
  if (!jpeg_rows(s, row.data(), &scaler) || !scaler.complete()) {
    out.error = "broken or truncated JPEG data";
    return out;
  }
  out.pixels = scaler.finish();
  return out;
}

// ---- TIFF ------------------------------------------------------------------

struct TiffInput {
  std::string_view bytes;
  toff_t at = 0;
  static tsize_t read(thandle_t h, tdata_t out, tsize_t n) {
    auto* in = static_cast<TiffInput*>(h);
    // seek can leave the position past the end, and reading there gives 0 bytes.
    if (n < 0 || in->at >= in->bytes.size()) return 0;
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(n), in->bytes.size() - in->at);
    std::memcpy(out, in->bytes.data() + in->at, take);
    in->at += take;
    return static_cast<tsize_t>(take);
  }
  static tsize_t write(thandle_t, tdata_t, tsize_t) { return 0; }
  // The new position is not limited to the data, because read checks it. An unknown `whence`
  // counts from the start.
  static toff_t seek(thandle_t h, toff_t off, int whence) {
    auto* in = static_cast<TiffInput*>(h);
    toff_t base = whence == SEEK_CUR ? in->at : whence == SEEK_END ? in->bytes.size() : 0;
    in->at = base + off;
    return in->at;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return static_cast<TiffInput*>(h)->bytes.size(); }
  // Returning 0 says that the data cannot be mapped, so libtiff goes through read and seek.
  static int map(thandle_t, tdata_t*, toff_t*) { return 0; }
  static void unmap(thandle_t, tdata_t, toff_t) {}
};

Decoded decode_tiff(std::string_view bytes, std::uint32_t max_side) {
  // libtiff reports through process-wide handlers: quiet, the result says it.
  static const bool quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  Decoded out;
  // Declared before the TIFF handle so that it is destroyed after it: TIFFClose may still call
  // back with this pointer.
  TiffInput input{bytes, 0};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpen("image", "rm", &input, &TiffInput::read, &TiffInput::write, &TiffInput::seek, &TiffInput::close,
                     &TiffInput::size, &TiffInput::map, &TiffInput::unmap),
      TIFFClose);
  if (!tif) return {std::nullopt, {}, "broken TIFF header"};
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return {std::nullopt, {}, "broken TIFF header"};
  }
  out.full = {w, h};
  if (std::string e = size_error(out.full); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  // libtiff fills the picture as a whole, so this takes four bytes for each source pixel before
  // any scaling.
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // The orientation puts the top row first, as the scaler needs, and the final 1 makes libtiff
  // stop at the first error.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    out.error = "broken or truncated TIFF data";
    return out;
  }
  BoxScaler scaler(out.full, scaled_size(out.full, max_side));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t* src = raster.data() + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      // Each raster word packs four channels. Taking them out with libtiff's macros gives the same
      // bytes on any byte order.
      row[x * 4] = static_cast<std::uint8_t>(TIFFGetR(src[x]));
      row[x * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(src[x]));
      row[x * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(src[x]));
      row[x * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(src[x]));
    }
    scaler.row(row.data());
  }
  out.pixels = scaler.finish();
  return out;
}

// ---- BMP -------------------------------------------------------------------

std::optional<Dimensions> bmp_dimensions(std::string_view b) {
  // The height field ends at byte 26. The header must also have at least 40 bytes, all present, so
  // 54 bytes exist from here on and decode_bmp can read its fields, the last of which ends at byte
  // 34, without checks of its own.
  if (b.size() < 26) return std::nullopt;
  const std::uint32_t header = le32(b, 14);
  if (header < 40 || b.size() < 14 + static_cast<std::size_t>(header)) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(b, 18));
  const auto h = static_cast<std::int32_t>(le32(b, 22));
  // A negative height is valid and means that rows run from the top. INT32_MIN is refused because
  // negating it overflows.
  if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

// Uncompressed 24- and 32-bit pictures (the 32-bit ones also with the
// usual BGRA masks).
Decoded decode_bmp(std::string_view b, std::uint32_t max_side) {
  Decoded out;
  const auto d = bmp_dimensions(b);
  if (!d) return {std::nullopt, {}, "broken BMP header"};
  out.full = *d;
  if (std::string e = size_error(out.full); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  // bmp_dimensions returns the height without its sign, so the field is read again for the row
  // order.
  const bool top_down = static_cast<std::int32_t>(le32(b, 22)) < 0;
  const std::uint32_t bpp = le16(b, 28);
  const std::uint32_t compression = le32(b, 30);
  const std::uint32_t offset = le32(b, 10);
  if (!((bpp == 24 && compression == 0) || (bpp == 32 && (compression == 0 || compression == 3)))) {
    out.error = "this kind of BMP is not shown";
    return out;
  }
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 15 bytes, and the formula
  // gives 16.
  const std::uint64_t stride = (static_cast<std::uint64_t>(bpp) * d->width + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap. Counting the whole rows that
  // fit, instead of multiplying stride by height, avoids an overflow.
  if (offset > b.size() || (b.size() - offset) / stride < d->height) {
    out.error = "truncated BMP data";
    return out;
  }
  BoxScaler scaler(*d, scaled_size(*d, max_side));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(d->width) * 4);
  const std::size_t px = bpp / 8;
  for (std::uint32_t y = 0; y < d->height; ++y) {
    // In the bottom-up order, the top row of a picture 10 high is row 9 in the file.
    const std::uint32_t src_y = top_down ? y : d->height - 1 - y;
    const char* src = b.data() + offset + src_y * stride;
    for (std::uint32_t x = 0; x < d->width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(src + x * px);
      // The file stores blue, green, red.
      row[x * 4] = p[2];
      row[x * 4 + 1] = p[1];
      row[x * 4 + 2] = p[0];
      // Most 32-bit files leave the fourth byte 0: read as opaque.
      row[x * 4 + 3] = 0xFF;
    }
    scaler.row(row.data());
  }
  out.pixels = scaler.finish();
  return out;
}

// ---- GIF -------------------------------------------------------------------

struct GifInput {
  std::string_view bytes;
  std::size_t at = 0;
  static int read(GifFileType* gif, GifByteType* out, int n) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    if (n <= 0) return 0;
    // `at` stays within the data, so near the end this gives fewer bytes than asked, which giflib
    // treats as a read error.
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(n), in->bytes.size() - in->at);
    std::memcpy(out, in->bytes.data() + in->at, take);
    in->at += take;
    return static_cast<int>(take);
  }
};

// The first frame only, drawn on the picture's canvas.
Decoded decode_gif(std::string_view bytes, std::uint32_t max_side) {
  Decoded out;
  GifInput input{bytes, 0};
  int err = 0;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&input, &GifInput::read, &err), [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (!gif) return {std::nullopt, {}, "broken GIF header"};
  out.full = {static_cast<std::uint32_t>(std::max(0, gif->SWidth)), static_cast<std::uint32_t>(std::max(0, gif->SHeight))};
  if (out.full.width == 0 || out.full.height == 0) return {std::nullopt, out.full, "broken GIF header"};
  if (std::string e = size_error(out.full); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  // No pixel index is negative, so -1 means that no colour is transparent.
  int transparent = -1;
  // Passes over extension records up to the first image, which returns from inside the loop.
  // Leaving the loop means that no usable image was found, and the error after it is given.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) break;
      // ext[0] is the length of the block that follows it. The lowest bit of its first byte says
      // whether there is a transparent colour, and its fourth byte is that colour's index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // All sub-blocks have to be read, until giflib gives null, before the next record can be.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return {std::nullopt, out.full, "broken GIF data"};
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) break;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
    const GifImageDesc& desc = gif->Image;
    // The frame's own colour table goes before the one for the whole picture.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) break;
    const auto fw = static_cast<std::uint32_t>(desc.Width);
    const auto fh = static_cast<std::uint32_t>(desc.Height);
    // Starts as transparent black, which remains wherever the frame does not reach or has a
    // transparent pixel.
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(out.full.width) * out.full.height * 4, 0);
    std::vector<GifPixelType> line(fw);
    std::vector<std::uint32_t> order(fh);
    if (desc.Interlace) {
      std::uint32_t k = 0;
      // Maps lines as stored to rows as shown, in four passes. A height of 10 gives 0, 8, 4, 2, 6,
      // 1, 3, 5, 7, 9, so each row appears once and `order` is filled exactly.
      for (auto [start, step] : {std::pair<std::uint32_t, std::uint32_t>{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (std::uint32_t y = start; y < fh; y += step) order[k++] = y;
      }
    } else {
      for (std::uint32_t y = 0; y < fh; ++y) order[y] = y;
    }
    for (std::uint32_t i = 0; i < fh; ++i) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
        out.error = "broken or truncated GIF data";
        return out;
      }
      const std::uint32_t y = static_cast<std::uint32_t>(desc.Top) + order[i];
      // Checked only after the line was read: a row below the canvas is not drawn, but its data
      // must still be consumed to reach the next one.
      if (y >= out.full.height) continue;
      for (std::uint32_t x = 0; x < fw; ++x) {
        const std::uint32_t cx = static_cast<std::uint32_t>(desc.Left) + x;
        if (cx >= out.full.width) break;
        const int index = line[x];
        // An index outside the colour table is left transparent, as there is no entry to read for
        // it.
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* p = &canvas[(static_cast<std::size_t>(y) * out.full.width + cx) * 4];
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 0xFF;
      }
    }
    BoxScaler scaler(out.full, scaled_size(out.full, max_side));
    for (std::uint32_t y = 0; y < out.full.height; ++y) scaler.row(&canvas[static_cast<std::size_t>(y) * out.full.width * 4]);
    out.pixels = scaler.finish();
    return out;
  }
  out.error = "broken GIF data";
  return out;
}

// ---- WebP ------------------------------------------------------------------

Decoded decode_webp(std::string_view bytes, std::uint32_t max_side) {
  Decoded out;
  int w = 0;
  int h = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (!WebPGetInfo(data, bytes.size(), &w, &h) || w <= 0 || h <= 0) return {std::nullopt, {}, "broken WebP header"};
  out.full = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  if (std::string e = size_error(out.full); !e.empty()) {
    out.error = std::move(e);
    return out;
  }
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> rgba(WebPDecodeRGBA(data, bytes.size(), &w, &h),
                                                            [](std::uint8_t* p) { WebPFree(p); });
  // The decoder writes the size again. It must match the checked one, because the row addresses
  // below are worked out from that.
  if (!rgba || static_cast<std::uint32_t>(w) != out.full.width || static_cast<std::uint32_t>(h) != out.full.height) {
    out.error = "broken, truncated or animated WebP data";
    return out;
  }
  BoxScaler scaler(out.full, scaled_size(out.full, max_side));
  for (std::uint32_t y = 0; y < out.full.height; ++y) scaler.row(rgba.get() + static_cast<std::size_t>(y) * out.full.width * 4);
  out.pixels = scaler.finish();
  return out;
}

}  // namespace

Format sniff(std::string_view b) {
  // substr shortens at the end of the data, so input shorter than the magic just fails to match.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
  // The length is given because these contain a zero byte, at which a plain literal would end.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
  if (starts("BM")) return Format::Bmp;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  // The size is tested first, since substr throws when it starts past the end.
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return Format::Webp;
  return Format::Unknown;
}

std::optional<Dimensions> read_dimensions(std::string_view b) {
  switch (sniff(b)) {
    case Format::Png:
      // IHDR must be the first chunk: after 8 bytes of signature and 4 of length its name is at
      // 12, with width and height at 16 and 20.
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
      return Dimensions{be32(b, 16), be32(b, 20)};
    case Format::Jpeg: {
      // The first start-of-frame marker names the size.
      std::size_t at = 2;
      // Nine bytes reach from the marker to the end of the width in a frame header, so no read
      // below leaves the data.
      while (at + 9 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(b[at + 1]);
        // A marker may have extra 0xFF bytes before it; they are skipped one at a time.
        if (marker == 0xFF) {
          ++at;
          continue;
        }
        const std::uint32_t length = be16(b, at + 2);
        // The three values left out lie in the same range but do not start a frame; 0xC4, for one,
        // holds Huffman tables.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) return Dimensions{be16(b, at + 7), be16(b, at + 5)};
        if (length < 2) return std::nullopt;
        // The length counts its own two bytes but not the marker's two, so a length of 16 moves on
        // by 18. Less than 2 is therefore impossible and refused above.
        at += 2 + length;
      }
      return std::nullopt;
    }
    case Format::Bmp: return bmp_dimensions(b);
    case Format::Gif:
      if (b.size() < 10) return std::nullopt;
      return Dimensions{le16(b, 6), le16(b, 8)};
    case Format::Webp: {
      int w = 0;
      int h = 0;
      if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), &w, &h)) return std::nullopt;
      return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case Format::Tiff: {
      TiffInput input{b, 0};
      std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
          TIFFClientOpen("image", "rm", &input, &TiffInput::read, &TiffInput::write, &TiffInput::seek,
                         &TiffInput::close, &TiffInput::size, &TiffInput::map, &TiffInput::unmap),
          TIFFClose);
      std::uint32_t w = 0;
      std::uint32_t h = 0;
      if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
        return std::nullopt;
      }
      return Dimensions{w, h};
    }
    case Format::Unknown: break;
  }
  return std::nullopt;
}

// An empty result means that the size is fine, and callers test for that. The byte count is worked
// out in 64 bits, so large sides cannot wrap round to a small number.
std::string size_error(Dimensions d) {
  if (d.width == 0 || d.height == 0) return "the picture has no pixels";
  if (d.width > kMaxSide || d.height > kMaxSide ||
      static_cast<std::uint64_t>(d.width) * d.height * 4 > kMaxPixelBytes) {
    return "the picture is too large to show (" + std::to_string(d.width) + " \u00D7 " + std::to_string(d.height) + ")";
  }
  return {};
}

// Keeps the proportions and never enlarges. 4000 by 3000 with a limit of 1024 becomes 1024 by 768.
// Very thin pictures keep at least one pixel: 5000 by 2 with a limit of 100 gives 100 by 1.
Dimensions scaled_size(Dimensions full, std::uint32_t max_side) {
  const std::uint32_t longer = std::max(full.width, full.height);
  if (longer <= max_side || longer == 0) return full;
  auto side = [&](std::uint32_t s) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) * max_side / longer));
  };
  return {side(full.width), side(full.height)};
}

Decoded decode(std::string_view bytes, std::uint32_t max_side) {
  max_side = std::max<std::uint32_t>(1, max_side);
  // The header's size decides before a decoder allocates anything.
  const Format format = sniff(bytes);
  if (format == Format::Unknown) return {std::nullopt, {}, "not a picture this program can show"};
  const auto header = read_dimensions(bytes);
  if (!header) return {std::nullopt, {}, "broken picture header"};
  // The refused size goes along with the error, so the caller still learns it.
  if (std::string e = size_error(*header); !e.empty()) return {std::nullopt, *header, std::move(e)};
  switch (format) {
    case Format::Png: return decode_png(bytes, max_side);
    case Format::Jpeg: return decode_jpeg(bytes, max_side);
    case Format::Tiff: return decode_tiff(bytes, max_side);
    case Format::Bmp: return decode_bmp(bytes, max_side);
    case Format::Gif: return decode_gif(bytes, max_side);
    case Format::Webp: return decode_webp(bytes, max_side);
    case Format::Unknown: break;
  }
  return {std::nullopt, {}, "not a picture this program can show"};
}

}  // namespace kelvo_desktop::images
