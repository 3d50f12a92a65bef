#include "kelvo_ext_git/git/tree_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/watch_limit.hpp"

namespace kelvo_ext_git::git {

namespace fs = std::filesystem;

namespace {

// What changes an entry: its content, its metadata (mode, times set, links),
// entries made, removed or renamed, and a folder itself going away. Opening
// and reading report nothing, so git's own listing leaves the token alone.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// A tree unwatchable (or holding a repository of its own) is not tried again
// for this many looks: finding that out walks its folders.
constexpr int kRestLooks = 32;
// Watches kept at once in one process; the least recently looked at goes.
constexpr std::size_t kMostWatchedTrees = 8;

std::atomic<std::size_t> most_folders_for_testing{0};
// Folders watched by every watch of this process: the budget is theirs
// together.
std::atomic<std::size_t> folders_watched{0};
// Events waiting past this many bytes (about a hundred): the next look
// reads them on a thread of its own.
constexpr int kMostPendingInPlace = 4096;
// Threads that set a large tree's watch up together.
constexpr unsigned kSetUpThreads = 4;

// A share of the user's inotify watch limit, which every program of theirs
// (editors, file managers) draws on.
std::size_t most_watched_folders() {
  if (std::size_t most = most_folders_for_testing.load(); most != 0) return most;
  return std::max<std::size_t>(kelvo_base::user_watch_limit() / 4, 256);
}

// File systems whose every change, whoever makes it, the kernel reports:
// local ones. A network or user-space one (NFS, SMB, FUSE, 9p, virtiofs)
// reports only what this machine did through it.
bool reports_every_change(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  switch (static_cast<std::uint32_t>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

// A mount point's path as /proc/self/mountinfo writes it: blanks, tabs, line
// breaks and backslashes as three octal digits.
std::string unescaped_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3])) {
        out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Whether a file system is mounted somewhere below `top` (canonical): its
// events are its own, and it may be any kind.
bool has_mount_inside(const fs::path& top) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return true;  // cannot tell
  const std::string prefix = top.native() + '/';
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at);
    const std::string point = unescaped_mount_path(std::string_view(line).substr(at, end - at));
    if (point.starts_with(prefix)) return true;
  }
  return false;
}

std::uint64_t new_watch_id() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t base = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return base + counter.fetch_add(1);
}

enum class FolderKind { Tree, GitFolder, GitInfo };

struct Folder {
  std::string path;  // from the top, "" for the top; unused for the git folders
  FolderKind kind = FolderKind::Tree;
};

enum class Setup { Watched, Small, Unwatchable, Nested, Lost };

