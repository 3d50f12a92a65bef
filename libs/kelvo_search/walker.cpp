#include "kelvo_search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/opened_location.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_search/glob_matcher.hpp"

namespace kelvo_search {

struct IgnoreFile::Rule {
  enum class Kind { Literal, Suffix, Glob };
  bool keep = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the path below the base, else against the name
  Kind kind = Kind::Glob;
  std::string text;       // Literal: the name; Suffix: what the name ends with
  std::optional<GlobMatcher> matcher;
};

namespace {

bool has_glob_syntax(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

std::optional<IgnoreFile::Rule> parse_rule(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Trailing spaces go unless escaped with a backslash.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  IgnoreFile::Rule rule;
  if (!line.empty() && line.front() == '!') {
    rule.keep = true;
    line.remove_prefix(1);
  } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  rule.anchored = line.find('/') != std::string_view::npos;
  if (!line.empty() && line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  if (!rule.anchored && !has_glob_syntax(line)) {
    rule.kind = IgnoreFile::Rule::Kind::Literal;
    rule.text = std::string(line);
  } else if (!rule.anchored && line.front() == '*' && !has_glob_syntax(line.substr(1))) {
    rule.kind = IgnoreFile::Rule::Kind::Suffix;
    rule.text = std::string(line.substr(1));
  } else {
    try {
      rule.matcher = GlobMatcher::compile(line, GlobDialect::Ignore);
    } catch (const kelvo_base::Error&) {
      return std::nullopt;  // git skips a line it cannot read
    }
  }
  return rule;
}

// An ignore file as unreadable ones are: left out. A FIFO in its place would
// hold the walk (and the turn) in open, and /dev/zero or a file of gigabytes
// would be read without end, so only a regular file of a sane size is read.
std::optional<std::string> read_small_file(const std::string& path) {
  try {
    return kelvo_base::read_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  } catch (const kelvo_base::Error&) {
    // Unreadable: left out, as git leaves it.
    return std::nullopt;
  }
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return path == "/" ? std::string() : std::string("/");
  return path.substr(0, slash);
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The git folder and work tree of the repository holding `start`, if any.
struct GitRepo {
  std::string worktree;
  std::string git_dir;
};
std::optional<GitRepo> find_repo(const std::string& start) {
  for (std::string dir = start; !dir.empty(); dir = parent_of(dir)) {
    std::string dot_git = join_path(dir, ".git");
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) return GitRepo{dir, dot_git};
    // A work tree or submodule: ".git" is a file naming the git folder.
    if (auto text = read_small_file(dot_git)) {
      std::string_view body = kelvo_base::trim(*text);
      if (body.rfind("gitdir:", 0) == 0) {
        std::string target(kelvo_base::trim(body.substr(7)));
        if (!target.empty() && target.front() != '/') target = join_path(dir, target);
        return GitRepo{dir, target};
      }
    }
  }
  return std::nullopt;
}

// core.excludesFile from one git config file, when it sets it.
std::optional<std::string> config_excludes_file(const std::string& config_path) {
  auto text = read_small_file(config_path);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::istringstream lines(*text);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string_view line = kelvo_base::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      std::string section(kelvo_base::trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1)));
      in_core = kelvo_base::equals_ignore_ascii_case(section, "core");
      continue;
    }
    if (!in_core) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!kelvo_base::equals_ignore_ascii_case(kelvo_base::trim(line.substr(0, eq)), "excludesfile")) continue;
    std::string value(kelvo_base::trim(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = value;
  }
  return found;
}

std::optional<std::string> global_excludes_path() {
  std::string home = env_or_empty("HOME");
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  std::string config_home = !xdg.empty() ? xdg : (home.empty() ? std::string() : join_path(home, ".config"));
  std::optional<std::string> configured;
  if (!config_home.empty()) configured = config_excludes_file(join_path(config_home, "git/config"));
  if (!home.empty()) {
    if (auto user = config_excludes_file(join_path(home, ".gitconfig"))) configured = user;
  }
  if (configured) {
    if (configured->empty()) return std::nullopt;
    if (configured->rfind("~/", 0) == 0) {
      if (home.empty()) return std::nullopt;
      return join_path(home, configured->substr(2));
    }
    return configured;
  }
  if (config_home.empty()) return std::nullopt;
  return join_path(config_home, "git/ignore");
}

std::shared_ptr<const IgnoreFile> load_ignore(const std::string& base, const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return nullptr;
  auto file = std::make_shared<const IgnoreFile>(base, *text);
  return file->empty() ? nullptr : file;
}

// A folder's own ignore files over its ancestors'. Immutable once built, so
// every walk thread below the folder shares it.
struct IgnoreLevel {
  std::shared_ptr<const IgnoreLevel> parent;
  std::shared_ptr<const IgnoreFile> ignore;
  std::shared_ptr<const IgnoreFile> gitignore;
};

std::shared_ptr<const IgnoreLevel> with_level(std::shared_ptr<const IgnoreLevel> parent, const std::string& dir,
                                              bool has_ignore, bool has_gitignore) {
  std::shared_ptr<const IgnoreFile> ignore;
  std::shared_ptr<const IgnoreFile> gitignore;
  if (has_ignore) ignore = load_ignore(dir, join_path(dir, ".ignore"));
  if (has_gitignore) gitignore = load_ignore(dir, join_path(dir, ".gitignore"));
  if (!ignore && !gitignore) return parent;
  return std::make_shared<const IgnoreLevel>(IgnoreLevel{std::move(parent), std::move(ignore), std::move(gitignore)});
}

// What applies to every folder of one walk: the root's ancestors' files, the
// repository's exclude file and the global one.
struct IgnoreRules {
  std::shared_ptr<const IgnoreLevel> ancestors;
  std::shared_ptr<const IgnoreFile> exclude;
  std::shared_ptr<const IgnoreFile> global;

