/*
 * Checks the path from picture bytes to a bounded RGBA thumbnail, then the gallery layout and the
 * cache that loads thumbnails in the background. The format tests build their pictures in memory,
 * while the cache tests write real files, because an entry is keyed by a file's path, time and
 * size. A first request returns null and keeps a callback; the finished load is posted to a queue
 * that the test thread pumps, so the callbacks' counters need no lock. The folder and the queue
 * are declared before the cache so that they outlive it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kelvo_desktop/images/decode.hpp"
#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"
#include "picture_files.hpp"

namespace kelvo_desktop::images {
namespace {

namespace pics = kelvo_desktop::test_pictures;

// The shorter side is rounded down but never below 1: 600x10 gives 10 * 512 / 600 = 8.5, so 8, and
// 5000x3 gives 0.3, raised to 1. Pictures already within 512 are not enlarged.
TEST(PictureSizes, ScaledSizeKeepsTheLongerSideAt512) {
  struct Case {
    Dimensions full, scaled;
  } cases[] = {
      {{4000, 3000}, {512, 384}}, {{600, 10}, {512, 8}}, {{5000, 3}, {512, 1}},
      {{512, 300}, {512, 300}},   {{3, 5000}, {1, 512}}, {{1, 1}, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_size(c.full, kThumbnailSide), c.scaled) << c.full.width << "x" << c.full.height;
  }
}

// Two limits apply together: 16384 on either side, and 64 MiB of pixels at 4 bytes each.
// 16384x1024 meets both exactly, while 16384x1025 is refused for its area although each side is
// allowed. A zero side is refused too.
TEST(PictureSizes, PicturesAboveTheLimitsAreRefused) {
  struct Case {
    Dimensions size;
    bool allowed;
  } cases[] = {
      {{16384, 1}, true},     {{16385, 1}, false},   {{1, 16385}, false}, {{4096, 4096}, true},  // 64 MiB exactly
      {{4096, 4097}, false},  {{0, 5}, false},       {{5, 0}, false},     {{16384, 1024}, true},
      {{16384, 1025}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_error(c.size).empty(), c.allowed) << c.size.width << "x" << c.size.height;
  }
}

TEST(PictureDecode, EachFormatDecodesToItsScaledSizeAndReportsTheFullOne) {
  const auto halves = [](std::uint32_t w) {
    // Colours are packed as 0xRRGGBBAA, so these are opaque red and opaque blue. At width 600,
    // columns 0 to 299 are red.
    return [w](std::uint32_t x, std::uint32_t) { return x < w / 2 ? 0xFF0000FFu : 0x0000FFFFu; };
  };
  struct Case {
    const char* name;
    std::string bytes;
    Dimensions full, scaled;
  } cases[] = {
      {"png", pics::png(600, 10, halves(600)), {600, 10}, {512, 8}},
      {"interlaced png", pics::png(1030, 20, halves(1030), true), {1030, 20}, {512, 9}},
      {"rgb png", pics::png(2000, 1500, halves(2000), false, true), {2000, 1500}, {512, 384}},
      {"small png", pics::png(40, 30, halves(40)), {40, 30}, {40, 30}},
      {"jpeg", pics::jpeg(1200, 900, halves(1200)), {1200, 900}, {512, 384}},
      {"bmp", pics::bmp(600, 10, halves(600)), {600, 10}, {512, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_dimensions(c.bytes), c.full);
    const Decoded d = decode(c.bytes);
    // Stops this test on failure, since the lines below dereference the pixels.
    ASSERT_TRUE(d.pixels) << d.error;
    EXPECT_EQ(d.full, c.full);
    EXPECT_EQ((Dimensions{d.pixels->width, d.pixels->height}), c.scaled);
    // Rows are packed without padding: 512x8 takes 16384 bytes. The indexing below relies on this
    // size.
    ASSERT_EQ(d.pixels->rgba.size(), std::size_t{c.scaled.width} * c.scaled.height * 4);
    // The box filter keeps the halves apart: red on the left, blue on the right.
    const auto at = [&](std::uint32_t x, int channel) {
      // Reads the top row only; in a 512-wide result the last pixel starts at byte 511 * 4 = 2044.
      return static_cast<int>(d.pixels->rgba[x * 4 + static_cast<std::uint32_t>(channel)]);
    };
    // The margins of 240 and 16 leave room for JPEG, which does not keep colours exactly.
    EXPECT_GT(at(0, 0), 240);
    EXPECT_LT(at(0, 2), 16);
    EXPECT_LT(at(c.scaled.width - 1, 0), 16);
    EXPECT_GT(at(c.scaled.width - 1, 2), 240);
    EXPECT_EQ(at(0, 3), 255);
  }
}

// Every row filter, for RGB and RGBA: the pixels come back exactly.
TEST(PictureDecode, EveryPngRowFilterDecodesExactly) {
  const auto paint = [](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t v = (x * 2654435761u) ^ (y * 40503u);
    // Alpha is the low byte and runs from 0 to 36 + 10 = 46, so a decoder that multiplied colours
    // by alpha would not match.
    return ((v & 0xFFFFFF) << 8) | ((x + y) & 0xFF);
  };
  // Both sides stay under 512, so nothing is scaled and the bytes can be compared one by one.
  constexpr std::uint32_t w = 37;
  constexpr std::uint32_t h = 11;
  for (int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH}) {
    for (bool rgb : {false, true}) {
      SCOPED_TRACE(std::to_string(filter) + (rgb ? " rgb" : " rgba"));
      const Decoded d = decode(pics::png(w, h, paint, false, rgb, filter));
      ASSERT_TRUE(d.pixels) << d.error;
      ASSERT_EQ(d.pixels->width, w);
      const auto want = pics::pixels(w, h, paint, 4);
      for (std::size_t i = 0; i < want.size(); ++i) {
        // An RGB file carries no alpha, so each fourth byte must come back opaque instead of as
        // painted.
        const std::uint8_t expected = rgb && i % 4 == 3 ? 0xFF : want[i];
        ASSERT_EQ(d.pixels->rgba[i], expected) << "byte " << i;
      }
    }
  }
}

TEST(PictureDecode, BrokenTruncatedAndOversizedFilesAreOrdinaryErrors) {
  std::string huge = pics::png(4, 4, pics::solid(0x808080FF));
  // The header claims 20000 × 20000: refused before libpng sees it.
  for (int k = 0; k < 4; ++k) {
    // Width sits at byte 16 and height at byte 20, after the 8-byte signature and the chunk's
    // length and type, highest byte first: 20000 becomes 00 00 4E 20. The chunk's checksum is not
    // updated, so a "too large" error shows that the size was checked first.
    huge[16 + static_cast<std::size_t>(k)] = static_cast<char>((20000u >> (24 - 8 * k)) & 0xFF);
    huge[20 + static_cast<std::size_t>(k)] = static_cast<char>((20000u >> (24 - 8 * k)) & 0xFF);
  }
  const std::string png = pics::png(300, 200, [](std::uint32_t x, std::uint32_t y) { return (x * 7 + y * 13) << 8 | 0xFF; });
  const std::string jpeg = pics::jpeg(300, 200, [](std::uint32_t x, std::uint32_t y) { return (x * 7 + y * 13) << 8 | 0xFF; });
  const std::string bmp = pics::bmp(300, 200, pics::solid(0x112233FF));
  // error_has is only a part of the message. The 20-byte PNG ends right after its width, so its
  // height cannot be read.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_has;
  } cases[] = {
      {"oversized header", huge, "too large"},
      {"truncated png", png.substr(0, png.size() / 2), "PNG"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "JPEG"},
      {"truncated bmp", bmp.substr(0, bmp.size() / 2), "BMP"},
      {"png header only", png.substr(0, 20), "header"},
      {"not a picture", "hello, world", "not a picture"},
      {"empty", "", "not a picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.bytes);
    EXPECT_FALSE(d.pixels);
    EXPECT_NE(d.error.find(c.error_has), std::string::npos) << d.error;
  }
  // A refused picture still reports the size its header claims.
  EXPECT_EQ(decode(huge).full, (Dimensions{20000, 20000}));
}

// The last extension decides, whatever its case. A dot in a folder's name does not count, and a
// bare ".png" is a name without an extension.
TEST(PictureFiles, RasterExtensionsTakeTheThumbnailRoad) {
  struct Case {
    const char* path;
    bool raster;
  } cases[] = {
      {"/a/b.png", true},  {"/a/B.PNG", true},    {"x.JPEG", true},   {"x.jpg", true},    {"x.Tif", true},
      {"x.tiff", true},    {"x.bmp", true},       {"x.jpe", false},   {"x.webp", false},  {"x.svg", false},
      {"noext", false},    {"/d.png/file", false}, {".png", false},   {"x.png.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(raster(c.path), c.raster) << c.path;
}

// A generated name is "image-", exactly 43 letters, digits, "-" or "_", then ".png"; its caption
// is the zero-based index plus one. With 42 or 44 characters, or a dot among the 43, the file name
// itself is shown. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(PictureFiles, CaptionsNameGeneratedPastesByNumber) {
  const std::string tail43(43, 'a');
  struct Case {
    std::string path;
    std::size_t index;
    std::string caption;
  } cases[] = {
      {"/store/image-" + tail43 + ".png", 2, "Image 3"},
      {"/store/image-" + std::string(20, 'Z') + "-_" + std::string(21, '9') + ".png", 0, "Image 1"},
      {"/store/image-" + std::string(42, 'a') + ".png", 2, "image-" + std::string(42, 'a') + ".png"},
      {"/store/image-" + std::string(44, 'a') + ".png", 2, "image-" + std::string(44, 'a') + ".png"},
      {"/store/image-" + std::string(21, 'a') + "." + std::string(21, 'a') + ".png", 0,
       "image-" + std::string(21, 'a') + "." + std::string(21, 'a') + ".png"},
      {"/home/me/shot.jpeg", 0, "shot.jpeg"},
      {"/home/me/bad\xFF.png", 0, "bad\xEF\xBF\xBD.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(caption(c.path, c.index), c.caption) << c.path;
}

// The count shapes the grid as well as the width: at 800, four pictures make two columns although
// seven or eight make four. No pictures give 0 columns.
TEST(PictureGallery, ColumnsFollowWidthAndCount) {
  struct Case {
    std::size_t n;
    float width;
    std::size_t columns;
  } cases[] = {
      {5, 400, 1}, {5, 500, 2}, {5, 800, 3}, {8, 800, 4}, {4, 800, 2}, {9, 800, 3},
      {1, 800, 1}, {3, 800, 3}, {7, 800, 4}, {2, 300, 1}, {0, 800, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(gallery_columns(c.n, c.width), c.columns) << c.n << " in " << c.width;
  // Four pictures take at most 600 and a single one 180; a narrower space is used whole.
  EXPECT_FLOAT_EQ(gallery_width(4, 2000), 600);
  EXPECT_FLOAT_EQ(gallery_width(4, 500), 500);
  EXPECT_FLOAT_EQ(gallery_width(1, 2000), 180);
  EXPECT_FLOAT_EQ(tile_size(3).image_height, 100);
}

// Posted completions, run when the test pumps them.
struct UiQueue {
  // Guards tasks, which may be posted from another thread while the test drains them.
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<std::function<void()>> tasks;
  ThumbnailCache::Post post() {
    // Captures this, so the queue must outlive whoever holds the returned function.
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(f));
      posted.notify_all();
    };
  }
  // Runs what is posted until `done` holds (or a generous limit passes).
  void pump_until(const std::function<bool()>& done) {
    // One deadline for the whole call, not a fresh one for each wait.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::vector<std::function<void()>> now;
      {
        std::unique_lock lock(mutex);
        posted.wait_until(lock, limit, [&] { return !tasks.empty(); });
        // Still empty means the deadline passed. This returns without failing the test, so callers
        // check their counters afterwards.
        if (tasks.empty()) return;
        // The batch is taken under the lock but run without it, so a task may post again without
        // deadlock.
        now.swap(tasks);
      }
      for (auto& t : now) t();
    }
  }
};

// The process id and the object's address keep test processes and live objects out of each other's
// folders. The folder goes with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("kelvo-pictures-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& bytes) const {
    const auto p = path / name;
    // Replaces an existing file. The temporary stream closes at the end of this statement, so the
    // bytes are written before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

TEST(ThumbnailCache, TenLargeFilesDecodeAtMostFourAtATime) {
  TempDir dir;
  std::vector<std::string> paths;
  // The contents are no pictures, as the loader below never reads them; the files exist so that
  // the cache can form their keys.
  for (int i = 0; i < 10; ++i) paths.push_back(dir.write("p" + std::to_string(i) + ".png", "x" + std::to_string(i)));
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  bool open = false;
  ThumbnailCache::Options options;
  // Holds each load until open is set, so that the number running at once can be counted.
  options.load = [&](const std::string&, std::uint32_t) {
    std::unique_lock lock(m);
    most = std::max(most, ++running);
    cv.notify_all();
    // Waiting releases the mutex, which lets the other loads in to be counted.
    cv.wait(lock, [&] { return open; });
    --running;
    Decoded d;
    d.pixels = Pixels{1, 1, {1, 2, 3, 4}};
    d.full = {4000, 3000};
    return d;
  };
  UiQueue ui;
  ThumbnailCache cache(ui.post(), options);
  int redraws = 0;
  for (const auto& p : paths) EXPECT_EQ(cache.get(p, [&] { ++redraws; }), nullptr);
  // Counts requested loads, including the six still waiting for their turn.
  EXPECT_EQ(cache.loads_started(), 10u);
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 4; });
    // Not an ASSERT: leaving here would skip setting open, and the loads would stay blocked.
    EXPECT_EQ(running, 4);
    open = true;
  }
  cv.notify_all();
  ui.pump_until([&] { return redraws == 10; });
  EXPECT_EQ(redraws, 10);
  // Checked after all ten, so it also covers the loads that started as earlier ones ended.
  EXPECT_EQ(most, 4);
  for (const auto& p : paths) {
    auto t = cache.get(p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->full, (Dimensions{4000, 3000}));
  }
  EXPECT_EQ(cache.loads_started(), 10u);
}

TEST(ThumbnailCache, TwoTilesOfOnePathShareOneLoad) {
  TempDir dir;
  const std::string path = dir.write("a.png", pics::png(600, 10, pics::solid(0x336699FF)));
  UiQueue ui;
  ThumbnailCache cache(ui.post());
  int first = 0;
  int second = 0;
  EXPECT_EQ(cache.get(path, [&] { ++first; }), nullptr);
  // Nothing is pumped between the two requests, so this one joins the pending load; each callback
  // still runs once.
  EXPECT_EQ(cache.get(path, [&] { ++second; }), nullptr);
  ui.pump_until([&] { return first + second == 2; });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(cache.loads_started(), 1u);
  auto t = cache.get(path);
  ASSERT_TRUE(t && t->ok()) << (t ? t->error : "");
  EXPECT_EQ(t->pixels->width, 512u);
  EXPECT_EQ(t->full, (Dimensions{600, 10}));
}

TEST(ThumbnailCache, AFailureIsRetriedOnceTheFileChanges) {
  TempDir dir;
  const std::string path = dir.write("late.png", "not yet a picture");
  UiQueue ui;
  ThumbnailCache cache(ui.post());
  int done = 0;
  cache.get(path, [&] { ++done; });
  ui.pump_until([&] { return done == 1; });
  auto failed = cache.get(path);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
  EXPECT_EQ(cache.get(path), failed);  // unchanged file: the failure stands
  // The new contents are longer than the 17 bytes before, so the key changes even if the file's
  // time does not.
  dir.write("late.png", pics::png(20, 10, pics::solid(0x336699FF)));
  EXPECT_EQ(cache.get(path, [&] { ++done; }), nullptr);
  ui.pump_until([&] { return done == 2; });
  auto fixed = cache.get(path);
  ASSERT_TRUE(fixed && fixed->ok());
  EXPECT_EQ(fixed->full, (Dimensions{20, 10}));
  EXPECT_EQ(cache.loads_started(), 2u);
  EXPECT_EQ(cache.entries(), 1u);  // the failed entry of the older file went
  // A missing file gives its failure at once, without a load to pump for.
  auto missing = cache.get((dir.path / "gone.png").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok());
}

TEST(ThumbnailCache, KeysTellFilesApartByPathTimeAndSize) {
  const FileKey base{"/a.png", 100, 10};
  struct Case {
    FileKey key;
    bool same;
  } cases[] = {
      {{"/a.png", 100, 10}, true},
      {{"/b.png", 100, 10}, false},
      {{"/a.png", 101, 10}, false},
      {{"/a.png", 100, 11}, false},
  };
  // One field differs in each unequal case, so leaving any of the three out of the comparison
  // fails a row.
  for (const auto& c : cases) EXPECT_EQ(c.key == base, c.same) << c.key.path << c.key.modified_ns << c.key.size;
  TempDir dir;
  const std::string path = dir.write("k.bmp", "abc");
  const auto k = file_key(path);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size, 3u);
  EXPECT_FALSE(file_key(dir.path.string()));  // a folder is no picture file
}

}  // namespace
}  // namespace kelvo_desktop::images
