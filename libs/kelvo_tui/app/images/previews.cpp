/*
 * Keeps the picture previews of transcript items and loads them on one background thread, so that
 * decoding does not hold up the UI. `attach` records paths per item, and `update` queues a job for
 * each entry not yet loaded at the current width and takes finished results back by entry id.
 * `append_rows` then reserves a label row and blank rows for each picture, and `draw` renders the
 * pictures into those rows, so both must see the same entries. The worker shares only its two
 * queues with the UI and works on copies of the terminal and loader.
 */
#include "kelvo_tui/app/images/previews.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_base/thread.hpp"

namespace kelvo_tui::app::media {
namespace {

constexpr std::string_view kUnavailable = "open file to view; terminal preview unavailable";
constexpr std::string_view kWorkerUnavailable = "preview worker unavailable; open file to view";
constexpr std::string_view kWorkerStopped = "preview worker stopped; open file to view";

// The path as label text: each C0 control, DEL or C1 control becomes one space, so an odd file
// name cannot break the label's row or reach the terminal as a control. It steps by code point
// because a C1 control takes two bytes in UTF-8.
std::string label_path(const std::filesystem::path& path) {
  const std::string text = kelvo_base::from_utf8_lossy(path.string());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = kelvo_base::decode_utf8(text, i);
    const char32_t c = decoded.value;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(text, i, decoded.length);
    }
    i += decoded.length;
  }
  return out;
}

// Writes may be partial, so it loops on what is left and retries when a signal interrupts. A
// result of 0 also ends it, or the loop could spin forever.
void write_to_terminal(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // blanking is best effort
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One lock for the whole process: clear sequences from different `ImagePreviews` objects must not
// mix on the terminal.
std::mutex& clear_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// The thread and its two bounded queues. The thread's function holds its own references to the
// queues.
struct ImagePreviews::Worker {
  std::shared_ptr<BoundedQueue<PreviewJob>> jobs = std::make_shared<BoundedQueue<PreviewJob>>(kPreviewQueueCapacity);
  std::shared_ptr<BoundedQueue<PreviewCompletion>> done =
      std::make_shared<BoundedQueue<PreviewCompletion>>(kPreviewQueueCapacity);
  kelvo_base::Thread thread;

  // Both queues must close before the join: the thread may be blocked in `pop` on one or in `push`
  // on the other, and the join would then never return. A load already running is waited for.
  ~Worker() {
    jobs->close();
    done->close();  // a worker waiting to hand over a result lets it go
    if (thread.joinable()) thread.join();
  }
};

ImagePreviews::ImagePreviews() : ImagePreviews(TerminalImages::detect()) {}

ImagePreviews::ImagePreviews(std::optional<TerminalImages> terminal, PreviewLoader loader)
    : terminal_(std::move(terminal)), loader_(std::move(loader)) {
  // An empty loader means the real one; a given loader runs on the worker thread, not on the
  // caller's.
  if (!loader_) {
    loader_ = [](const PreviewJob& job, const TerminalImages& t) { return load(job.path, job.width, t); };
  }
}

ImagePreviews::ImagePreviews(ImagePreviews&&) noexcept = default;
// A running worker moves along with the entries, and so does `next_id_`: results still queued find
// their entries by id, and new ids do not repeat old ones.
ImagePreviews& ImagePreviews::operator=(ImagePreviews&& other) noexcept {
  if (this != &other) {
    worker_.reset();  // ends the old worker before its pictures go
    entries = std::move(other.entries);
    worker_ = std::move(other.worker_);
    next_id_ = other.next_id_;
    sixel_areas_ = std::move(other.sixel_areas_);
    last_area_ = other.last_area_;
    terminal_ = std::move(other.terminal_);
    loader_ = std::move(other.loader_);
    visible_ = other.visible_;
  }
  return *this;
}
ImagePreviews::~ImagePreviews() { worker_.reset(); }

void ImagePreviews::for_each_entry(const std::function<void(ImagePreviewEntry&)>& fn) {
  for (auto& [item, list] : entries) {
    for (ImagePreviewEntry& entry : list) fn(entry);
  }
}

// Adds paths not yet listed for the item. Only the first `kPreviewsPerItem` paths are looked at,
// duplicates among them included, so a repeated path uses up a place in that limit.
void ImagePreviews::attach(std::size_t item, const std::vector<std::filesystem::path>& paths) {
  const std::size_t considered = std::min(paths.size(), kPreviewsPerItem);
  if (considered == 0) return;
  auto& list = entries[item];
  for (std::size_t i = 0; i < considered; ++i) {
    if (list.size() >= kPreviewsPerItem) break;
    const auto& path = paths[i];
    if (std::any_of(list.begin(), list.end(), [&](const ImagePreviewEntry& e) { return e.path == path; })) continue;
    ImagePreviewEntry entry;
    entry.path = path;
    // Results are matched by this id and not by item index, which `remove` and `prepend` change
    // while a job is under way.
    entry.id = ++next_id_;
    if (!terminal_) entry.message = std::string(kUnavailable);
    list.push_back(std::move(entry));
  }
  if (list.empty()) entries.erase(item);
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& [index, l] : entries) n += l.size();
    return n;
  };
  while (total() > kPreviewsTotal) entries.erase(entries.begin());
}

