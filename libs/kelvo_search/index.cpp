#include "kelvo_search/index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kelvo_base/opened_location.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/scan_filter.hpp"
#include "kelvo_search/search_error.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_search {

namespace fs = std::filesystem;

namespace {

// Folder names no search looks into: dependency, build and cache folders.
constexpr std::array<std::string_view, 19> kExcludedNames = {
    "out",    ".git",   "Pods",     "dist",    ".next",    ".nuxt",       ".vite",
    ".yarn",  "build",  ".cache",   ".kelvo",  ".turbo",   "target",      ".gradle",
    "coverage", ".svelte-kit", "DerivedData", "node_modules", ".parcel-cache"};

// Extensions of files that are never text, skipped before they are read.
constexpr std::array<std::string_view, 25> kBinaryExtensions = {
    "a",   "o",   "7z",  "db",   "gz",   "bin",  "bmp",   "exe",   "gif",   "ico",    "jar", "jpg", "pdf",
    "png", "tar", "ttf", "zip",  "jpeg", "wasm", "webp",  "woff",  "class", "dylib", "woff2", "sqlite"};

constexpr std::array<std::string_view, 4> kSystemFolders = {"proc", "sys", "dev", "run"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The components of a path, without empty and "." ones; "/" stays first.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

fs::path join(const std::vector<std::string>& pieces) {
  fs::path out;
  for (const auto& piece : pieces) out /= piece;
  return out;
}

bool starts_with_parts(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Whether a path below a root (given as its components) crosses an excluded
// name; with "/" as root, the system folders are excluded too.
bool ignored_relative(const std::vector<std::string>& relative, bool root_is_fs_root) {
  if (root_is_fs_root && !relative.empty() && contains(kSystemFolders, kelvo_base::from_utf8_lossy(relative[0]))) {
    return true;
  }
  for (const auto& part : relative) {
    if (contains(kExcludedNames, kelvo_base::from_utf8_lossy(part))) return true;
  }
  return false;
}

// The same test on the walker's absolute path strings below `base`.
bool ignored_below(std::string_view base, std::string_view path) {
  bool fs_root = base == "/";
  std::size_t skip = fs_root ? 1 : base.size() + 1;
  if (!fs_root && (path.size() < skip || path.substr(0, base.size()) != base || path[base.size()] != '/')) {
    return path != base;
  }
  if (path.size() < skip) return false;
  std::string_view rest = path.substr(skip);
  bool first = true;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!name.empty() && name != ".") {
      // Excluded names are ASCII, so a name with invalid UTF-8 never equals one.
      if (contains(kExcludedNames, name)) return true;
      if (first && fs_root && contains(kSystemFolders, name)) return true;
      first = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string normal_text(const fs::path& path) {
  fs::path joined = join(parts(path));
  return joined.empty() ? std::string(".") : joined.native();
}

std::optional<std::uint64_t> millis(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

// The extension of a file name as Rust's Path::extension reads it: after the
// last ".", unless that dot is the name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool binary_extension(std::string_view name) {
  auto extension = extension_of(name);
  if (!extension || !kelvo_base::is_valid_utf8(*extension)) return false;
  return contains(kBinaryExtensions, kelvo_base::to_ascii_lower(*extension));
}

// The largest file a view-only walk reads into its thread's read buffer.
constexpr std::uint64_t kMostSlabBytes = 4 * 1024 * 1024;

// Reads the regular file open as `fd` whole into `out`, `size` bytes as its
// status gave them; with `past_size`, also what it grew by since.
void read_open_text(int fd, std::uint64_t size, bool past_size, std::string& out) {
  // The buffer is reused from file to file: resized, not cleared, only the
  // part it grows by is filled before the read overwrites it.
  // It grows by doubling from a quarter megabyte: every new block is a new
  // mapping, whose making stalls the page faults of all the walk's threads.
  if (out.capacity() < size + 1) {
    out.reserve(std::max<std::size_t>({static_cast<std::size_t>(size) + 1, 2 * out.capacity(), 256 * 1024}));
  }
  out.resize(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t got = ::read(fd, out.data() + have, out.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SearchError::io(errno);
    }
    if (got == 0) break;  // shrank since its size was read
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  if (past_size && have == size) {
    // Grown since its size was read: take the rest too.
    char more[4096];
    for (;;) {
      ssize_t got = ::read(fd, more, sizeof more);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw SearchError::io(errno);
      }
      if (got == 0) break;
      out.append(more, static_cast<std::size_t>(got));
    }
  }
}

std::uint64_t hash_in_place(std::string& bytes) {
  bytes.push_back(static_cast<char>(0xFF));
  std::uint64_t hash = kelvo_base::siphash13(bytes);
  bytes.pop_back();
  return hash;
}

// A walked file's path relative to `base`; the whole path when outside it.
std::string_view relative_to(std::string_view path, std::string_view base) {
  if (base == "/" && path.size() > 1 && path[0] == '/') return path.substr(1);
  if (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  if (path == base) return {};
  return path;
}

// The buffer a thread reads a view-only walk's files into, large enough for
// the largest file such a walk reads there: one mapping per thread, made on
// its first walk and kept until it ends. So no walk maps or unmaps memory
// (each change of the mappings stalls the page faults of every thread, and a
// removal interrupts every core the process ran on), and a later walk finds
// the pages ready. Only the pages the files fill are ever touched, and no
// huge page is zeroed whole for a small file.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  static std::size_t capacity() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (static_cast<std::size_t>(kMostSlabBytes) + 1 + page - 1) / page * page;
  }
  // Null when no mapping can be made, or while the thread visits a file of
  // another walk (a walk started by a visitor reads into buffers of its own).
  char* get() {
    if (in_use_) return nullptr;
    if (data_ != nullptr) return data_;
    std::size_t size = capacity();
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    (void)::madvise(base, size, MADV_NOHUGEPAGE);
    data_ = static_cast<char*>(base);
    size_ = size;
    return data_;
  }

  // Marks the buffer taken while its thread visits one file.
  class Use {
   public:
    explicit Use(ReadBuffer& buffer) : buffer_(buffer) { buffer_.in_use_ = true; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { buffer_.in_use_ = false; }

   private:
    ReadBuffer& buffer_;
  };

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool in_use_ = false;
};
thread_local ReadBuffer t_read_buffer;

// Where a worker reads a view-only walk's files: its thread's read buffer.
struct Slab {
  char* data = nullptr;
  std::size_t size = 0;
  // The folder's file system gives a regular file's bytes whole to one read,
  // short only at the file's end.
  bool whole_reads = false;
};

// Whether the folder's file system reads a regular file whole. A folder on
// the file system asked last (its device) has the answer given then: on ext4
// a status of the file system sums counters over every core under a lock
// that all the walk's threads would take for each folder.
struct WholeReads {
  bool known = false;
  dev_t device = 0;
  bool whole = false;

  bool of(int dir_fd) {
    struct stat folder {};
    if (::fstat(dir_fd, &folder) != 0) return false;
    if (known && folder.st_dev == device) return whole;
    struct statfs about {};
    if (::fstatfs(dir_fd, &about) != 0) return false;
    known = true;
    device = folder.st_dev;
    whole = local_file_system(static_cast<long long>(about.f_type));
    return whole;
  }
};

// Reads `size` bytes of the open file into `slab` (fewer when it shrank);
// the bytes read.
std::string_view read_into_slab(int fd, std::uint64_t size, const Slab& slab) {
  std::size_t have = 0;
  const auto want = static_cast<std::size_t>(size);
  while (have < want) {
    ssize_t got = ::read(fd, slab.data + have, want - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SearchError::io(errno);
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return std::string_view(slab.data, have);
}

// One walked entry (`name` NUL-terminated) visited when it is a text file,
// or an oversized regular file when those are asked for. The entry is opened
// first and its status taken from the open file: one lookup of its name, and
// it is read only when it is a regular file (never through a link; a FIFO put
// in its place does not block the open).
void visit_text_entry(unsigned worker, int dir_fd, std::string_view name, std::string_view full_path,
                      std::string_view base, const TextVisitOptions& options, std::string& bytes,
                      const std::function<void(const TextFileVisit&)>& visit, const Slab& slab = {}) {
  if (options.only && !options.only(worker, relative_to(full_path, base))) return;
  // Files never read need not be opened, unless an oversized one is visited.
  bool binary = binary_extension(name);
  if (binary && !options.oversized) return;
  if (options.pass_over && !binary && slab.whole_reads) {
    // Only on this machine's own file systems: a network one may answer a
    // status from its cache while an open would see the change. A status
    // failure falls through to the open, which tells it as before.
    struct stat st {};
    if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return;  // what the open below passes over too
      if (static_cast<std::uint64_t>(st.st_size) <= options.max_file_bytes &&
          options.pass_over(worker, relative_to(full_path, base), st)) {
        return;
      }
    }
  }
  int fd = ::openat(dir_fd, name.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    // Gone since the listing, or no longer a file to read (a link, a socket).
    if (error == ENOENT || error == ELOOP || error == ENXIO || error == ENODEV || error == EOPNOTSUPP) return;
    if (error != EACCES && error != EPERM) throw SearchError::io(error);
    // Unreadable: what its status says still decides whether it is passed
    // over (not a file, too large, binary) or fails the walk.
    struct stat st {};
    if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > options.max_file_bytes) {
      if (options.oversized) visit(TextFileVisit{worker, relative_to(full_path, base), name, nullptr, size, millis(st.st_mtim)});
      return;
    }
    if (binary) return;
    throw SearchError::io(error);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (options.view_only && slab.whole_reads && !options.oversized && !options.past_listed_size &&
      slab.size > options.max_file_bytes) {
    // The listing said a regular file and the open followed no link: one
    // read tells its size too. A read that fills all it asked for holds more
    // than the largest file taken.
    const auto want = static_cast<std::size_t>(options.max_file_bytes) + 1;
    ssize_t got;
    do {
      got = ::read(fd, slab.data, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EISDIR || errno == EAGAIN || errno == EINVAL) return;  // no longer a regular file
      throw SearchError::io(errno);
    }
    if (static_cast<std::size_t>(got) == want || binary) return;
    TextFileVisit file{worker, relative_to(full_path, base), name, nullptr, static_cast<std::uint64_t>(got), std::nullopt};
    file.text = std::string_view(slab.data, static_cast<std::size_t>(got));
    if (!options.unchecked_content && !is_text_content(file.text)) return;
    visit(file);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SearchError::io(errno);
  if (!S_ISREG(st.st_mode)) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  TextFileVisit file{worker, relative_to(full_path, base), name, nullptr, size, millis(st.st_mtim)};
  file.status = &st;
  if (size > options.max_file_bytes) {
    if (options.oversized) visit(file);
    return;
  }
  if (binary) return;
  if (options.view_only && slab.data != nullptr && size <= slab.size && !options.past_listed_size) {
    file.text = read_into_slab(fd, size, slab);
    if (!options.unchecked_content && !is_text_content(file.text)) return;
    visit(file);
    return;
  }
  read_open_text(fd, size, options.past_listed_size, bytes);
  if (!options.unchecked_content && !is_text_content(bytes)) return;
  file.text = bytes;
  if (!options.view_only) file.content = &bytes;
  visit(file);
}

}  // namespace

bool is_text_content(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, bytes.size()) == nullptr && kelvo_base::is_valid_utf8(bytes);
}

std::uint64_t content_hash(std::string_view bytes) {
  std::string message;
  message.reserve(bytes.size() + 1);
  message.append(bytes);
  message.push_back(static_cast<char>(0xFF));
  return kelvo_base::siphash13(message);
}

fs::path scoped_path(const fs::path& root, const fs::path& path) {
  if (path.is_absolute()) {
    std::vector<std::string> out;
    for (const auto& part : path) {
      const std::string& text = part.native();
      if (text.empty() || text == ".") continue;
      if (text == "/") {
        out.assign(1, "/");
      } else if (text == "..") {
        if (out.empty() || (out.size() == 1 && out[0] == "/")) {
          throw SearchError::invalid_path("search path escapes the filesystem root");
        }
        out.pop_back();
      } else {
        out.push_back(text);
      }
    }
    return join(out);
  }
  std::vector<std::string> root_parts = parts(root);
  std::vector<std::string> out = root_parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (out.empty() || (out.size() == 1 && out[0] == "/")) {
        throw SearchError::invalid_path("search path must stay inside the workspace");
      }
      out.pop_back();
      if (!starts_with_parts(out, root_parts)) throw SearchError::invalid_path("search path must stay inside the workspace");
    } else {
      out.push_back(text);
    }
  }
  fs::path result = join(out);
  return result.empty() ? root : result;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  return starts_with_parts(parts(path), parts(prefix));
}

bool path_less(const fs::path& a, const fs::path& b) { return walk_order_less(a.native(), b.native()); }

bool ignored_path(const fs::path& root, const fs::path& path) {
  std::vector<std::string> root_parts = parts(root);
  std::vector<std::string> path_parts = parts(path);
  if (!starts_with_parts(path_parts, root_parts)) return true;
  std::vector<std::string> relative(path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                                    path_parts.end());
  bool fs_root = root_parts.size() == 1 && root_parts[0] == "/";
  return ignored_relative(relative, fs_root);
}

bool scope_is_ignored(const fs::path& root, const fs::path& scope) {
  if (parts(root) == parts(scope)) return false;
  return ignored_path(root, scope);
}

std::optional<std::uint64_t> modified_ms(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return millis(st.st_mtim);
}

void visit_text_files(const fs::path& base, const fs::path& walk_folder, const TextVisitOptions& visit_options,
                      const std::function<void(const TextFileVisit&)>& visit) {
  std::string walk = normal_text(walk_folder);
  if (walk == "/") return;
  std::string base_text = normal_text(base);
  bool include_ignored = visit_options.include_ignored;
  std::string filter_base = include_ignored ? walk : base_text;

  // The walk folder itself may be a link (a linked workspace); links below it
  // are never followed.
  struct stat st {};
  if (::stat(walk.c_str(), &st) != 0) throw SearchError::io(errno);
  if (S_ISREG(st.st_mode)) {
    // A single file is its own walk; the starting entry is never filtered.
    fs::path parent = fs::path(walk).parent_path();
    int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) throw SearchError::io(errno);
    const std::string name = fs::path(walk).filename().native();
    std::string bytes;
    try {
      if (!visit_options.confine.empty()) {
        std::optional<fs::path> where = kelvo_base::opened_location(dir_fd);
        if (where && !kelvo_base::lies_within(*where, visit_options.confine)) {
          throw SearchError::invalid_path("path " + (*where / name).string() + " is outside workspace " +
                                          visit_options.confine);
        }
      }
      visit_text_entry(0, dir_fd, name, walk, base_text, visit_options, bytes, visit);
    } catch (...) {
      ::close(dir_fd);
      throw;
    }
    ::close(dir_fd);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;

  WalkOptions options;
  options.git_ignores = !include_ignored;
  options.parent_ignores = !include_ignored;
  options.own_descriptors = visit_options.own_descriptors;
  options.confine = visit_options.confine;
  // An excluded name anywhere below the filter base prunes an entry. A walk
  // enters only folders whose own names passed, so below the walk folder an
  // entry's name is all there is to test, and no entry's path need be made.
  const bool walk_excluded = ignored_below(filter_base, walk);
  options.skip_name = [&](std::string_view name) { return walk_excluded || contains(kExcludedNames, name); };
  unsigned threads = walk_threads(0);
  // Apart from the others' cache lines: each is written for every file.
  struct alignas(64) Scratch {
    std::string path;
    std::string bytes;
    std::string dir;  // the folder whose file system `whole_reads` tells of
    bool whole_reads = false;
    WholeReads file_system;
    char* buffer = nullptr;  // the thread's read buffer, once it has visited a file
  };
  std::vector<Scratch> scratch(threads);
  std::size_t share = 0;
  if (visit_options.view_only) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One byte over the largest file taken, to tell such a file by its read.
    share = static_cast<std::size_t>(std::min<std::uint64_t>(visit_options.max_file_bytes, kMostSlabBytes)) + 1;
    share = (share + page - 1) / page * page;
  }
  try {
    walk_files_parallel(walk, options, threads, [&](unsigned worker, const WalkedFile& entry) {
      std::string& path = scratch[worker].path;
      path.assign(entry.dir);
      if (path.back() != '/') path += '/';
      path.append(entry.name);
      Slab slab;
      Scratch& mine = scratch[worker];
      if (share != 0 && mine.buffer == nullptr) mine.buffer = t_read_buffer.get();
      if (mine.buffer != nullptr || visit_options.pass_over) {
        // Also what tells a walk that reads into buffers of its own whether
        // a file's status can vouch for it.
        if (mine.dir != entry.dir) {
          mine.dir.assign(entry.dir);
          mine.whole_reads = mine.file_system.of(entry.dir_fd);
        }
        slab.whole_reads = mine.whole_reads;
      }
      if (mine.buffer != nullptr) {
        slab = Slab{mine.buffer, share, mine.whole_reads};
        ReadBuffer::Use use(t_read_buffer);
        visit_text_entry(worker, entry.dir_fd, entry.name, path, base_text, visit_options, mine.bytes, visit, slab);
        return;
      }
      visit_text_entry(worker, entry.dir_fd, entry.name, path, base_text, visit_options, mine.bytes, visit, slab);
    });
  } catch (const SearchError&) {
    throw;
  } catch (const kelvo_base::Error& error) {
    throw SearchError::io(error.what());
  }
}

void visit_listed_text_files(const fs::path& base, const std::vector<std::string_view>& paths,
                             const TextVisitOptions& visit_options,
                             const std::function<void(const TextFileVisit&)>& visit) {
  if (paths.empty()) return;
  TextVisitOptions options = visit_options;
  options.only = nullptr;
  const std::string base_text = normal_text(base);
  // Contiguous runs, so that a folder's files mostly share one opened folder.
  const unsigned parts = static_cast<unsigned>(std::min<std::size_t>(walk_threads(0), paths.size() / 64 + 1));
  const std::size_t run = (paths.size() + parts - 1) / parts;
  run_parts(parts, [&](unsigned part) {
    const std::size_t first = std::min(paths.size(), part * run);
    const std::size_t last = std::min(paths.size(), first + run);
    std::string dir;  // the open folder's path relative to the base
    int dir_fd = -1;
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{dir_fd};
    std::string full_path;
    std::string name;
    std::string bytes;
    for (std::size_t i = first; i < last; ++i) {
      const std::string_view path = paths[i];
      const std::size_t slash = path.rfind('/');
      const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (dir_fd < 0 || folder != dir) {
        if (dir_fd >= 0) ::close(dir_fd);
        dir.assign(folder);
        full_path.assign(base_text);
        if (!folder.empty()) {
          if (full_path.back() != '/') full_path += '/';
          full_path.append(folder);
        }
        // As the walk, which never follows a link below its folder.
        dir_fd = ::open(full_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.empty() ? 0 : O_NOFOLLOW));
        if (dir_fd < 0) {
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // gone since it was listed
          throw SearchError::io(errno);
        }
      }
      name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
      full_path.assign(base_text);
      if (full_path.back() != '/') full_path += '/';
      full_path.append(path);
      visit_text_entry(part, dir_fd, name, full_path, base_text, options, bytes, visit);
    }
  });
}

