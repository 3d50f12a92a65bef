// Checking and scoping one full-HD driver screenshot: base64 decoding, the
// header checks, a full libpng decode within its limits, and the snapshot id
// rewrite of an observation with a few hundred element tokens.
#include <benchmark/benchmark.h>
#include <png.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_cua/capture.hpp"

namespace {

using kelvo_base::Json;

// A 1920×1080 RGBA PNG with varied rows, so that it compresses like a screen.
std::string screen_png() {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, 1920, 1080, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(1920 * 4);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920 * 4; ++x) row[x] = static_cast<png_byte>((x * 7 + y * 13 + (x / 97) * y) & 0xff);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_TakeCapture1080p(benchmark::State& state) {
  const std::string b64 = kelvo_base::base64_encode(screen_png());
  Json elements = Json::array();
  for (int i = 0; i < 300; ++i) elements.push_back(Json{{"element_token", "snap:" + std::to_string(i)}});
  for (auto _ : state) {
    state.PauseTiming();
    Json observation = Json::object();
    observation["screenshot_png_b64"] = Json(b64);
    observation["screenshot_mime_type"] = Json("image/png");
    observation["screenshot_width"] = Json(1920);
    observation["screenshot_height"] = Json(1080);
    observation["capture_id"] = Json("cap");
    observation["snapshot_id"] = Json("snap");
    observation["elements"] = elements;
    state.ResumeTiming();
    auto capture = kelvo_ext_cua::take_capture(observation, "kelvo-label");
    if (!capture.ok()) state.SkipWithError(capture.error.c_str());
    benchmark::DoNotOptimize(capture);
  }
  state.counters["png_bytes"] = static_cast<double>(b64.size() * 3 / 4);
}
BENCHMARK(BM_TakeCapture1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