// Drops the item's entries and moves later items down by one, as the transcript does: after
// removing item 3, item 5 is item 4. Map keys cannot be changed in place, so the map is rebuilt.
void ImagePreviews::remove(std::size_t item) {
  entries.erase(item);
  std::map<std::size_t, std::vector<ImagePreviewEntry>> moved;
  for (auto& [index, list] : entries) moved.emplace(index > item ? index - 1 : index, std::move(list));
  entries = std::move(moved);
}

// Shifts all items up by `count` for items inserted in front: with 10 of them, item 2 becomes item
// 12.
void ImagePreviews::prepend(std::size_t count) {
  std::map<std::size_t, std::vector<ImagePreviewEntry>> moved;
  for (auto& [index, list] : entries) moved.emplace(index + count, std::move(list));
  entries = std::move(moved);
}

std::vector<std::filesystem::path> ImagePreviews::paths(std::size_t item) const {
  std::vector<std::filesystem::path> out;
  if (auto found = entries.find(item); found != entries.end()) {
    for (const ImagePreviewEntry& entry : found->second) out.push_back(entry.path);
  }
  return out;
}

// Needs `terminal_` to be set. `worker_` is assigned only once the thread has started, so a failed
// start leaves it as it was.
bool ImagePreviews::start_worker() {
  auto worker = std::make_unique<Worker>();
  try {
    worker->thread = kelvo_base::Thread(
        {"transcript-images", 0},
        [jobs = worker->jobs, done = worker->done, terminal = *terminal_, loader = loader_] {
          for (;;) {
            std::optional<PreviewJob> job = jobs->pop();
            if (!job) break;
            PreviewCompletion completion{job->id, job->width, {}};
            try {
              completion.result = loader(*job, terminal);
            } catch (...) {
              break;  // the UI sees the worker gone
            }
            // False means the UI side closed the queue, so there is nobody left to tell.
            if (!done->push(completion)) return;
          }
          done->close();
        });
  } catch (const std::system_error&) {
    // no thread for the worker: no previews
    return false;
  }
  worker_ = std::move(worker);
  return true;
}