std::vector<TextFile> walk_text_files(const fs::path& base, const fs::path& walk_folder, std::uint64_t max_file_bytes,
                                      bool include_ignored, TextFileReading reading) {
  std::vector<std::vector<TextFile>> found(walk_threads(0));
  TextVisitOptions options{max_file_bytes, include_ignored, reading.past_listed_size, false};
  options.own_descriptors = true;
  visit_text_files(base, walk_folder, options, [&](const TextFileVisit& visited) {
    if (reading.stop != nullptr && reading.stop->stop_requested()) throw WalkStopped{};
    TextFile file;
    std::string& bytes = *visited.content;
    if (reading.hash) file.content_hash = hash_in_place(bytes);
    file.content = std::move(bytes);
    file.size = visited.size;
    file.modified_ms = visited.modified_ms;
    if (auto extension = extension_of(visited.name); extension && kelvo_base::is_valid_utf8(*extension)) {
      file.language_hint = std::string(*extension);
    }
    file.path = fs::path(visited.path);
    found[visited.worker].push_back(std::move(file));
  });
  std::vector<TextFile> all;
  std::size_t total = 0;
  for (const auto& list : found) total += list.size();
  all.reserve(total);
  for (auto& list : found) std::move(list.begin(), list.end(), std::back_inserter(all));
  // Sorted by index, so that the files themselves move once, and through
  // one packed copy of the paths: comparing them where they lie chases two
  // pointers a side and misses the cache on most comparisons.
  struct SortKey {
    std::size_t offset;
    std::size_t length;
    std::size_t index;
  };
  std::string packed;
  std::size_t packed_size = 0;
  for (const auto& file : all) packed_size += file.path.native().size();
  packed.reserve(packed_size);
  std::vector<SortKey> order;
  order.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& text = all[i].path.native();
    order.push_back({packed.size(), text.size(), i});
    packed += text;
  }
  std::string_view view = packed;
  std::stable_sort(order.begin(), order.end(), [view](const SortKey& a, const SortKey& b) {
    return walk_order_less(view.substr(a.offset, a.length), view.substr(b.offset, b.length));
  });
  std::vector<TextFile> out;
  out.reserve(all.size());
  for (const SortKey& key : order) out.push_back(std::move(all[key.index]));
  return out;
}

