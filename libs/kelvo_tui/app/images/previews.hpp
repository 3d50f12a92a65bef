// The image previews of one timeline: which items show which image files,
// a worker thread ("transcript-images") that loads them off the UI thread,
// the label and reserved lines they take in the timeline's text, and the
// pictures drawn over those lines.
//
// The UI never waits on the worker: jobs are queued and completions taken
// without blocking, both through queues bounded to 4, and a completion for a
// width that is no longer current is thrown away.
//
//   previews.attach(item, {"/tmp/shot.png"});
//   if (previews.update(width)) invalidate_rows();     // every loop pass
//   previews.append_rows(item, width, style, lines);  // building the text
//   previews.draw(area, top, last_row_of, graphics);   // after the text
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/images/terminal_images.hpp"

namespace kelvo_tui::app::media {

inline constexpr std::size_t kPreviewsPerItem = 4;
inline constexpr std::size_t kPreviewsTotal = 32;
inline constexpr std::size_t kPreviewQueueCapacity = 4;

// A queue of at most `capacity` messages between two threads; closing it
// wakes every waiter.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  enum class Push : std::uint8_t { Queued, Full, Closed };
  Push try_push(T& value) {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return Push::Queued;
  }
  // Waits while full; false (the value kept) when closed.
  bool push(T& value) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take();
  }
  // Waits for a message; nothing once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return value;
  }
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct PreviewJob {
  std::filesystem::path path;
  std::uint16_t width = 0;
  std::uint64_t id = 0;
};
struct PreviewCompletion {
  std::uint64_t id = 0;
  std::uint16_t width = 0;
  LoadResult result;
};

// Loads one job; the worker's function, replaceable in tests.
using PreviewLoader = std::function<LoadResult(const PreviewJob&, const TerminalImages&)>;

struct ImagePreviewEntry {
  std::filesystem::path path;
  std::optional<std::string> message;  // shown instead of a picture
  std::unique_ptr<LoadedImage> image;
  std::uint64_t id = 0;
  std::uint16_t width = 0;  // the timeline width last requested; 0 requests again
  bool pending = false;
};

class ImagePreviews {
 public:
  // Detects the terminal of standard output.
  ImagePreviews();
  explicit ImagePreviews(std::optional<TerminalImages> terminal, PreviewLoader loader = {});
  ImagePreviews(ImagePreviews&&) noexcept;
  ImagePreviews& operator=(ImagePreviews&&) noexcept;
  // Closes the queues and waits for the worker to finish its current load.
  ~ImagePreviews();

  // Up to 4 previews per item (the same path once), 32 in all: the lowest
  // items give way.
  void attach(std::size_t item, const std::vector<std::filesystem::path>& paths);
  // Drops an item's previews; later items move down by one.
  void remove(std::size_t item);
  void remove_item(std::size_t item) { remove(item); }
  // `count` items were put in front of the timeline.
  void prepend(std::size_t count);
  void shift_up(std::size_t count) { prepend(count); }
  std::vector<std::filesystem::path> paths(std::size_t item) const;

  // Takes finished loads and requests what the width `width` needs; true
  // when the rows changed.
  bool update(std::uint16_t width);
  // The label line of each preview of `item`, and the empty lines its
  // picture is drawn over.
  void append_rows(std::size_t item, std::uint16_t width, const kelvo_term::Style& label_style,
                   std::vector<kelvo_term::Line>& lines) const;
  // Draws the pictures of the laid-out items into `graphics`. `last_row`
  // gives the timeline row an item ends on (nothing when not laid out);
  // `top` is the first visible row.
  void draw(kelvo_term::Rect area, std::size_t top, const std::function<std::optional<std::size_t>(std::size_t)>& last_row,
            std::string& graphics);
  // Shows or hides the pictures; true when that changed (the caller
  // rebuilds its rows). Hiding deletes kitty pictures and blanks the sixel
  // areas of the last frame on the terminal.
  bool set_visible(bool visible);
  bool visible() const { return visible_; }
  const std::optional<TerminalImages>& terminal() const { return terminal_; }
  bool has_worker() const { return worker_ != nullptr; }
  const std::vector<kelvo_term::Rect>& sixel_areas() const { return sixel_areas_; }

  std::map<std::size_t, std::vector<ImagePreviewEntry>> entries;

 private:
  struct Worker;
  bool start_worker();
  void for_each_entry(const std::function<void(ImagePreviewEntry&)>& fn);

  std::unique_ptr<Worker> worker_;
  std::uint64_t next_id_ = 0;
  std::vector<kelvo_term::Rect> sixel_areas_;
  // A new timeline area means a resized, cleared screen.
  std::optional<kelvo_term::Rect> last_area_;
  std::optional<TerminalImages> terminal_;
  PreviewLoader loader_;
  bool visible_ = true;
};

// ESC 7, then for each line of each area a cursor move and an erase of its
// width, then ESC 8.
std::string sixel_clear_sequence(const std::vector<kelvo_term::Rect>& areas);
// The longest prefix of `text` at most `width` cells wide.
std::string truncate_cells(std::string_view text, std::size_t width);

}  // namespace kelvo_tui::app::media
