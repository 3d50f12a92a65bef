// Image fixtures encoded in memory, and a pseudo-terminal with a pixel size,
// for the image preview tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace kelvo_tui::media_test {

// width × height pixels of one RGBA colour.
inline std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
  // Widening first keeps the byte count out of 32-bit arithmetic, which a large image would wrap.
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Red sits in the top byte, so 0x00FF00FF becomes 00 FF 00 FF, an opaque green.
    px[i] = static_cast<std::uint8_t>(rgba >> 24);
    px[i + 1] = static_cast<std::uint8_t>(rgba >> 16);
    px[i + 2] = static_cast<std::uint8_t>(rgba >> 8);
    px[i + 3] = static_cast<std::uint8_t>(rgba);
  }
  return px;
}

inline std::string png_bytes(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this call only reports the size needed. Row stride 0 means tightly packed
  // rows, so rgba must hold width × height × 4 bytes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) throw std::runtime_error("png");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) throw std::runtime_error("png");
  out.resize(size);
  return out;
}

inline std::string jpeg_bytes(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  // The error handler goes in before the create call, which can already report errors through it.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from null and zero, libjpeg allocates the buffer and grows it; freeing it is left to
  // the caller.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the input fields must be set before this call.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * 3, 0x80);
  // jpeg_write_scanlines advances next_scanline, which ends the loop; one grey row serves for the
  // whole image.
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  // buffer and size are final only once jpeg_finish_compress has flushed, so the copy comes after
  // it.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

inline std::string webp_bytes(std::uint32_t width, std::uint32_t height) {
  const auto px = solid(width, height, 0x00FF00FF);
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(px.data(), static_cast<int>(width), static_cast<int>(height), static_cast<int>(width * 4), &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A pseudo-terminal of 120 × 40 cells; pixel size as given (0 for none).
class Pty {
 public:
  // winsize takes rows before columns, the reverse of the parameters here. The master side is made
  // non-blocking, so a read in drain() cannot hang.
  Pty(std::uint16_t xpixel, std::uint16_t ypixel, std::uint16_t cols = 120, std::uint16_t rows = 40) {
    winsize ws{rows, cols, xpixel, ypixel};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }
  // Everything written to the terminal so far (raw: output processing off).
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // 50 ms without output ends the drain; whatever is written after such a pause is left for
      // the next call.
      if (::poll(&p, 1, 50) <= 0) break;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Turns output processing off, so "\n" does not arrive as "\r\n". Call it before writing the
  // output that drain() is to return.
  void raw() {
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace kelvo_tui::media_test