std::vector<TextFile> collect_text_files(const fs::path& root, const fs::path& scope, std::uint64_t max_file_bytes,
                                         TextFileReading reading) {
  fs::path base = path_starts_with(scope, root) ? root : scope;
  auto files = walk_text_files(base, scope, max_file_bytes, false, reading);
  if (files.empty() && parts(scope) != parts(base) && path_starts_with(scope, base)) {
    return walk_text_files(base, scope, max_file_bytes, true, reading);
  }
  return files;
}

std::uint64_t estimate_index_bytes(const std::vector<Document>& documents, const Postings& postings) {
  std::uint64_t total = 0;
  for (const auto& document : documents) total += document.path.size() + 48;
  // The list of texts with folded-case letters is no trigram's: left out,
  // so that the estimate is that of the trigrams alone.
  for (const auto& [trigram, ids] : postings) {
    if (trigram.code() != kFoldedCaseCode) total += 8 * ids.size() + 3;
  }
  return total;
}

SearchIndex index_text_files(const fs::path& root, const fs::path& scope, std::vector<TextFile> files) {
  SearchIndex index;
  index.root = root;
  index.scope = scope;
  std::stable_sort(files.begin(), files.end(),
                   [](const TextFile& a, const TextFile& b) { return path_less(a.path, b.path); });
  // Each file's trigram codes, cut on several threads; the text goes as soon
  // as they are taken.
  std::vector<std::vector<std::uint32_t>> codes(files.size());
  std::atomic<std::size_t> next{0};
  auto cut = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      trigram_codes(files[i].content, false, codes[i], true);
      std::string().swap(files[i].content);
    }
  };
  // On the threads the walk that read the files left, whose memory the
  // texts free: new threads would take fresh memory for the codes.
  unsigned threads = static_cast<unsigned>(std::min<std::size_t>(walk_threads(0), files.size() / 32 + 1));
  run_parts(threads, [&](unsigned) { cut(); });

  index.documents.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    TextFile& file = files[i];
    index.documents.push_back(Document{file.modified_ms, file.path.native(), std::move(file.language_hint),
                                       static_cast<std::uint32_t>(i), file.content_hash, file.size});
  }
  std::size_t total = 0;
  for (const auto& list : codes) total += list.size();
  if (total < (std::size_t{1} << 16)) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      for (std::uint32_t code : codes[i]) index.postings[Trigram::from_code(code)].push_back(static_cast<std::uint32_t>(i));
    }
  } else {
    // Each thread takes one range of trigram codes: it counts them, makes
    // each set at its final size and fills it in id order, so every set
    // comes out ascending. The ranges then go into the map in code order.
    // Every part reads all the codes once, so a few parts are enough.
    unsigned parts = std::clamp(threads, 1u, 8u);
    std::uint32_t span = (kTrigramCodes + parts - 1) / parts;
    std::vector<std::vector<std::pair<std::uint32_t, PostingSet>>> ranges(parts);
    auto merge = [&](unsigned part) {
      std::uint32_t low = part * span;
      std::uint32_t high = std::min<std::uint32_t>(kTrigramCodes, low + span);
      if (low >= high) return;
      std::vector<std::uint32_t> counts(high - low, 0);
      for (const auto& list : codes) {
        for (std::uint32_t code : list) {
          if (code >= low && code < high) ++counts[code - low];
        }
      }
      auto& out = ranges[part];
      std::vector<std::uint32_t> slot(high - low, 0);
      for (std::uint32_t code = low; code < high; ++code) {
        if (counts[code - low] == 0) continue;
        slot[code - low] = static_cast<std::uint32_t>(out.size());
        out.emplace_back(code, PostingSet{});
        out.back().second.reserve(counts[code - low]);
      }
      for (std::size_t i = 0; i < codes.size(); ++i) {
        for (std::uint32_t code : codes[i]) {
          if (code >= low && code < high) out[slot[code - low]].second.push_back(static_cast<std::uint32_t>(i));
        }
      }
    };
    run_parts(parts, merge);
    for (auto& range : ranges) {
      for (auto& [code, ids] : range) {
        index.postings.emplace_hint(index.postings.end(), Trigram::from_code(code), std::move(ids));
      }
    }
  }
  index.document_count = index.documents.size();
  index.estimated_bytes = estimate_index_bytes(index.documents, index.postings);
  return index;
}