// Takes in finished results first, then queues what is missing at `width`. It does not wait for a
// load.
bool ImagePreviews::update(std::uint16_t width) {
  bool changed = false;
  if (worker_) {
    while (std::optional<PreviewCompletion> completion = worker_->done->try_pop()) {
      ImagePreviewEntry* entry = nullptr;
      for (auto& [item, list] : entries) {
        for (ImagePreviewEntry& e : list) {
          if (e.id == completion->id) entry = &e;
        }
      }
      if (entry == nullptr) continue;  // its item went away; the picture is dropped
      entry->pending = false;
      // The entry still carries the old width, so the loop below sees a mismatch. If 80 was asked
      // for and the width is now 100, the 80-column picture is dropped and a job for 100 is
      // queued.
      if (completion->width != width) continue;  // requested again below
      if (completion->result.image) {
        entry->image = std::move(completion->result.image);
        entry->message.reset();
      } else {
        entry->message = std::move(completion->result.error);
      }
      changed = true;
    }
    if (worker_->done->closed()) {
      // Closed and drained: the worker ended on its own.
      for_each_entry([](ImagePreviewEntry& e) {
        e.message = std::string(kWorkerStopped);
        e.pending = false;
      });
      worker_.reset();
      // Without a terminal no new worker is started, so a loader that throws is not run again and
      // again.
      terminal_.reset();
      changed = true;
    }
  }
  // Pictures are drawn two columns in, so a width of 2 or less leaves no room for them.
  if (terminal_ && visible_ && width > 2 && !entries.empty()) {
    if (!worker_ && !start_worker()) {
      for_each_entry([](ImagePreviewEntry& e) { e.message = std::string(kWorkerUnavailable); });
      terminal_.reset();
      return true;
    }
    for (auto& [item, list] : entries) {
      for (ImagePreviewEntry& entry : list) {
        // A failed load keeps its width too, so a broken file is not retried until the width
        // changes or the previews are shown again.
        if (entry.pending || entry.width == width) continue;
        PreviewJob job{entry.path, width, entry.id};
        // When the queue takes no more, this entry and the later ones stay untouched, old picture
        // included, and the next `update` tries again.
        if (worker_->jobs->try_push(job) != BoundedQueue<PreviewJob>::Push::Queued) return changed;
        if (entry.image) {
          entry.image.reset();
          changed = true;
        }
        entry.message.reset();
        entry.pending = true;
        entry.width = width;
      }
    }
  }
  return changed;
}

// Adds one label row per entry, plus a blank row for each row of its picture. `draw` counts rows
// the same way, so a change here must be made there too.
void ImagePreviews::append_rows(std::size_t item, std::uint16_t width, const kelvo_term::Style& label_style,
                                std::vector<kelvo_term::Line>& lines) const {
  auto found = entries.find(item);
  if (found == entries.end()) return;
  for (const ImagePreviewEntry& entry : found->second) {
    // A message wins over a picture; with neither, the entry is still waiting.
    const std::string label = entry.message ? *entry.message : entry.image ? "preview" : "loading preview";
    lines.emplace_back(kelvo_term::Span(truncate_cells("  image (" + label + "): " + label_path(entry.path), width),
                                        label_style));
    if (entry.image) {
      for (std::uint16_t r = 0; r < entry.image->rows(); ++r) lines.emplace_back();
    }
  }
}

