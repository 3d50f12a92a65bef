// Pictures decoded off the UI thread for the conversation's tiles: a small
// pool decodes at most four at a time, in the order they were asked for;
// results are kept per file as it is on disk (path, modification time and
// size), so a changed file is decoded again and a failure is retried once
// the file changes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo_desktop/images/decode.hpp"

namespace kelvo_desktop::images {

// Files that take the thumbnail road: the extensions png, jpg, jpeg, bmp,
// tif and tiff in any ASCII case.
bool raster(std::string_view path);
// Files the conversation draws as pictures: the raster ones, GIF and WebP
// (their first frame) and SVG (rendered by the views at a bounded size).
bool picture_file(std::string_view path);

// A picture file's bytes, or why there are none (it cannot be read, or it
// is over 256 MiB and not read at all).
struct FileBytes {
  std::string bytes;
  std::string error;
};
FileBytes read_picture_file(const std::string& path);

// One file as it is on disk.
struct FileKey {
  std::string path;
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};
// Nothing when the file cannot be looked at (it is missing).
std::optional<FileKey> file_key(const std::string& path);

// A finished load: the picture (scaled) and its full size, or the error.
struct Thumbnail {
  std::shared_ptr<const Pixels> pixels;
  Dimensions full;
  std::string error;
  bool ok() const { return pixels != nullptr; }
};

class ThumbnailCache {
 public:
  // Runs a task on the UI thread (thread-safe).
  using Post = std::function<void(std::function<void()>)>;
  // Decodes one file (on a worker); the default reads it and decodes it.
  using Load = std::function<Decoded(const std::string& path, std::uint32_t max_side)>;

  struct Options {
    std::uint32_t max_side = kThumbnailSide;
    std::size_t workers = 4;   // decodes at the same time
    std::size_t capacity = 256;  // finished entries kept
    Load load;
  };

  ThumbnailCache(Post post, Options options);
  explicit ThumbnailCache(Post post) : ThumbnailCache(std::move(post), Options{}) {}
  ~ThumbnailCache();
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  // UI thread, never blocks. The finished entry of the file as it is now,
  // or nothing while it loads (the first ask starts the load); `redraw`
  // runs on the UI thread when the load ends. A missing file is a failed
  // entry at once.
  std::shared_ptr<const Thumbnail> get(const std::string& path, std::function<void()> redraw = {});
  // The same for a key already looked at.
  std::shared_ptr<const Thumbnail> get(const FileKey& key, std::function<void()> redraw = {});

  std::size_t loads_started() const { return started_; }
  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const Thumbnail> result;
    std::vector<std::function<void()>> waiters;
    std::uint64_t used = 0;
  };
  struct Shared;
  void finish(const FileKey& key, std::shared_ptr<const Thumbnail> result);
  void evict();

  Options options_;
  std::map<FileKey, Entry> entries_;
  std::map<std::string, FileKey, std::less<>> current_;  // the newest key of each path
  std::uint64_t tick_ = 0;
  std::size_t started_ = 0;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo_desktop::images