SearchIndex SearchIndex::build(const fs::path& root, const SearchRequest& request) {
  auto started = std::chrono::steady_clock::now();
  fs::path scope = scoped_path(root, request.path);
  auto files = collect_text_files(root, scope, request.max_file_bytes);
  SearchIndex index = index_text_files(root, scope, std::move(files));
  index.build_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return index;
}

std::optional<SearchIndex> SearchIndex::build(const fs::path& root, const SearchRequest& request,
                                              const std::stop_token& stop) {
  auto started = std::chrono::steady_clock::now();
  fs::path scope = scoped_path(root, request.path);
  TextFileReading reading;
  reading.stop = &stop;
  std::vector<TextFile> files;
  try {
    files = collect_text_files(root, scope, request.max_file_bytes, reading);
  } catch (const WalkStopped&) {
    // The caller asked the build to stop: no index.
    return std::nullopt;
  }
  if (stop.stop_requested()) return std::nullopt;
  SearchIndex index = index_text_files(root, scope, std::move(files));
  index.build_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return index;
}

bool SearchIndex::document_is_stale(std::uint64_t id) const {
  if (id >= documents.size()) return true;
  const Document& document = documents[id];
  struct stat st {};
  if (::stat((root / document.path).c_str(), &st) != 0) return true;
  if (static_cast<std::uint64_t>(st.st_size) != document.size) return true;
  return millis(st.st_mtim) != document.modified_ms;
}