  bool any(const IgnoreLevel* level) const { return level != nullptr || exclude || global; }

  // ".ignore" files first, deepest first, then ".gitignore" files the same
  // way, then the exclude and global files: the first verdict wins.
  bool ignored(const IgnoreLevel* level, std::string_view path, std::string_view name, bool dir) const {
    for (const IgnoreLevel* at = level; at != nullptr; at = at->parent.get()) {
      if (!at->ignore) continue;
      IgnoreVerdict verdict = at->ignore->match(path, name, dir);
      if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignore;
    }
    for (const IgnoreLevel* at = level; at != nullptr; at = at->parent.get()) {
      if (!at->gitignore) continue;
      IgnoreVerdict verdict = at->gitignore->match(path, name, dir);
      if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignore;
    }
    for (const auto* file : {exclude.get(), global.get()}) {
      if (file == nullptr) continue;
      IgnoreVerdict verdict = file->match(path, name, dir);
      if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignore;
    }
    return false;
  }
};

// Strips the root's trailing separators and gathers the rules above it.
IgnoreRules rules_for(std::string& root, const WalkOptions& options) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  IgnoreRules rules;
  if (options.parent_ignores) {
    std::vector<std::string> ancestors;
    for (std::string dir = parent_of(root); !dir.empty(); dir = parent_of(dir)) ancestors.push_back(dir);
    std::reverse(ancestors.begin(), ancestors.end());
    for (const auto& dir : ancestors) {
      rules.ancestors = with_level(std::move(rules.ancestors), dir, true, options.git_ignores);
    }
  }
  if (!options.git_ignores) return rules;
  auto repo = find_repo(root);
  std::string global_base = root;
  if (repo) {
    rules.exclude = load_ignore(repo->worktree, join_path(repo->git_dir, "info/exclude"));
    global_base = repo->worktree;
  }
  if (auto global = global_excludes_path()) rules.global = load_ignore(global_base, *global);
  return rules;
}

// One folder's entries, the names packed in one buffer so that listing a
// folder costs no allocation per entry once the buffers have grown.
struct Listing {
  struct Entry {
    std::uint32_t offset;
    std::uint32_t size;
    unsigned char type;
  };
  std::string names;
  std::vector<Entry> entries;
  bool has_ignore = false;
  bool has_gitignore = false;