class TreeWatch {
 public:
  TreeWatch(fs::path top, fs::path git_dir) : top_(std::move(top)), git_dir_(std::move(git_dir)), id_(new_watch_id()) {}
  ~TreeWatch() { folders_watched.fetch_sub(folders_.size()); }
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Watches every folder of the tree; `entries` counts what it holds.
  Setup set_up(std::size_t few, std::size_t& entries) {
    std::error_code error;
    const fs::path canonical = fs::canonical(top_, error);
    if (error || !reports_every_change(canonical) || has_mount_inside(canonical)) return Setup::Unwatchable;
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_.get() < 0) return Setup::Unwatchable;
    if (!watch_git_folder(git_dir_, FolderKind::GitFolder)) return Setup::Unwatchable;
    if (!watch_git_folder(git_dir_ / "info", FolderKind::GitInfo) && errno != ENOENT) return Setup::Unwatchable;
    if (const Setup setup = watch_tree(entries); setup != Setup::Watched) return setup;
    if (entries <= few) return Setup::Small;
    // What changed while the folders were read: new folders get watches too.
    if (!catch_up()) return nested_ ? Setup::Nested : Setup::Lost;
    return Setup::Watched;
  }

  // Reads every event reported since the last look; false when the watch
  // no longer follows the whole tree.
  bool catch_up() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (got == 0) return false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        ++generation_;
        if (!take(*event)) return false;
      }
    }
  }

  std::string token() const { return std::to_string(id_) + '.' + std::to_string(generation_); }
  bool nested() const { return nested_.load(); }
  // Whether few events wait to be read.
  bool little_pending() const {
    int pending = 0;
    return ::ioctl(fd_.get(), FIONREAD, &pending) == 0 && pending < kMostPendingInPlace;
  }

 private:
  bool watch_git_folder(const fs::path& folder, FolderKind kind) {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    if (!folders_.emplace(wd, Folder{std::string(), kind}).second) return false;
    folders_watched.fetch_add(1);
    return true;
  }

  // Watches `start` (a folder from the top) and every folder below it, each
  // before its names are read, so that nothing made after goes unreported.
  Setup watch_below(std::string start, std::size_t* entries) {
    std::vector<std::string> pending{std::move(start)};
    std::vector<std::string> found;
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      std::size_t counted = 0;
      found.clear();
      if (const Setup setup = watch_folder(folder, found, counted, nullptr); setup != Setup::Watched) return setup;
      if (entries != nullptr) *entries += counted;
      for (auto& below : found) pending.push_back(std::move(below));
    }
    return Setup::Watched;
  }

  // watch_below() of the whole tree, several folders at once: a large
  // tree's first look waits for every folder's watch, and most of that is
  // the kernel's, which several threads share out.
  Setup watch_tree(std::size_t& entries) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<std::string> pending{std::string()};
      int busy = 0;
      Setup result = Setup::Watched;
      std::size_t entries = 0;
    } shared;
    std::mutex folders_mutex;
    const auto work = [&]() noexcept {
      std::vector<std::string> found;
      std::unique_lock lock(shared.mutex);
      for (;;) {
        shared.changed.wait(lock, [&] {
          return !shared.pending.empty() || shared.busy == 0 || shared.result != Setup::Watched;
        });
        if (shared.result != Setup::Watched || shared.pending.empty()) break;
        const std::string folder = std::move(shared.pending.back());
        shared.pending.pop_back();
        ++shared.busy;
        lock.unlock();
        found.clear();
        std::size_t counted = 0;
        Setup setup = Setup::Unwatchable;
        try {
          setup = watch_folder(folder, found, counted, &folders_mutex);
        } catch (const std::exception&) {
          setup = Setup::Unwatchable;  // out of memory: not watched, as a folder that does not read
        }
        lock.lock();
        --shared.busy;
        shared.entries += counted;
        if (setup != Setup::Watched && shared.result == Setup::Watched) shared.result = setup;
        for (auto& below : found) shared.pending.push_back(std::move(below));
        shared.changed.notify_all();
      }
      shared.changed.notify_all();
    };
    std::vector<std::thread> helpers;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, kSetUpThreads);
    for (unsigned n = 1; n < threads; ++n) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the same work, only slower
      }
    }
    work();
    for (auto& helper : helpers) helper.join();
    entries += shared.entries;
    return shared.result;
  }

  // Watches one folder (a path from the top) before reading its names: its
  // folders go to `below`, its entries are counted. A folder gone since its
  // parent was read is no failure: the parent's watch reported that.
  // `guard`, when set, is held while the watch's table changes.
  Setup watch_folder(const std::string& folder, std::vector<std::string>& below, std::size_t& counted,
                     std::mutex* guard) {
    const fs::path at = folder.empty() ? top_ : top_ / folder;
    if (folders_watched.load() >= most_watched_folders()) return Setup::Unwatchable;
    const int wd =
        ::inotify_add_watch(fd_.get(), at.c_str(), kEvents | IN_ONLYDIR | (folder.empty() ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      if (!folder.empty() && (errno == ENOENT || errno == ENOTDIR)) return Setup::Watched;
      return Setup::Unwatchable;
    }
    {
      std::unique_lock<std::mutex> lock;
      if (guard != nullptr) lock = std::unique_lock(*guard);
      // One folder at two places (a bind mount): events name only one.
      if (!folders_.emplace(wd, Folder{folder, FolderKind::Tree}).second) return Setup::Unwatchable;
    }
    folders_watched.fetch_add(1);
    DIR* dir = ::opendir(at.c_str());
    if (dir == nullptr) {
      if (!folder.empty() && errno == ENOENT) return Setup::Watched;
      return Setup::Unwatchable;
    }
    Setup setup = Setup::Watched;
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (folder.empty()) continue;
        nested_.store(true);
        setup = Setup::Nested;
        break;
      }
      ++counted;
      bool is_folder = item->d_type == DT_DIR;
      if (item->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_folder = ::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_folder) below.push_back(folder.empty() ? std::string(name) : folder + '/' + std::string(name));
      errno = 0;
    }
    // A folder not read to its end may hide folders no watch would cover.
    if (setup == Setup::Watched && errno != 0) setup = Setup::Unwatchable;
    ::closedir(dir);
    return setup;
  }

  // One event: false when the watch lost track of the tree.
  bool take(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) return false;
    if ((event.mask & IN_UNMOUNT) != 0) return false;
    auto it = folders_.find(event.wd);
    if (it == folders_.end()) return true;  // a folder dropped before; counted all the same
    const Folder folder = it->second;
    const bool is_top = folder.kind == FolderKind::Tree && folder.path.empty();
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(it);
      folders_watched.fetch_sub(1);
      // The top or the git folder removed: nothing watches them any more.
      return folder.kind == FolderKind::Tree && !is_top;
    }
    // A folder moved keeps its watch under a path it no longer has.
    if ((event.mask & IN_MOVE_SELF) != 0) return false;
    if ((event.mask & IN_DELETE_SELF) != 0) return folder.kind == FolderKind::Tree && !is_top;
    const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
    const bool is_folder = (event.mask & IN_ISDIR) != 0;
    if (folder.kind == FolderKind::GitFolder) {
      // info/ made, removed or renamed: set the watch up again with it.
      return !(is_folder && name == "info");
    }
    if (folder.kind == FolderKind::GitInfo) return true;
    if (name == ".git") {
      if (is_top) return true;  // the top's own, signed elsewhere
      nested_.store(true);      // a repository made inside the tree
      return false;
    }
    if (is_folder && (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) return false;
    if (is_folder && (event.mask & IN_CREATE) != 0) {
      const std::string path = folder.path.empty() ? std::string(name) : folder.path + '/' + std::string(name);
      return watch_below(path, nullptr) == Setup::Watched;
    }
    return true;
  }

  fs::path top_;
  fs::path git_dir_;
  std::uint64_t id_;
  std::uint64_t generation_ = 0;
  kelvo_base::UniqueFd fd_;
  std::unordered_map<int, Folder> folders_;
  std::atomic<bool> nested_{false};
};