bool SearchIndex::has_stale_documents() const {
  for (std::size_t id = 0; id < documents.size(); ++id) {
    if (document_is_stale(id)) return true;
  }
  return false;
}

bool SearchIndex::has_documents_under(const fs::path& path) const {
  auto prefix = parts(path);
  for (const auto& document : documents) {
    if (starts_with_parts(parts(root / document.path), prefix)) return true;
  }
  return false;
}

std::optional<PostingSet> SearchIndex::candidate_file_ids(const CompiledQuery& query) const {
  const auto& required = query.required_trigrams();
  if (required.empty()) return std::nullopt;
  // Only the lists the query needs are read (from the record, for an index
  // made from one); a damaged one leaves the index unable to narrow the
  // search, and the search scans.
  std::vector<PostingSet> lists(required.size());
  bool none = false;
  for (std::size_t i = 0; i < required.size() && !none; ++i) {
    if (!postings_of(required[i], lists[i])) return std::nullopt;
    none = lists[i].empty();
  }
  PostingSet found;
  if (!none) {
    std::vector<const PostingSet*> sets;
    sets.reserve(lists.size());
    for (const PostingSet& list : lists) sets.push_back(&list);
    found = intersect_postings(sets);
  }
  if (query.narrowing_trigrams().size() != required.size()) {
    // Without case, a text holding the Kelvin sign or the long s may match
    // without the trigrams of "k" or "s".
    PostingSet folded;
    if (!postings_of(Trigram::from_code(kFoldedCaseCode), folded)) return std::nullopt;
    if (!folded.empty()) {
      PostingSet both;
      std::set_union(found.begin(), found.end(), folded.begin(), folded.end(), std::back_inserter(both));
      found.swap(both);
    }
  }
  return found;
}