  std::string_view name(const Entry& entry) const { return std::string_view(names).substr(entry.offset, entry.size); }

  // Fills the listing from an open folder; 0 or the errno of a failed read.
  // The entries are read in large batches straight from the kernel, without
  // a directory stream around the descriptor.
  int read(int fd) {
    names.clear();
    entries.clear();
    has_ignore = has_gitignore = false;
    alignas(8) char buffer[32768];
    for (;;) {
      ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) return 0;
      for (ssize_t at = 0; at < got;) {
        struct dirent64 entry_head;
        std::memcpy(&entry_head, buffer + at, offsetof(struct dirent64, d_name));
        const char* raw = buffer + at + offsetof(struct dirent64, d_name);
        at += entry_head.d_reclen;
        std::string_view name(raw);
        if (name == "." || name == "..") continue;
        if (name == ".ignore") has_ignore = true;
        if (name == ".gitignore") has_gitignore = true;
        entries.push_back(Entry{static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(name.size()),
                                entry_head.d_type});
        // Kept NUL-terminated, so that a name is also a C string for openat.
        names.append(name);
        names.push_back('\0');
      }
    }
  }
};

unsigned char type_of(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
}

std::string read_error(const std::string& dir, int error) {
  return "failed to read directory " + kelvo_base::from_utf8_lossy(dir) + ": " + kelvo_base::os_error_message(error);
}

// Where the folder open as `fd` lies outside the walk's confining folder:
// its real place, else nothing (always nothing without one).
std::optional<std::string> opened_outside(int fd, const std::string& confine) {
  if (confine.empty()) return std::nullopt;
  std::optional<std::filesystem::path> where = kelvo_base::opened_location(fd);
  if (!where || kelvo_base::lies_within(*where, confine)) return std::nullopt;
  return where->native();
}

std::string outside_message(const std::string& where, const std::string& confine) {
  return "path " + where + " is outside workspace " + confine;
}

class Walk {
 public:
  Walk(const WalkOptions& options, const std::function<void(const std::string&)>& visit)
      : options_(options), visit_(visit) {}

  void run(std::string root) {
    rules_ = rules_for(root, options_);
    walk_dir(root, rules_.ancestors, true);
  }

 private:
  void walk_dir(const std::string& dir, const std::shared_ptr<const IgnoreLevel>& parent_level, bool is_root = false) {
    Listing listing;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw kelvo_base::Error(read_error(dir, errno));
    if (std::optional<std::string> outside = opened_outside(fd, options_.confine)) {
      ::close(fd);
      if (is_root) throw kelvo_base::Error(outside_message(*outside, options_.confine));
      return;
    }
    int failure = listing.read(fd);
    ::close(fd);
    if (failure != 0) throw kelvo_base::Error(read_error(dir, failure));
    std::sort(listing.entries.begin(), listing.entries.end(),
              [&](const Listing::Entry& a, const Listing::Entry& b) { return listing.name(a) < listing.name(b); });

    auto level = with_level(parent_level, dir, listing.has_ignore, listing.has_gitignore && options_.git_ignores);
    for (const auto& entry : listing.entries) {
      std::string_view name = listing.name(entry);
      if (options_.skip_name && options_.skip_name(name)) continue;
      std::string path = join_path(dir, name);
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // vanished since the listing
        type = type_of(st);
      }
      if (type == DT_DIR) {
        if (rules_.ignored(level.get(), path, name, true)) continue;
        if (options_.skip_path && options_.skip_path(path, true)) continue;
        walk_dir(path, level);
      } else if (type == DT_REG) {
        if (rules_.ignored(level.get(), path, name, false)) continue;
        if (options_.skip_path && options_.skip_path(path, false)) continue;
        visit_(path);
      }
      // Symbolic links and special files are never followed or visited.
    }
  }

  const WalkOptions& options_;
  const std::function<void(const std::string&)>& visit_;
  IgnoreRules rules_;
};

