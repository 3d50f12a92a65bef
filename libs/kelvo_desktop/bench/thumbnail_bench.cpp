// A 4000 × 3000 photo thumbnailed: the PNG decode and box filter alone, and
// the cache's whole road from the file to the result on the UI side.
#include <png.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_desktop/images/decode.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"

namespace {

// A photo-like picture (smooth gradients and fine grain), compressed as a
// camera export would be.
std::string photo_png() {
  // The product `x * 255` below stays in 32 bits at these sizes (3999 × 255 is about a million).
  constexpr std::uint32_t w = 4000;
  constexpr std::uint32_t h = 3000;
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &out,
      [](png_structp s, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<std::uint8_t> row(w * 3);
  // A fixed seed gives the same grain, and so the same file, on each run, which keeps timings
  // comparable.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 … 15, so the grain lies in -8 … 7.
      const auto grain = static_cast<int>(seed >> 28) - 8;
      // Clamped before the narrowing cast: at x = 0 a grain of -8 would otherwise wrap to 248, a
      // bright speck in the dark edge.
      row[x * 3] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + grain, 0, 255));
      row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / h) + grain, 0, 255));
      row[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp(128 + grain * 2, 0, 255));
    }
    png_write_row(p, row.data());
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// Encoded once, on the first call, and shared by both benchmarks. Both make that call outside the
// timed part.
const std::string& photo() {
  static const std::string bytes = photo_png();
  return bytes;
}

void BM_DecodePhotoToThumbnail(benchmark::State& state) {
  const std::string& bytes = photo();
  for (auto _ : state) {
    auto d = kelvo_desktop::images::decode(bytes);
    // The width check keeps a failed or unscaled decode from being reported as a time.
    if (!d.pixels || d.pixels->width != 512) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(d);
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_DecodePhotoToThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the ask on the UI side to the result there: read, decode on a
// worker, hand back. A fresh file each round so nothing is cached.
void BM_CacheLoadsPhoto(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelvo-thumb-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The lock, condition and queue are declared before the cache because its callback refers to
  // them: locals are destroyed in reverse order, so they outlive it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  // Stands in for the UI loop: work handed back is queued here and run by the benchmark's own
  // thread below.
  kelvo_desktop::images::ThumbnailCache cache([&](std::function<void()> f) {
    std::lock_guard lock(m);
    posted.push_back(std::move(f));
    cv.notify_all();
  });
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = (dir / ("photo" + std::to_string(round++) + ".png")).string();
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before the cache reads it.
    std::ofstream(path, std::ios::binary) << photo();
    state.ResumeTiming();
    bool done = false;
    if (cache.get(path, [&] { done = true; })) state.SkipWithError("cached");
    // A batch need not contain the callback that sets `done`, hence the loop. The queue is swapped
    // out under the lock but run without it, so a function that posts again does not deadlock.
    while (!done) {
      std::vector<std::function<void()>> now;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !posted.empty(); });
        now.swap(posted);
      }
      for (auto& f : now) f();
    }
    auto t = cache.get(path);
    if (!t || !t->ok()) state.SkipWithError("no thumbnail");
  }
  std::filesystem::remove_all(dir);
}
// Wall time, since the calling thread mostly sleeps while a worker decodes.
BENCHMARK(BM_CacheLoadsPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