namespace {

// A stored list's record numbers as the index's ids, the gone dropped.
// The mapping keeps the order, so the list stays ascending.
void renumber(const StoredPostings& stored, PostingSet& docs) {
  std::size_t kept = 0;
  for (std::uint32_t doc : docs) {
    std::uint32_t id = doc < stored.ids.size() ? stored.ids[doc] : StoredPostings::kGone;
    if (id != StoredPostings::kGone) docs[kept++] = id;
  }
  docs.resize(kept);
}

// The two disjoint ascending lists as one.
void merge_into(const PostingSet& fresh, PostingSet& out) {
  if (fresh.empty()) return;
  if (out.empty()) {
    out = fresh;
    return;
  }
  PostingSet both;
  both.reserve(fresh.size() + out.size());
  std::merge(fresh.begin(), fresh.end(), out.begin(), out.end(), std::back_inserter(both));
  out.swap(both);
}

}  // namespace

bool SearchIndex::postings_of(Trigram trigram, PostingSet& out) const {
  out.clear();
  if (stored) {
    if (!stored->record->postings_of(trigram.code(), out)) return false;
    renumber(*stored, out);
  }
  if (auto found = postings.find(trigram); found != postings.end()) merge_into(found->second, out);
  return true;
}

bool SearchIndex::each_postings(const std::function<void(Trigram, const PostingSet&)>& take,
                                const std::stop_token& stop) const {
  if (!stored) {
    std::size_t count = 0;
    for (const auto& [trigram, ids] : postings) {
      if ((++count & 4095) == 0 && stop.stop_requested()) return false;
      take(trigram, ids);
    }
    return !stop.stop_requested();
  }
  // The record's lists come in trigram order; the fresh ones are merged in
  // between and into them.
  auto fresh = postings.begin();
  bool whole = stored->record->read_postings(
      1,
      [&](unsigned, std::uint32_t code, std::vector<std::uint32_t>& docs) {
        for (; fresh != postings.end() && fresh->first.code() < code; ++fresh) take(fresh->first, fresh->second);
        renumber(*stored, docs);
        if (fresh != postings.end() && fresh->first.code() == code) {
          merge_into(fresh->second, docs);
          ++fresh;
        }
        if (!docs.empty()) take(Trigram::from_code(code), docs);
      },
      stop);
  if (!whole) return false;
  for (; fresh != postings.end(); ++fresh) take(fresh->first, fresh->second);
  return true;
}

std::optional<Postings> SearchIndex::all_postings() const {
  Postings out;
  if (!each_postings([&](Trigram trigram, const PostingSet& ids) { out.emplace_hint(out.end(), trigram, ids); })) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kelvo_search