// The threads that parallel walks borrow. Between walks they wait here
// instead of ending, so that a walk neither waits for its threads to end (on
// a busy machine an ending thread is slow to be seen gone) nor, after the
// first, for new ones to start. A thread left without work for a while ends.
class WalkThreads {
 public:
  // Never destroyed: a parked thread may still wait on it while the
  // process's statics go. With `own_descriptors`, the threads of walks that
  // ask for descriptor tables of their own.
  static WalkThreads& shared(bool own_descriptors = false) {
    static auto* threads = new WalkThreads(false);
    static auto* owning = new WalkThreads(true);
    return own_descriptors ? *owning : *threads;
  }

  // Runs `task` on a waiting thread, or on a new one. Throws
  // std::system_error when no thread can be started. `task` must not throw.
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty()) {
        Parked* parked = parked_.back();
        parked_.pop_back();
        parked->task = std::move(task);
        parked->wake.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(task)]() mutable { serve(std::move(first)); }).detach();
  }

  explicit WalkThreads(bool own_descriptors) : own_descriptors_(own_descriptors) {}

  void set_linger(std::chrono::milliseconds linger) {
    std::lock_guard lock(mutex_);
    linger_ = linger;
    for (Parked* parked : parked_) parked->wake.notify_one();
  }

  std::size_t parked() {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

 private:
  struct Parked {
    std::condition_variable wake;
    std::function<void()> task;
  };

  void serve(std::function<void()> task) {
    kelvo_base::set_current_thread_name("kelvo-walk");
#if !defined(__SANITIZE_THREAD__)
    if (own_descriptors_) {
      // Where this fails the thread shares the process's table, which
      // serves the walks as well, only slower.
      (void)::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
    }
#else
    // ThreadSanitizer keys descriptors by number across the process: one
    // number open in two threads' own tables reads to it as a race on one
    // descriptor. Under it the threads share the process's table, the
    // slower case above, with the same results.
    (void)own_descriptors_;
#endif
    // Every file opened holds a reference to its opener's credentials, which
    // the threads of a process share: each open and close of every walk
    // thread then contended for that one count. Setting keep-caps to what it
    // is gives the thread a record of its own and changes nothing it may do.
    if (int keep = ::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0); keep >= 0) {
      (void)::prctl(PR_SET_KEEPCAPS, static_cast<unsigned long>(keep), 0, 0, 0);
    }
    Parked self;
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock lock(mutex_);
      parked_.push_back(&self);
      auto since = std::chrono::steady_clock::now();
      // The linger is read again on every wake: a shorter one set meanwhile
      // counts from the start of the wait.
      while (!self.task) {
        auto until = since + linger_;
        if (std::chrono::steady_clock::now() >= until) {
          std::erase(parked_, &self);
          return;
        }
        self.wake.wait_until(lock, until);
      }
      task = std::move(self.task);
    }
  }

  const bool own_descriptors_;
  std::mutex mutex_;
  std::vector<Parked*> parked_;
  std::chrono::milliseconds linger_{std::chrono::seconds(30)};
};

// Folders are jobs on one shared stack. A thread takes a folder, lists it,
// pushes its subfolders (waking idle threads) and then visits its files, so
// the tree is read by every thread at once and no thread only feeds others.
//
// The helpers share the walk's ownership: once the last job is done the
// caller goes on, and a helper still waking to find the walk over (on a busy
// machine that may take a while) leaves it on its own. Past its jobs a helper
// touches only the walk's own members, never the caller's options or visitor.
class ParallelWalk : public std::enable_shared_from_this<ParallelWalk> {
 public:
  using Visit = std::function<void(unsigned, const WalkedFile&)>;

  ParallelWalk(const WalkOptions& options, unsigned threads, const Visit& visit)
      : options_(options),
        own_descriptors_(options.own_descriptors),
        threads_(threads),
        visit_(visit),
        gate_(WalkGate::current()) {}

  // The calling thread walks first; more threads join only as work for
  // them appears (see launch), so a small tree costs no thread at all.
  void run(std::string root) {
    rules_ = rules_for(root, options_);
    stack_.push_back(Job{root, std::string(), rules_.ancestors});
    work(0);
    {
      // Jobs are pushed only from inside a job: once none is active and none
      // is left (or the walk failed), no visit comes any more.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return active_ == 0 && (stack_.empty() || stop_); });
    }
    if (failure_) std::rethrow_exception(failure_);
    if (error_) throw kelvo_base::Error(error_->message);
  }