// `top` is the transcript line shown in the first row of `area`, and `last_row` gives an item's
// last line, or nothing to skip it. The previews are taken to be the last rows of their item.
void ImagePreviews::draw(kelvo_term::Rect area, std::size_t top,
                         const std::function<std::optional<std::size_t>(std::size_t)>& last_row,
                         std::string& graphics) {
  sixel_areas_.clear();
  if (!visible_) return;
  // Placements remembered for another area no longer hold.
  if (last_area_ != area) {
    for_each_entry([](ImagePreviewEntry& e) {
      if (e.image) e.image->forget_placement();
    });
    last_area_ = area;
  }
  for (auto& [item, list] : entries) {
    const std::optional<std::size_t> last = last_row(item);
    if (!last) continue;
    std::size_t block = 0;
    for (const ImagePreviewEntry& entry : list) block += 1 + (entry.image ? entry.image->rows() : 0);
    // A block longer than the lines up to `last` would make the unsigned subtraction below wrap.
    if (block == 0 || block > *last + 1) continue;
    std::size_t line = *last + 1 - block;
    for (ImagePreviewEntry& entry : list) {
      ++line;  // the label
      if (!entry.image) continue;
      LoadedImage& image = *entry.image;
      const std::size_t first = line;
      line += image.rows();
      const long long d = static_cast<long long>(first) - static_cast<long long>(top);
      // `d` is the picture's first row relative to the area, negative when scrolled partly above
      // it. The limits keep its first and last row within 16 bits for the cast below, and the
      // width test allows for the two columns of indent.
      if (d >= area.height || d < std::numeric_limits<std::int16_t>::min() || d + image.rows() - 1 >= 32767 ||
          image.columns() > (area.width >= 2 ? area.width - 2 : 0)) {
        image.render(kelvo_term::Rect{area.x, area.y, area.width, 0}, 2, 0, graphics);  // off screen
        continue;
      }
      if (d + image.rows() <= 0) {
        image.render(kelvo_term::Rect{area.x, area.y, area.width, 0}, 2, 0, graphics);
        continue;
      }
      image.render(area, 2, static_cast<std::int16_t>(d), graphics);
      if (image.protocol() == ImageProtocol::Sixel) {
        // Only the visible part is recorded: a picture of 4 rows at `d` = -2 covers rows 0 and 1
        // of the area.
        const long long y0 = std::max<long long>(d, 0);
        const long long y1 = std::min<long long>(d + image.rows(), area.height);
        sixel_areas_.push_back(kelvo_term::Rect{
            static_cast<std::uint16_t>(area.x + 2), static_cast<std::uint16_t>(area.y + y0),
            static_cast<std::uint16_t>(std::min<std::uint32_t>(image.columns(), 65535u - (area.x + 2u))),
            static_cast<std::uint16_t>(y1 - y0)});
      }
    }
  }
}

// Hiding suspends the pictures and blanks the sixel areas of the last `draw`; showing again makes
// `update` reload them. Returns false when nothing changes.
bool ImagePreviews::set_visible(bool visible) {
  if (visible == visible_) return false;
  visible_ = visible;
  if (!visible) {
    for_each_entry([](ImagePreviewEntry& e) {
      if (e.image) e.image->suspend();
    });
    // Taken out of the member, so the same areas are not blanked twice.
    std::vector<kelvo_term::Rect> areas = std::exchange(sixel_areas_, {});
    if (!areas.empty() && terminal_ && ::isatty(terminal_->output_fd) == 1) {
      const std::string clear = sixel_clear_sequence(areas);
      std::lock_guard lock(clear_mutex());
      write_to_terminal(terminal_->output_fd, clear);
    }
  } else {
    for_each_entry([](ImagePreviewEntry& e) {
      e.image.reset();
      // `update` requests nothing at widths up to 2, so 0 cannot match and forces a new load.
      e.width = 0;
    });
  }
  return true;
}

// Saves the cursor, erases each area row by row, then restores the cursor. Terminal positions
// start at 1: an area at x 2, y 3, 10 wide, gives row 4, column 3 and an erase of 10 cells.
std::string sixel_clear_sequence(const std::vector<kelvo_term::Rect>& areas) {
  // The literal is split because `\x1b7` would be read as one longer hex escape.
  std::string out = "\x1b" "7";
  for (const kelvo_term::Rect& area : areas) {
    const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{area.y} + area.height, 65535);
    for (std::uint32_t y = area.y; y < end; ++y) {
      out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(std::uint32_t{area.x} + 1) + "H";
      out += "\x1b[" + std::to_string(area.width) + "X";
    }
  }
  out += "\x1b" "8";
  return out;
}

// The longest prefix of whole code points that fits in `width` cells. With `width` 3, two narrow
// characters and then one of two cells give only the first two, since 2 + 2 exceeds 3.
std::string truncate_cells(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = kelvo_base::decode_utf8(text, i);
    const std::size_t w = kelvo_term::text_width(text.substr(i, decoded.length));
    if (used + w > width) break;
    used += w;
    i += decoded.length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace kelvo_tui::app::media