struct Slot {
  std::mutex mutex;
  std::unique_ptr<TreeWatch> watch;
  std::atomic<bool> kept{false};  // watch is set, or being set up
  int resting = 0;
  std::uint64_t used = 0;
};

class Watches {
 public:
  std::shared_ptr<Slot> slot(const std::string& top) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[top];
    if (!slot) {
      slot = std::make_shared<Slot>();
      if (slots_.size() > kMostWatchedTrees) {
        auto oldest = slots_.end();
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
          if (it->second != slot && (oldest == slots_.end() || it->second->used < oldest->second->used)) oldest = it;
        }
        if (oldest != slots_.end()) slots_.erase(oldest);
      }
    }
    slot->used = ++clock_;
    return slot;
  }
  // Never waits: a watch being set up or read elsewhere is no quick look.
  bool quick(const std::string& top) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(top);
      if (it == slots_.end()) return false;
      slot = it->second;
    }
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    return lock.owns_lock() && slot->watch != nullptr && slot->watch->little_pending();
  }
  // The slot of the watched tree holding `path`, the innermost when trees
  // nest, and that tree's top.
  std::shared_ptr<Slot> covering(const std::string& path, std::string& found_top) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Slot> found;
    std::size_t longest = 0;
    for (const auto& [top, slot] : slots_) {
      if (!slot->kept.load() || top.empty()) continue;
      const bool inside = path == top || (path.starts_with(top) && (top.back() == '/' || path[top.size()] == '/'));
      if (inside && (!found || top.size() > longest)) {
        found = slot;
        found_top = top;
        longest = top.size();
      }
    }
    return found;
  }
  bool kept(const std::string& top) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(top);
    return it != slots_.end() && it->second->kept.load();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    slots_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::uint64_t clock_ = 0;
};

Watches& watches() {
  static Watches all;
  return all;
}

}  // namespace

TreeWatchLook look_at_tree(const fs::path& top, const fs::path& git_dir, std::size_t few) {
  const std::shared_ptr<Slot> slot = watches().slot(top.native());
  std::lock_guard lock(slot->mutex);
  // Set while this look holds the slot; left set only with a watch in it.
  slot->kept.store(true);
  struct KeptAsWatched {
    Slot& slot;
    ~KeptAsWatched() { slot.kept.store(slot.watch != nullptr); }
  } kept_as_watched{*slot};
  if (slot->watch) {
    if (slot->watch->catch_up()) return TreeWatchLook{slot->watch->token(), std::nullopt};
    const bool nested = slot->watch->nested();
    slot->watch.reset();
    if (nested) {
      slot->resting = kRestLooks;
      return {};
    }
  }
  if (slot->resting > 0) {
    --slot->resting;
    return {};
  }
  auto watch = std::make_unique<TreeWatch>(top, git_dir);
  std::size_t entries = 0;
  switch (watch->set_up(few, entries)) {
    case Setup::Watched: {
      TreeWatchLook look{watch->token(), entries};
      slot->watch = std::move(watch);
      return look;
    }
    case Setup::Small: return TreeWatchLook{std::nullopt, entries};
    case Setup::Unwatchable:
    case Setup::Nested: slot->resting = kRestLooks; return {};
    case Setup::Lost: return {};
  }
  return {};
}

std::optional<std::string> kept_watch_token(const fs::path& path) {
  std::string top;
  const std::shared_ptr<Slot> slot = watches().covering(path.native(), top);
  if (!slot) return std::nullopt;
  if (path.native() != top) {
    // A link on the way down may lead out of the tree, where no event is
    // reported.
    std::error_code error;
    const std::string real = fs::canonical(path, error).native();
    const std::string real_top = error ? std::string() : fs::canonical(top, error).native();
    if (error || !(real == real_top || (real.starts_with(real_top) && real[real_top.size()] == '/'))) {
      return std::nullopt;
    }
  }
  std::unique_lock lock(slot->mutex, std::try_to_lock);
  if (!lock.owns_lock() || !slot->watch) return std::nullopt;
  if (slot->watch->catch_up()) return slot->watch->token();
  // As a look finds it: the next look sets the watch up again.
  if (slot->watch->nested()) slot->resting = kRestLooks;
  slot->watch.reset();
  slot->kept.store(false);
  return std::nullopt;
}

bool tree_watched(const fs::path& top) { return watches().quick(top.native()); }

bool tree_watch_kept(const fs::path& top) { return watches().kept(top.native()); }

void forget_tree_watches() { watches().forget(); }

void set_most_watched_folders_for_testing(std::size_t most) { most_folders_for_testing.store(most); }

}  // namespace kelvo_ext_git::git