 private:
  // The files of one listed folder, when there are enough of them to share
  // out among the threads in chunks.
  struct Folder {
    Folder(int fd, std::string dir, std::string rel, std::string names,
           std::vector<std::pair<std::uint32_t, std::uint32_t>> files)
        : fd(fd), dir(std::move(dir)), rel(std::move(rel)), names(std::move(names)), files(std::move(files)) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
      if (fd >= 0) ::close(fd);
    }
    // Open for the chunks' files (no lookup of the folder's path for each
    // chunk), or -1: the chunks open the folder again.
    int fd;
    std::string dir;
    std::string rel;
    std::string names;  // NUL-terminated names
    std::vector<std::pair<std::uint32_t, std::uint32_t>> files;  // offset and size in `names`
  };
  struct Job {
    std::string dir;
    std::string rel;  // below the root, ending in "/" ("" for the root)
    std::shared_ptr<const IgnoreLevel> level;  // the parent's
    // Set for a chunk of a folder's files (files [begin, end)) instead of a
    // folder to list.
    std::shared_ptr<const Folder> folder = nullptr;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  struct DirError {
    std::string dir;
    std::string message;
  };
  struct Scratch {
    Listing listing;
    std::string path;
    std::vector<Job> subdirs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> files;  // offset and size in the listing's names
  };

  // Files a thread visits in one go; a folder with more is shared out, so
  // that no thread is left alone with a large folder at the end.
  static constexpr std::uint32_t kChunk = 16;
  // Folders kept open for their chunks at once, at most.
  static constexpr int kMostHeldFolders = 64;

  void work(unsigned slot) {
    Scratch scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (stack_.empty() && active_ > 0 && !stop_) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      if (stop_ || stack_.empty()) break;
      Job job = std::move(stack_.back());
      stack_.pop_back();
      ++active_;
      lock.unlock();
      try {
        if (gate_ != nullptr) gate_->wait_open();
        process(slot, job, scratch);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
        --active_;
        break;
      }
      lock.lock();
      --active_;
      if (active_ == 0 && stack_.empty()) break;
    }
    // The last one out (or a failure) releases every waiting thread.
    wake_.notify_all();
  }

  void note_error(const std::string& dir, int error) { note_failure(dir, read_error(dir, error)); }

  void note_failure(const std::string& dir, std::string message) {
    std::lock_guard guard(mutex_);
    if (!error_ || walk_order_less(dir, error_->dir)) error_ = DirError{dir, std::move(message)};
  }

  void visit_files(unsigned slot, int fd, const std::string& dir, const std::string& rel, const std::string& names,
                   const std::pair<std::uint32_t, std::uint32_t>* first,
                   const std::pair<std::uint32_t, std::uint32_t>* last) {
    for (auto* at = first; at != last; ++at) {
      if (stop_.load(std::memory_order_relaxed)) return;
      visit_(slot, WalkedFile{fd, dir, rel, std::string_view(names).substr(at->first, at->second)});
    }
  }

  void process(unsigned slot, const Job& job, Scratch& scratch) {
    if (job.folder) {
      // Another thread listed the folder; unless it is still open, it may
      // have gone since.
      const Folder& folder = *job.folder;
      int fd = folder.fd;
      if (fd < 0) {
        fd = ::open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && opened_outside(fd, options_.confine)) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd < 0) return;
      struct Closer {
        int fd;
        ~Closer() {
          if (fd >= 0) ::close(fd);
        }
      } closer{folder.fd < 0 ? fd : -1};
      visit_files(slot, fd, folder.dir, folder.rel, folder.names, folder.files.data() + job.begin,
                  folder.files.data() + job.end);
      return;
    }
    int fd = ::open(job.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      note_error(job.dir, errno);
      return;
    }
    if (std::optional<std::string> outside = opened_outside(fd, options_.confine)) {
      ::close(fd);
      if (job.rel.empty()) note_failure(job.dir, outside_message(*outside, options_.confine));
      return;
    }
    // Closes the folder however the visits end, unless its chunks took it.
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    Listing& listing = scratch.listing;
    if (int failure = listing.read(fd); failure != 0) {
      note_error(job.dir, failure);
      return;
    }
    auto level = with_level(job.level, job.dir, listing.has_ignore, listing.has_gitignore && options_.git_ignores);
    bool any_rules = rules_.any(level.get());
    bool need_path = any_rules || static_cast<bool>(options_.skip_path);
    scratch.subdirs.clear();
    scratch.files.clear();
    for (const auto& entry : listing.entries) {
      std::string_view name = listing.name(entry);
      if (options_.skip_name && options_.skip_name(name)) continue;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        type = type_of(st);
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links and special files are never followed
      bool dir = type == DT_DIR;
      if (need_path) {
        scratch.path.assign(job.dir);
        if (scratch.path.back() != '/') scratch.path += '/';
        scratch.path.append(name);
        if (any_rules && rules_.ignored(level.get(), scratch.path, name, dir)) continue;
        if (options_.skip_path && options_.skip_path(scratch.path, dir)) continue;
      }
      if (dir) {
        std::string rel = job.rel;
        rel.append(name);
        rel += '/';
        scratch.subdirs.push_back(Job{join_path(job.dir, name), std::move(rel), level});
      } else {
        scratch.files.emplace_back(entry.offset, entry.size);
      }
    }
    std::shared_ptr<Folder> folder;
    unsigned spawn = 0;
    unsigned first_slot = 0;
    auto count = static_cast<std::uint32_t>(scratch.files.size());
    if (count > kChunk) {
      // A few folders at a time stay open for their chunks, well within the
      // descriptor limit; the chunks of others open theirs again, as do all
      // where each thread has descriptors of its own.
      bool keep_open = !options_.own_descriptors &&
                       held_folders_.fetch_add(1, std::memory_order_relaxed) < kMostHeldFolders;
      if (!keep_open && !options_.own_descriptors) held_folders_.fetch_sub(1, std::memory_order_relaxed);
      folder = std::shared_ptr<Folder>(
          new Folder(keep_open ? fd : -1, job.dir, job.rel, listing.names, scratch.files), [this](Folder* held) {
            if (held->fd >= 0) held_folders_.fetch_sub(1, std::memory_order_relaxed);
            delete held;
          });
      if (keep_open) closer.fd = -1;
    }
    if (!scratch.subdirs.empty() || folder) {
      std::lock_guard guard(mutex_);
      std::size_t pushed = 0;
      for (std::uint32_t begin = kChunk; folder && begin < count; begin += kChunk, ++pushed) {
        stack_.push_back(Job{std::string(), std::string(), nullptr, folder, begin, std::min(count, begin + kChunk)});
      }
      // Folders on top, reversed, so that they are listed first and in
      // listing order: listing finds more work.
      for (auto it = scratch.subdirs.rbegin(); it != scratch.subdirs.rend(); ++it, ++pushed) {
        stack_.push_back(std::move(*it));
      }
      std::size_t wake = std::min<std::size_t>(idle_, pushed);
      for (std::size_t i = 0; i < wake; ++i) wake_.notify_one();
      // Jobs that no idle thread takes get a new thread, up to the count.
      spawn = static_cast<unsigned>(std::min<std::size_t>(pushed - wake, threads_ - started_));
      first_slot = started_;
      started_ += spawn;
    }
    if (spawn != 0) launch(first_slot, spawn);
    const auto* first = scratch.files.data();
    visit_files(slot, fd, job.dir, job.rel, listing.names, first, first + std::min(count, kChunk));
  }

  // Starts helpers for slots [first, first + count), already counted in
  // started_. Each new helper starts part of the rest before it walks, so
  // that threads start side by side and none spends long starting others.
  // A helper that starts once the walk is over starts no other.
  void launch(unsigned first, unsigned count) {
    while (count > 0) {
      unsigned share = (count + 1) / 2;  // the new helper's slots, its own first
      try {
        WalkThreads::shared(own_descriptors_).run([self = shared_from_this(), first, share] {
          if (!self->over()) self->launch(first + 1, share - 1);
          self->work(first);
        });
      } catch (const std::system_error&) {
        // The threads already walking share the work.
      }
      first += share;
      count -= share;
    }
  }

  bool over() {
    std::lock_guard guard(mutex_);
    return stop_ || (stack_.empty() && active_ == 0);
  }

  const WalkOptions& options_;  // only within jobs and run()
  const bool own_descriptors_;
  unsigned threads_;
  unsigned started_ = 1;  // the calling thread is slot 0
  const Visit& visit_;  // only within jobs
  const WalkGate* gate_;  // where this walk gives way, if anywhere
  IgnoreRules rules_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> held_folders_ = 0;  // before stack_: its jobs' folders count down on release
  std::vector<Job> stack_;
  std::size_t active_ = 0;
  std::size_t idle_ = 0;
  std::atomic<bool> stop_ = false;  // written under the mutex, read without it between files
  std::exception_ptr failure_;
  std::optional<DirError> error_;
};

}  // namespace

