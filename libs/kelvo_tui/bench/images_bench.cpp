// One photo-sized preview: a 4000 × 3000 PNG decoded, resized and encoded
// for kitty and for sixel as the preview worker does it, for a 120-column
// timeline at 10 × 20 pixel cells. Memory: run one benchmark per process
// under `/usr/bin/time -f %M`; the fixture is written row by row, so the
// peak is the load's.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/images/terminal_images.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvo_tui::app::media;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;

fs::path photo_path(int noise_bits) {
  return fs::temp_directory_path() /
         ("kelvo-images-bench-" + std::to_string(::getpid()) + "-" + std::to_string(noise_bits) + ".png");
}

// A gradient with `noise_bits` of noise in each channel: 4 compresses like a
// photo (inflating it alone takes about 220 ms with zlib 1.2.13), 0 like a
// rendered screenshot.
fs::path write_photo(int noise_bits) {
  const fs::path path = photo_path(noise_bits);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write the fixture");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(kWidth * 3);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const auto noise = noise_bits == 0 ? 0 : static_cast<int>(seed >> (32 - noise_bits));
      row[x * 3] = static_cast<png_byte>((x * 255 / kWidth + noise) & 0xFF);
      row[x * 3 + 1] = static_cast<png_byte>((y * 255 / kHeight + noise) & 0xFF);
      row[x * 3 + 2] = static_cast<png_byte>(((x + y) / 30 + noise) & 0xFF);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return path;
}

void load_photo(benchmark::State& state, ImageProtocol protocol) {
  const int noise_bits = static_cast<int>(state.range(0));
  static std::map<int, fs::path> photos;
  if (!photos.contains(noise_bits)) photos.emplace(noise_bits, write_photo(noise_bits));
  const fs::path& photo = photos.at(noise_bits);
  const TerminalImages terminal{10, 20, protocol, false, -1};
  for (auto _ : state) {
    LoadResult result = load(photo, 120, terminal);
    if (!result.image) {
      state.SkipWithError(result.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(result.image->columns());
  }
}

// Frames of a 200×60 view over 1,000 items drawn while the photo is decoded
// again and again beside them (Arg 1), as the preview worker would, or with
// nothing beside them (Arg 0): each frame's time, the 99th percentile and
// worst after the first (which lays the items out), and how many loads
// finished meanwhile.
void BM_FramesWhileAPhotoLoads(benchmark::State& state) {
  static const fs::path photo = write_photo(4);
  const bool loading = state.range(0) != 0;
  kelvo_base::Runtime runtime;
  auto app = kelvo_tui_bench::start_app(runtime, std::make_shared<kelvo_tui_bench::BenchClient>());
  kelvo_tui_bench::fill_conversation(app->timeline, 1000);
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 200, 60});
  const auto draw = [&] {
    buf.reset();
    kelvo_term::Frame frame(buf, buf.area());
    app->render(frame);
    benchmark::DoNotOptimize(buf);
  };
  draw();
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  std::thread worker([&] {
    const TerminalImages terminal{10, 20, ImageProtocol::Kitty, false, -1};
    while (loading && !stop.load()) {
      LoadResult result = load(photo, 120, terminal);
      benchmark::DoNotOptimize(result.image);
      loads.fetch_add(1);
    }
  });
  std::vector<double> frames_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    draw();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    frames_ms.push_back(took.count());
  }
  stop.store(true);
  worker.join();
  std::sort(frames_ms.begin(), frames_ms.end());
  if (!frames_ms.empty()) {
    state.counters["p99_ms"] = frames_ms[frames_ms.size() * 99 / 100];
    state.counters["worst_ms"] = frames_ms.back();
  }
  state.counters["loads"] = loads.load();
}
BENCHMARK(BM_FramesWhileAPhotoLoads)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PhotoKitty(benchmark::State& state) { load_photo(state, ImageProtocol::Kitty); }
void BM_PhotoSixel(benchmark::State& state) { load_photo(state, ImageProtocol::Sixel); }
BENCHMARK(BM_PhotoKitty)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotoSixel)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  for (int bits : {0, 4}) fs::remove(photo_path(bits), ec);
  return 0;
}
