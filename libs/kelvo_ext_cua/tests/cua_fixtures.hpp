// Shared pieces of the computer-use tests: real PNGs of a chosen size, and a
// transport that answers driver calls from a script and records them.
#pragma once

#include <png.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_cua/transport.hpp"

namespace cua_test {

using kelvo_base::Json;

// A grey RGB PNG of width × height.
inline std::string make_png(std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3, 0x80);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An observation carrying a valid screenshot of the given size.
inline Json screenshot_observation(std::uint32_t width = 64, std::uint32_t height = 48, std::string capture = "cap-1") {
  Json o = Json::object();
  o["screenshot_png_b64"] = Json(kelvo_base::base64_encode(make_png(width, height)));
  o["screenshot_mime_type"] = Json("image/png");
  o["screenshot_width"] = Json(width);
  o["screenshot_height"] = Json(height);
  o["capture_id"] = Json(std::move(capture));
  return o;
}

struct DriverCall {
  std::string tool;
  Json arguments;
};

// Answers each call with the handler's response; a handler that throws is a
// transport failure.
class ScriptedTransport final : public kelvo_ext_cua::CuaTransport {
 public:
  using Handler = std::function<kelvo_ext_cua::CuaResponse(const std::string& tool, const Json& arguments)>;
  explicit ScriptedTransport(Handler handler) : handler_(std::move(handler)) {}

  kelvo_base::Task<kelvo_ext_cua::CuaResponse> call(kelvo_ext_cua::CuaTarget, std::string tool, Json arguments,
                                                    std::uint64_t timeout_ms) const override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({tool, arguments});
      timeouts_.push_back(timeout_ms);
    }
    co_return handler_(tool, arguments);
  }
  std::vector<DriverCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.tool);
    return out;
  }
  std::vector<std::uint64_t> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    timeouts_.clear();
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  mutable std::vector<DriverCall> calls_;
  mutable std::vector<std::uint64_t> timeouts_;
};

}  // namespace cua_test
