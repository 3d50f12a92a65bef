#include "kelvo_base/spare_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelvo_base/later_close.hpp"
#include "kelvo_base/per_process.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_base {

namespace {

class SpareFiles {
 public:
  int take(const std::string& folder) {
    // The folder at the path now: a spare made in another one (the folder
    // was moved away and a new one made) would be named with that one's
    // owner rules, or fail across mounts.
    struct stat st {};
    const bool here = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::lock_guard lock(mutex_);
    auto [it, fresh] = folders_.try_emplace(folder);
    if (fresh) evict_locked(folder);
    Entry& entry = it->second;
    entry.last_use = ++uses_;
    ++entry.takes;
    if (entry.refused || !here) return -1;
    int fd = -1;
    if (entry.fd >= 0) {
      if (st.st_dev == entry.dev && st.st_ino == entry.ino) {
        fd = entry.fd;
      } else {
        close_later(entry.fd);
      }
      entry.fd = -1;
      --spares_;
    }
    if (!entry.queued && room_locked(folder, entry) && start_locked()) {
      entry.queued = true;
      ++spares_;
      queue_.push_back(folder);
      wake_.notify_one();
    }
    return fd;
  }

  void refuse(const std::string& folder) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    it->second.refused = true;
    if (it->second.fd >= 0) {
      close_later(it->second.fd);
      it->second.fd = -1;
      --spares_;
    }
  }

  // Drops what is kept for `folder` (all folders when null), waiting for a
  // spare being made there: none stays open once this returns.
  void forget(const std::string* folder) {
    std::vector<int> spares;
    {
      std::unique_lock lock(mutex_);
      const auto matches = [&](const std::string& f) { return folder == nullptr || f == *folder; };
      std::erase_if(queue_, matches);
      std::erase_if(folders_, [&](const auto& entry) {
        if (!matches(entry.first)) return false;
        if (entry.second.fd >= 0) spares.push_back(entry.second.fd);
        return true;
      });
      spares_ = 0;
      for (const auto& [f, entry] : folders_) spares_ += (entry.fd >= 0 || entry.queued) ? 1 : 0;
      idle_.wait(lock, [&] { return making_ == 0 || !matches(making_folder_); });
    }
    for (const int fd : spares) ::close(fd);
  }

  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && making_ == 0; });
  }

 private:
  // The few folders written to last keep a spare each: a process that
  // writes into many keeps few descriptors open. Folders are followed a
  // while longer, so that one written to again gets its spare back.
  static constexpr std::size_t kTracked = 32;

  struct Entry {
    int fd = -1;
    dev_t dev = 0;  // the folder the spare was made in
    ino_t ino = 0;
    bool queued = false;
    bool refused = false;  // the file system has no unnamed files, or they cannot be linked
    std::uint64_t last_use = 0;
    std::uint64_t takes = 0;
  };

  void evict_locked(const std::string& keep) {
    if (folders_.size() <= kTracked) return;
    auto oldest = least_recent_locked(keep, false);
    if (oldest == folders_.end()) return;
    drop_spare_locked(oldest->second);
    folders_.erase(oldest);
  }

  std::unordered_map<std::string, Entry>::iterator least_recent_locked(const std::string& keep, bool with_spare) {
    auto oldest = folders_.end();
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->first == keep || (with_spare && it->second.fd < 0)) continue;
      if (oldest == folders_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    }
    return oldest;
  }

  void drop_spare_locked(Entry& entry) {
    if (entry.fd >= 0 || entry.queued) --spares_;
    if (entry.fd >= 0) {
      close_later(entry.fd);
      entry.fd = -1;
    }
  }

  // Whether `folder` may have a spare made: while there is room, or, for a
  // folder written to more than once, in place of the one used longest ago
  // (a folder written to once may never be again: its spare would be
  // made only to be freed).
  bool room_locked(const std::string& folder, const Entry& entry) {
    if (spares_ < kSpareFolders) return true;
    if (entry.takes < 2) return false;
    auto oldest = least_recent_locked(folder, true);
    if (oldest == folders_.end()) return false;
    close_later(oldest->second.fd);
    oldest->second.fd = -1;
    --spares_;
    return true;
  }

  bool start_locked() {
    if (started_) return true;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (...) {
      // No thread: writers make their files as they write.
    }
    return started_;
  }

  void run() noexcept {
    ::pthread_setname_np(::pthread_self(), "kelvo-spares");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::string folder = std::move(queue_.front());
      queue_.pop_front();
      ++making_;
      making_folder_ = folder;
      lock.unlock();
      struct stat st {};
      int error = 0;
      UniqueFd made;
      // Made through the folder's descriptor, so the identity kept is that
      // of the folder the file is in.
      if (UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); dir.get() < 0) {
        error = errno;
      } else if (::fstat(dir.get(), &st) != 0) {
        error = errno;
      } else {
        made.reset(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (made.get() < 0) error = errno;
      }
      lock.lock();
      auto it = folders_.find(folder);
      if (it != folders_.end() && it->second.queued) {
        Entry& entry = it->second;
        entry.queued = false;
        // EISDIR and EOPNOTSUPP: no unnamed files here (older kernels say EISDIR).
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) entry.refused = true;
        if (made.get() >= 0 && entry.fd < 0 && !entry.refused) {
          entry.fd = made.release();
          entry.dev = st.st_dev;
          entry.ino = st.st_ino;
        } else {
          --spares_;
        }
      }
      // A spare nobody wants any more is freed here, off every writer's path.
      if (made.get() >= 0) {
        lock.unlock();
        made.reset();
        lock.lock();
      }
      --making_;
      making_folder_.clear();
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::unordered_map<std::string, Entry> folders_;
  std::deque<std::string> queue_;
  std::string making_folder_;
  std::uint64_t uses_ = 0;
  std::size_t spares_ = 0;  // folders with a spare, made or being made
  int making_ = 0;
  bool started_ = false;
};

// A forked child shares its parent's spares (one open file for both: two
// writers naming one inode would give two files one content) and has none
// of its threads: it starts over with its own.
SpareFiles& spare_files() { return PerProcess<SpareFiles>::get(); }

}  // namespace

int take_spare_file(const std::filesystem::path& folder) noexcept {
  try {
    return spare_files().take(folder.native());
  } catch (...) {
    // no spare: the caller makes its file as it would have
    return -1;
  }
}

int name_spare_file(int fd, const std::filesystem::path& path) noexcept {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != EEXIST) {
    try {
      spare_files().refuse(path.parent_path().native());
    } catch (...) {
      // the folder is asked again next time, and refused again
    }
  }
  return error;
}

bool make_file_from_spare(const std::filesystem::path& path, std::optional<mode_t> mode) noexcept {
  const int spare = take_spare_file(path.parent_path());
  if (spare < 0) return false;
  const bool made = (!mode || ::fchmod(spare, *mode) == 0) && name_spare_file(spare, path) == 0;
  if (made) {
    ::close(spare);
  } else {
    // Never named, it is freed off the caller's path.
    close_later(spare);
  }
  return made;
}

void forget_spare_files(const std::filesystem::path& folder) noexcept {
  try {
    spare_files().forget(&folder.native());
  } catch (...) {
    // what stays open is freed with the process
  }
}

void forget_spare_files() noexcept {
  try {
    spare_files().forget(nullptr);
  } catch (...) {
    // what stays open is freed with the process
  }
}

void wait_for_spare_files() noexcept { spare_files().wait(); }

}  // namespace kelvo_base