IgnoreFile::IgnoreFile(std::string base, std::string_view text) : base_(std::move(base)) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (auto rule = parse_rule(line)) rules_.push_back(std::make_shared<const Rule>(std::move(*rule)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

IgnoreVerdict IgnoreFile::match(std::string_view path, std::string_view name, bool is_dir) const {
  std::string_view relative;
  bool relative_ready = false;
  bool outside = false;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = **it;
    if (rule.dir_only && !is_dir) continue;
    bool hit = false;
    switch (rule.kind) {
      case Rule::Kind::Literal:
        hit = name == rule.text;
        break;
      case Rule::Kind::Suffix:
        hit = name.size() >= rule.text.size() && name.substr(name.size() - rule.text.size()) == rule.text;
        break;
      case Rule::Kind::Glob:
        if (rule.anchored) {
          if (!relative_ready) {
            std::size_t skip = base_ == "/" ? 1 : base_.size() + 1;
            outside = path.size() <= skip || path.substr(0, base_.size()) != base_;
            if (!outside) relative = path.substr(skip);
            relative_ready = true;
          }
          hit = !outside && rule.matcher->is_match(relative);
        } else {
          hit = rule.matcher->is_match(name);
        }
        break;
    }
    if (hit) return rule.keep ? IgnoreVerdict::Keep : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

void walk_files(const std::string& root, const WalkOptions& options,
                const std::function<void(const std::string& path)>& visit) {
  Walk(options, visit).run(root);
}

std::vector<std::string> outside_ignore_sources(const std::string& root_in, const WalkOptions& options) {
  std::string root = root_in;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::string> out;
  if (options.parent_ignores) {
    for (std::string dir = parent_of(root); !dir.empty(); dir = parent_of(dir)) {
      out.push_back(join_path(dir, ".ignore"));
      if (options.git_ignores) out.push_back(join_path(dir, ".gitignore"));
    }
  }
  if (!options.git_ignores) return out;
  // Where the repository is looked for, up to the one found.
  for (std::string dir = root; !dir.empty(); dir = parent_of(dir)) {
    out.push_back(join_path(dir, ".git"));
    struct stat st {};
    if (::stat(out.back().c_str(), &st) == 0) break;
  }
  if (auto repo = find_repo(root)) out.push_back(join_path(repo->git_dir, "info/exclude"));
  std::string home = env_or_empty("HOME");
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  std::string config_home = !xdg.empty() ? xdg : (home.empty() ? std::string() : join_path(home, ".config"));
  if (!config_home.empty()) out.push_back(join_path(config_home, "git/config"));
  if (!home.empty()) out.push_back(join_path(home, ".gitconfig"));
  if (auto global = global_excludes_path()) out.push_back(*global);
  return out;
}

bool local_file_system(long long type) noexcept {
  switch (static_cast<unsigned long long>(type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

namespace {
thread_local unsigned t_walk_thread_cap = 0;  // 0: none
thread_local const WalkGate* t_walk_gate = nullptr;
}  // namespace

WalkGate::Hold::Hold(WalkGate& gate) noexcept : gate_(gate) { gate_.holds_.fetch_add(1); }

WalkGate::Hold::~Hold() {
  // Under the lock, so that a walk between its check and its wait still
  // hears of it.
  std::lock_guard lock(gate_.mutex_);
  if (gate_.holds_.fetch_sub(1) == 1) gate_.open_.notify_all();
}

WalkGate::Yield::Yield(const WalkGate& gate) noexcept : previous_(t_walk_gate) { t_walk_gate = &gate; }
WalkGate::Yield::~Yield() { t_walk_gate = previous_; }

void WalkGate::wait_open() const {
  // The common case, no search running, costs one load.
  if (holds_.load() == 0) return;
  std::unique_lock lock(mutex_);
  ++waiting_;
  open_.wait(lock, [&] { return holds_.load() == 0; });
  --waiting_;
}

std::size_t WalkGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

const WalkGate* WalkGate::current() noexcept { return t_walk_gate; }

WalkThreadCap::WalkThreadCap(unsigned most) noexcept : previous_(t_walk_thread_cap) {
  t_walk_thread_cap = std::max(most, 1u);
}
WalkThreadCap::~WalkThreadCap() { t_walk_thread_cap = previous_; }

unsigned walk_threads(unsigned requested) {
  if (requested != 0) return requested;
  // Past a dozen threads, the opens and closes of a walk's threads mostly
  // wait on one another for the process's descriptor table: more threads
  // made walks slower, not faster.
  constexpr unsigned kMostDefaultThreads = 12;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostDefaultThreads);
  return t_walk_thread_cap != 0 ? std::min(threads, t_walk_thread_cap) : threads;
}

void walk_files_parallel(const std::string& root, const WalkOptions& options, unsigned threads,
                         const std::function<void(unsigned worker, const WalkedFile& file)>& visit) {
  std::make_shared<ParallelWalk>(options, walk_threads(threads), visit)->run(root);
}

void set_walk_thread_linger(std::chrono::milliseconds linger) {
  for (bool own : {false, true}) WalkThreads::shared(own).set_linger(linger);
}

std::size_t waiting_walk_threads() { return WalkThreads::shared(false).parked() + WalkThreads::shared(true).parked(); }

void run_parts(unsigned parts, const std::function<void(unsigned part)>& task) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable done;
    unsigned left = 0;
    std::exception_ptr failure;
  } progress;
  // Under the lock, so that the caller cannot return before the notice is out.
  auto finish = [&progress](std::exception_ptr failure) {
    std::lock_guard lock(progress.mutex);
    if (failure && !progress.failure) progress.failure = std::move(failure);
    --progress.left;
    progress.done.notify_all();
  };
  auto attempt = [&task](unsigned part) {
    try {
      task(part);
    } catch (...) {
      // Passed on: the walk rethrows the first part's failure once every part ends.
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  progress.left = parts > 1 ? parts - 1 : 0;
  for (unsigned part = 1; part < parts; ++part) {
    try {
      WalkThreads::shared(true).run([&attempt, &finish, part] { finish(attempt(part)); });
    } catch (const std::system_error&) {
      finish(attempt(part));  // no thread to spare: this one does the part
    }
  }
  std::exception_ptr mine = parts > 0 ? attempt(0) : nullptr;
  std::unique_lock lock(progress.mutex);
  progress.done.wait(lock, [&] { return progress.left == 0; });
  if (mine) std::rethrow_exception(mine);
  if (progress.failure) std::rethrow_exception(progress.failure);
}

bool walk_order_less(std::string_view a, std::string_view b) noexcept {
  // A separator sorts before every byte a name can hold, which makes one
  // byte-wise pass compare component by component. The paths of one tree
  // share long prefixes: equal bytes are skipped eight at a time.
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      i += static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    } else {
      i += static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
    }
    break;
  }
  for (; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == '/') return true;
    if (y == '/') return false;
    return x < y;
  }
  return a.size() < b.size();
}

}  // namespace kelvo_search
