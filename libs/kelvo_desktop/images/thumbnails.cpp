/*
 * Loads pictures on worker threads and keeps the results by file state. A first request adds an
 * entry without a result and queues a job; a worker loads it and posts the result back, where it
 * is stored, old entries are evicted and the waiting redraws run. The entry maps are used without
 * a lock, so requests, delivery and destruction belong on the one thread that runs posted tasks.
 * Workers touch only the shared block, whose mutex guards the queue, the stop flag and the
 * delivery callback.
 */
#include "kelvo_desktop/images/thumbnails.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kelvo_desktop::images {

namespace {

// The extension lower-cased in ASCII; empty without one.
std::string extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A leading dot is part of the name, so ".png" has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

bool raster(std::string_view path) {
  const std::string ext = extension(path);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "bmp" || ext == "tif" || ext == "tiff";
}

bool picture_file(std::string_view path) {
  const std::string ext = extension(path);
  return raster(path) || ext == "gif" || ext == "webp" || ext == "svg";
}

std::optional<FileKey> file_key(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while directories, pipes and
  // devices do not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileKey k;
  k.path = path;
  // Whole nanoseconds, so two writes within one second can still give different keys: 2 s and 5 ns
  // become 2,000,000,005.
  k.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.size = static_cast<std::uint64_t>(st.st_size);
  return k;
}

namespace {

// Files above this are not read for a picture at all.
constexpr std::uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

Decoded read_and_decode(const std::string& path, std::uint32_t max_side) {
  FileBytes file = read_picture_file(path);
  if (!file.error.empty()) return {std::nullopt, {}, std::move(file.error)};
  return decode(file.bytes, max_side);
}

}  // namespace

FileBytes read_picture_file(const std::string& path) {
  FileBytes out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot read " + path;
    return out;
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which would become a huge unsigned size; it is clamped to 0, and
  // the read below then fails on the broken stream.
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  if (size > kMaxFileBytes) {
    out.error = "the file is too large to show";
    return out;
  }
  in.seekg(0);
  out.bytes.assign(static_cast<std::size_t>(size), '\0');
  // A file that shrank since it was measured gives a short read, which counts as an error rather
  // than a partial picture.
  if (!in.read(out.bytes.data(), static_cast<std::streamsize>(size))) {
    out.bytes.clear();
    out.error = "cannot read " + path;
  }
  return out;
}

// The queue the workers take jobs from, in arrival order.
struct ThumbnailCache::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<FileKey> jobs;
  bool stopping = false;
  Post post;
  Load load;
  std::uint32_t max_side = kThumbnailSide;
  // Where results go; cleared when the cache goes away first.
  std::function<void(const FileKey&, std::shared_ptr<const Thumbnail>)> deliver;
};

ThumbnailCache::ThumbnailCache(Post post, Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  shared_->post = std::move(post);
  shared_->load = options_.load ? options_.load : Load(&read_and_decode);
  shared_->max_side = options_.max_side;
  // Captures the bare cache pointer, which is why the destructor clears this callback.
  shared_->deliver = [this](const FileKey& key, std::shared_ptr<const Thumbnail> result) {
    finish(key, std::move(result));
  };
  // With no worker at all, queued jobs would never run.
  options_.workers = std::max<std::size_t>(1, options_.workers);
}

ThumbnailCache::~ThumbnailCache() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Jobs not yet begun are dropped, but a load already running is waited for in the joins below.
    shared_->jobs.clear();
    shared_->deliver = nullptr;
  }
  shared_->wake.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<const Thumbnail> ThumbnailCache::get(const std::string& path, std::function<void()> redraw) {
  auto key = file_key(path);
  if (!key) {
    auto failed = std::make_shared<Thumbnail>();
    failed->error = "cannot read " + path;
    return failed;
  }
  return get(*key, std::move(redraw));
}

std::shared_ptr<const Thumbnail> ThumbnailCache::get(const FileKey& key, std::function<void()> redraw) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.used = ++tick_;
    // At most eight redraws wait on one entry, so a tile that asks on each repaint cannot grow the
    // list without end.
    if (!it->second.result && redraw && it->second.waiters.size() < 8) it->second.waiters.push_back(std::move(redraw));
    return it->second.result;
  }
  // The file changed: its older entry goes.
  if (auto old = current_.find(key.path); old != current_.end()) {
    // A load still running for the older key finds no entry when it is delivered, and its result
    // is dropped.
    entries_.erase(old->second);
    old->second = key;
  } else {
    current_.emplace(key.path, key);
  }
  Entry& e = entries_[key];
  e.used = ++tick_;
  if (redraw) e.waiters.push_back(std::move(redraw));
  ++started_;
  // Workers start on demand, one per new load until the limit, and then stay for later jobs.
  if (threads_.size() < options_.workers) {
    threads_.emplace_back([shared = shared_] {
      for (;;) {
        FileKey job;
        {
          std::unique_lock lock(shared->mutex);
          // The predicate also covers a job queued or a stop requested before this thread began to
          // wait.
          shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
          if (shared->stopping) return;
          job = std::move(shared->jobs.front());
          shared->jobs.pop_front();
        }
        // Runs without the lock, so other workers can take jobs and requests can queue them
        // meanwhile.
        Decoded d = shared->load(job.path, shared->max_side);
        auto result = std::make_shared<Thumbnail>();
        result->full = d.full;
        if (d.pixels) {
          result->pixels = std::make_shared<const Pixels>(std::move(*d.pixels));
        } else {
          result->error = d.error.empty() ? "the picture could not be decoded" : d.error;
        }
        {
          std::lock_guard lock(shared->mutex);
          if (shared->stopping) return;
        }
        // A task that waits in the UI queue must not keep the shared block alive after the cache
        // is gone.
        std::weak_ptr<Shared> weak = shared;
        shared->post([weak, job = std::move(job), result = std::shared_ptr<const Thumbnail>(std::move(result))] {
          auto s = weak.lock();
          if (!s) return;
          std::function<void(const FileKey&, std::shared_ptr<const Thumbnail>)> deliver;
          {
            std::lock_guard lock(s->mutex);
            // Copied under the lock but called after it is released: delivery runs redraws, which
            // may call get(), and that locks the same mutex.
            deliver = s->deliver;
          }
          if (deliver) deliver(job, result);
        });
      }
    });
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(key);
  }
  shared_->wake.notify_one();
  return nullptr;
}

void ThumbnailCache::finish(const FileKey& key, std::shared_ptr<const Thumbnail> result) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // the file changed meanwhile
  it->second.result = std::move(result);
  // Taken out of the entry first, because evict() may erase it and a redraw may change the map
  // through get().
  auto waiters = std::move(it->second.waiters);
  it->second.waiters.clear();
  evict();
  for (auto& w : waiters) {
    if (w) w();
  }
}

void ThumbnailCache::evict() {
  while (entries_.size() > options_.capacity) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Only finished entries can go; evicting one that is loading would lose its waiters. The map
      // may therefore exceed the capacity while many loads run.
      if (it->second.result && (oldest == entries_.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest == entries_.end()) return;
    current_.erase(oldest->first.path);
    entries_.erase(oldest);
  }
}

}  // namespace kelvo_desktop::images
