#include "kelvo_context/tree_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_context/routines.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_context {

namespace fs = std::filesystem;

namespace {

// Times this close to the clock (or past it) may still be those of a write
// to come in the same tick.
constexpr std::int64_t kSettledNs = 2'000'000'000;
// Trees kept in memory at once, the least recently read going first, and
// the text each keeps at most (the rest is read again when a word may be
// in it).
constexpr std::size_t kKeptTrees = 4;
constexpr std::size_t kKeptTextBytes = std::size_t{8} << 20;
// A tree with fewer files costs less to read than a kept file costs to load.
constexpr std::size_t kStoredFrom = 500;
constexpr std::size_t kStoredTrees = 8;
constexpr std::string_view kMagic = "kelvo-entrypoint-reads 3\n";
constexpr std::string_view kSuffix = ".reads";
constexpr std::size_t kMostFilterBits = 8192;

std::atomic<std::uint64_t> file_reads{0};

struct Status {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t mode = 0;
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_s = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

Status status_of(const struct stat& st) {
  Status s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<std::uint64_t>(st.st_mode);
  s.nlink = static_cast<std::uint64_t>(st.st_nlink);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime_s = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  return s;
}

// Whether an entry's times are far enough behind `now` that a later write
// gives it other times.
bool settled_at(const Status& s, std::int64_t now) {
  const std::int64_t mtime = s.mtime_s * 1'000'000'000 + s.mtime_ns;
  const std::int64_t ctime = s.ctime_s * 1'000'000'000 + s.ctime_ns;
  return std::max(mtime, ctime) < now - kSettledNs;
}

std::optional<Status> status_now(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return status_of(st);
}

// A text's three-byte pieces, hashed into a bit set: a word one of whose
// pieces is missing is not in the text.
struct Filter {
  const std::uint64_t* words = nullptr;
  std::size_t size = 0;  // 64-bit words, a power of two
  friend bool operator==(const Filter& a, const Filter& b) {
    return a.size == b.size && (a.size == 0 || std::memcmp(a.words, b.words, a.size * 8) == 0);
  }
};

// What one read of a file found.
struct Facts {
  std::optional<Status> status;  // none when it could not be opened
  bool settled = false;          // its times were well before the read
  bool linked = false;           // a link, or a file of more than one name
  bool has_text = false;
  Filter filter;                            // when it has a text
  std::shared_ptr<const void> filter_owner;  // what the filter lies in
  std::shared_ptr<const std::string> text;  // the lowered text, when kept in memory
  // What the kept file holds of it.
  bool same_stored(const Facts& other) const {
    return status == other.status && settled == other.settled && linked == other.linked &&
           has_text == other.has_text && filter == other.filter;
  }
};

struct Entry {
  std::string path;  // relative to the root
  std::shared_ptr<const Facts> facts;
};

// A folder the walk opened, with its status as it was opened: while every
// one is the same (and was settled), the walk lists the same files.
struct Folder {
  std::string path;
  std::optional<Status> status;
  bool settled = false;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Kept {
  std::optional<std::string> token;
  std::size_t most = 0;  // the files the walk was bounded to
  std::vector<Entry> entries;
  std::vector<Folder> folders;
  std::size_t text_bytes = 0;
};

std::uint64_t piece_hash(const unsigned char* at) {
  const std::uint64_t piece = std::uint64_t{at[0]} | (std::uint64_t{at[1]} << 8) | (std::uint64_t{at[2]} << 16);
  return piece * 0x9E3779B97F4A7C15ULL;
}

std::shared_ptr<std::vector<std::uint64_t>> filter_of(std::string_view text) {
  const std::size_t bits =
      std::clamp<std::size_t>(std::bit_ceil(std::max<std::size_t>(text.size(), 1)), 64, kMostFilterBits);
  const int shift = 64 - std::countr_zero(bits);
  auto filter = std::make_shared<std::vector<std::uint64_t>>(bits / 64, 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    const std::uint64_t bit = piece_hash(bytes + i) >> shift;
    (*filter)[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  return filter;
}

// False only when `word` is certainly not in the text.
bool may_hold(const Filter& filter, std::string_view word) {
  if (word.size() < 3 || filter.size == 0) return true;
  const int shift = 64 - std::countr_zero(filter.size * 64);
  const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
  for (std::size_t i = 0; i + 3 <= word.size(); ++i) {
    const std::uint64_t bit = piece_hash(bytes + i) >> shift;
    std::uint64_t bits = 0;
    std::memcpy(&bits, filter.words + bit / 64, sizeof bits);
    if ((bits & (std::uint64_t{1} << (bit % 64))) == 0) return false;
  }
  return true;
}

void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// Reads a file as the planner takes it (read_regular_file within
// `max_bytes`, UTF-8 only, every failure giving no text), with the status
// it was read at.
std::shared_ptr<Facts> read_fresh(const char* path, std::size_t max_bytes, std::int64_t now) {
  file_reads.fetch_add(1, std::memory_order_relaxed);
  auto facts = std::make_shared<Facts>();
  kelvo_base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return facts;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return facts;
  facts->status = status_of(st);
  facts->settled = settled_at(*facts->status, now);
  struct stat link {};
  facts->linked = st.st_nlink > 1 || (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode));
  // A FIFO, a device or a file too large gives no text whatever it holds:
  // its status tells.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    facts->settled = true;
    return facts;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      facts->status.reset();  // a read error is no answer to keep
      return facts;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      facts->settled = false;  // grown while read: looked at again next time
      return facts;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!kelvo_base::is_valid_utf8(text)) return facts;
  lower_ascii(text);
  facts->has_text = true;
  auto filter = filter_of(text);
  facts->filter = Filter{filter->data(), filter->size()};
  facts->filter_owner = std::move(filter);
  facts->text = std::make_shared<const std::string>(std::move(text));
  return facts;
}

// The kept file: a header, the root, the folders with their statuses, then
// each file's path, status, flags and filter. Machine-local, so integers
// are stored as they lie in memory; every filter starts on a multiple of 8
// bytes.
class Writer {
 public:
  template <typename T>
  void put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void put_text(std::string_view text) {
    put<std::uint64_t>(text.size());
    out_.append(text);
  }
  void put_status(const std::optional<Status>& status) {
    const Status s = status.value_or(Status{});
    for (std::uint64_t v : {s.dev, s.ino, s.mode, s.nlink, s.size}) put(v);
    for (std::int64_t v : {s.mtime_s, s.mtime_ns, s.ctime_s, s.ctime_ns}) put(v);
  }
  void align() { out_.append((8 - out_.size() % 8) % 8, '\0'); }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  bool get(T& value) {
    if (in_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&value, in_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool get_text(std::string& text) {
    std::uint64_t size = 0;
    if (!get(size) || in_.size() - at_ < size) return false;
    text.assign(in_.substr(at_, size));
    at_ += size;
    return true;
  }
  bool get_status(Status& s) {
    return get(s.dev) && get(s.ino) && get(s.mode) && get(s.nlink) && get(s.size) && get(s.mtime_s) &&
           get(s.mtime_ns) && get(s.ctime_s) && get(s.ctime_ns);
  }
  bool align() {
    const std::size_t to = at_ + (8 - at_ % 8) % 8;
    if (to > in_.size()) return false;
    at_ = to;
    return true;
  }
  // `words` 64-bit words lying here, skipped.
  const char* take_words(std::size_t words) {
    if ((in_.size() - at_) / 8 < words) return nullptr;
    const char* at = in_.data() + at_;
    at_ += words * 8;
    return at;
  }
  bool done() const { return at_ == in_.size(); }
  void skip(std::size_t bytes) { at_ = std::min(in_.size(), at_ + bytes); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// Of the kept file's bytes: one that was cut short or damaged since is
// passed over, not trusted (a filter that lost a bit would hide a word).
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t sum = 0x243F6A8885A308D3ULL ^ bytes.size();
  const auto mix = [&](std::uint64_t word) {
    sum = (sum ^ word) * 0x9E3779B97F4A7C15ULL;
    sum ^= sum >> 29;
  };
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    mix(word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
  mix(tail);
  return sum;
}

fs::path stored_file(const fs::path& folder, const fs::path& root) {
  return folder / (kelvo_base::hex_sha256(root.native()).substr(0, 32) + std::string(kSuffix));
}

std::string serialized(const fs::path& root, const Kept& kept) {
  Writer w;
  w.out().append(kMagic);
  w.put_text(root.native());
  w.put<std::uint64_t>(kept.most);
  w.put<std::uint64_t>(kept.folders.size());
  for (const Folder& folder : kept.folders) {
    w.put_text(folder.path);
    w.put_status(folder.status);
    w.put(static_cast<std::uint8_t>((folder.status ? 1 : 0) | (folder.settled ? 2 : 0)));
  }
  w.put<std::uint64_t>(kept.entries.size());
  for (const Entry& entry : kept.entries) {
    const Facts& f = *entry.facts;
    w.put_text(entry.path);
    w.put_status(f.status);
    w.put(static_cast<std::uint8_t>((f.status ? 1 : 0) | (f.settled ? 2 : 0) | (f.linked ? 4 : 0) |
                                    (f.has_text ? 8 : 0)));
    w.put<std::uint32_t>(static_cast<std::uint32_t>(f.filter.size));
    w.align();
    w.out().append(reinterpret_cast<const char*>(f.filter.words), f.filter.size * 8);
  }
  w.put(checksum(w.out()));
  return std::move(w.out());
}

std::shared_ptr<const Kept> parsed(const fs::path& root, std::shared_ptr<const std::string> bytes) {
  std::string_view in = *bytes;
  if (in.size() < kMagic.size() + sizeof(std::uint64_t) || !in.starts_with(kMagic)) return nullptr;
  std::uint64_t sum = 0;
  std::memcpy(&sum, in.data() + in.size() - sizeof sum, sizeof sum);
  in.remove_suffix(sizeof sum);
  if (sum != checksum(in)) return nullptr;
  // Offsets from the file's start keep the filters on 8-byte boundaries.
  Reader r(in);
  r.skip(kMagic.size());
  std::string stored_root;
  std::uint64_t most = 0;
  std::uint64_t folders = 0;
  if (!r.get_text(stored_root) || stored_root != root.native() || !r.get(most) || !r.get(folders) ||
      folders > (1U << 20)) {
    return nullptr;
  }
  auto kept = std::make_shared<Kept>();
  kept->most = static_cast<std::size_t>(most);
  kept->folders.resize(static_cast<std::size_t>(folders));
  for (Folder& folder : kept->folders) {
    Status s;
    std::uint8_t flags = 0;
    if (!r.get_text(folder.path) || !r.get_status(s) || !r.get(flags)) return nullptr;
    if ((flags & 1) != 0) folder.status = s;
    folder.settled = (flags & 2) != 0;
  }
  std::uint64_t count = 0;
  if (!r.get(count) || count > (1U << 20)) return nullptr;
  // Every file's facts in one block, the filters left where they lie.
  auto facts = std::make_shared<std::vector<Facts>>(static_cast<std::size_t>(count));
  kept->entries.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < kept->entries.size(); ++i) {
    Entry& entry = kept->entries[i];
    Facts& f = (*facts)[i];
    Status s;
    std::uint8_t flags = 0;
    std::uint32_t words = 0;
    if (!r.get_text(entry.path) || !r.get_status(s) || !r.get(flags) || !r.get(words) || !r.align()) return nullptr;
    if (words > kMostFilterBits / 64 || (words != 0 && !std::has_single_bit(words))) return nullptr;
    const char* filter = r.take_words(words);
    if (filter == nullptr) return nullptr;
    if ((flags & 1) != 0) f.status = s;
    f.settled = (flags & 2) != 0;
    f.linked = (flags & 4) != 0;
    f.has_text = (flags & 8) != 0;
    if (f.has_text && words == 0) return nullptr;
    f.filter = Filter{reinterpret_cast<const std::uint64_t*>(filter), words};
    f.filter_owner = bytes;
    entry.facts = std::shared_ptr<const Facts>(facts, &f);
  }
  if (!r.done()) return nullptr;
  return kept;
}

std::shared_ptr<const Kept> load(const fs::path& folder, const fs::path& root) {
  try {
    auto text = kelvo_base::read_regular_file(stored_file(folder, root), std::size_t{64} << 20);
    if (!text) return nullptr;
    return parsed(root, std::make_shared<const std::string>(std::move(*text)));
  } catch (const std::exception&) {
    return nullptr;  // unreadable: read the tree as if nothing were kept
  }
}

void store(const fs::path& folder, const fs::path& root, const Kept& kept) {
  try {
    kelvo_base::create_private_directories(folder);
    kelvo_base::write_file_atomic(stored_file(folder, root), serialized(root, kept), 0600,
                                  kelvo_base::FileSync::Unsynced);
    // A few trees only: the least recently written go.
    std::vector<std::pair<fs::file_time_type, fs::path>> stored;
    for (const auto& item : fs::directory_iterator(folder)) {
      if (item.path().extension() != kSuffix) continue;
      std::error_code error;
      const auto when = item.last_write_time(error);
      if (!error) stored.emplace_back(when, item.path());
    }
    if (stored.size() <= kStoredTrees) return;
    std::sort(stored.begin(), stored.end());
    for (std::size_t i = 0; i + kStoredTrees < stored.size(); ++i) {
      std::error_code error;
      fs::remove(stored[i].second, error);
    }
  } catch (const std::exception&) {
    // A data folder that cannot be written: the next process reads the tree.
  }
}

class Memory {
 public:
  std::shared_ptr<const Kept> get(const std::string& root) {
    std::lock_guard lock(mutex_);
    for (auto it = trees_.begin(); it != trees_.end(); ++it) {
      if (it->first != root) continue;
      trees_.splice(trees_.begin(), trees_, it);
      return trees_.front().second;
    }
    return nullptr;
  }
  void put(const std::string& root, std::shared_ptr<const Kept> kept) {
    std::lock_guard lock(mutex_);
    trees_.remove_if([&](const auto& tree) { return tree.first == root; });
    trees_.emplace_front(root, std::move(kept));
    while (trees_.size() > kKeptTrees) trees_.pop_back();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    trees_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const Kept>>> trees_;
};

Memory& memory() {
  // Never destroyed: planners on the blocking pool may still read at exit.
  static Memory* const kept = new Memory;
  return *kept;
}

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view relative_path(const fs::path& file, const fs::path& root) {
  std::string_view relative = file.native();
  const std::string& top = root.native();
  if (relative.size() >= top.size() && relative.compare(0, top.size(), top) == 0) {
    relative.remove_prefix(top.size());
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  }
  return relative;
}

// Runs `task(i)` for every i below `n` on the walk's threads.
void in_parallel(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  const std::size_t parts = std::clamp<std::size_t>(n / 64, 1, kelvo_search::walk_threads(0));
  kelvo_search::run_parts(static_cast<unsigned>(parts), [&](unsigned part) {
    for (std::size_t i = part; i < n; i += parts) task(i);
  });
}

// Whether the walk would list what it listed when `before` was kept: every
// folder it opened then is as it was, and was settled.
bool same_listing(const fs::path& root, const Kept& before) {
  if (before.folders.empty()) return false;
  std::atomic<bool> same{true};
  in_parallel(before.folders.size(), [&](std::size_t i) {
    if (!same.load(std::memory_order_relaxed)) return;
    const Folder& folder = before.folders[i];
    const std::optional<Status> now = folder.settled && folder.status
                                          ? status_now((folder.path.empty() ? root : root / folder.path).c_str())
                                          : std::nullopt;
    if (!now || *now != *folder.status) same.store(false, std::memory_order_relaxed);
  });
  return same.load();
}

// The walk's first `most` files, and the folders it opened.
void list(const fs::path& root, std::size_t most, std::int64_t now, Kept& next) {
  visit_files_noting_folders(
      root,
      [&](const fs::path& file) {
        if (next.entries.size() >= most) return VisitControl::Stop;
        next.entries.push_back(Entry{std::string(relative_path(file, root)), nullptr});
        return VisitControl::Continue;
      },
      [&](const fs::path& folder, const struct stat* st) {
        Folder seen{std::string(relative_path(folder, root)), std::nullopt, false};
        if (st != nullptr) {
          seen.status = status_of(*st);
          seen.settled = settled_at(*seen.status, now);
        }
        next.folders.push_back(std::move(seen));
      });
}

}  // namespace

TreeReadsResult read_tree_files(const fs::path& root, const std::vector<std::string>& words, std::size_t most,
                                std::size_t max_bytes, const TreeReadOptions& options) {
  const std::int64_t now = options.now ? options.now() : system_now();
  // Taken before anything is read: a change made while reading moves it.
  std::optional<std::string> token;
  if (options.token) {
    try {
      token = options.token(root);
    } catch (const std::exception&) {
      token.reset();  // no watch to tell: every status is looked at
    }
  }
  std::shared_ptr<const Kept> before = memory().get(root.native());
  if (!before && !options.folder.empty()) before = load(options.folder, root);
  const bool unchanged = token && before && before->token == token;

  auto next = std::make_shared<Kept>();
  next->token = token;
  next->most = most;
  // The kept facts of each file now listed, where there are some.
  std::vector<const Entry*> earlier;
  const bool same_files = before && before->most == most && (unchanged || same_listing(root, *before));
  if (same_files) {
    next->entries = before->entries;
    next->folders = before->folders;
    for (const Entry& entry : before->entries) earlier.push_back(&entry);
  } else {
    list(root, most, now, *next);
    std::unordered_map<std::string_view, const Entry*> by_path;
    if (before) {
      by_path.reserve(before->entries.size());
      for (const Entry& entry : before->entries) by_path.emplace(entry.path, &entry);
    }
    earlier.reserve(next->entries.size());
    for (const Entry& entry : next->entries) {
      auto found = by_path.find(entry.path);
      earlier.push_back(found == by_path.end() ? nullptr : found->second);
    }
  }
  const std::size_t n = next->entries.size();
  TreeReadsResult result;
  result.files.reserve(n);
  // As the walk spells them (root / relative), without a path's parse each.
  std::string prefix = root.native();
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const Entry& entry : next->entries) result.files.push_back(prefix + entry.path);
  result.texts.assign(n, std::nullopt);
  std::vector<std::shared_ptr<const std::string>> texts(n);
  std::vector<char> stored_changed(n, 0);

  in_parallel(n, [&](std::size_t i) {
    const Entry* kept = earlier[i];
    std::shared_ptr<const Facts> facts = kept ? kept->facts : nullptr;
    bool reuse = false;
    if (facts && facts->status) {
      // The watch saw no change in the tree; a link's target or another
      // name of the file may lie outside it.
      if (unchanged && !facts->linked) {
        reuse = true;
      } else {
        reuse = facts->settled && status_now(result.files[i].c_str()) == facts->status;
      }
    }
    if (reuse && facts->has_text && !facts->text) {
      // Read only when the filter cannot rule out every word.
      reuse = std::none_of(words.begin(), words.end(), [&](const std::string& w) { return may_hold(facts->filter, w); });
    }
    if (!reuse) {
      std::shared_ptr<Facts> read = read_fresh(result.files[i].c_str(), max_bytes, now);
      stored_changed[i] = !facts || !read->same_stored(*facts);
      facts = std::move(read);
    }
    texts[i] = facts->text;
    next->entries[i].facts = facts;
    if (facts->has_text) result.texts[i] = texts[i] ? std::string_view(*texts[i]) : std::string_view();
  });

  bool changed = !same_files && (!before || before->folders != next->folders || before->entries.size() != n ||
                                 std::find(earlier.begin(), earlier.end(), nullptr) != earlier.end());
  // Texts kept in memory up to the bound; the others are read again when a
  // word may be in them.
  for (std::size_t i = 0; i < n; ++i) {
    Entry& entry = next->entries[i];
    changed = changed || stored_changed[i] != 0;
    if (!entry.facts->text) continue;
    if (next->text_bytes + entry.facts->text->size() <= kKeptTextBytes) {
      next->text_bytes += entry.facts->text->size();
    } else {
      auto without = std::make_shared<Facts>(*entry.facts);
      without->text.reset();
      entry.facts = std::move(without);
    }
  }
  result.owned = std::move(texts);
  memory().put(root.native(), next);
  if (changed && !options.folder.empty() && n >= kStoredFrom) store(options.folder, root, *next);
  result.kept = std::move(next);
  return result;
}

std::uint64_t tree_file_reads() { return file_reads.load(); }

void forget_tree_reads() { memory().forget(); }

}  // namespace kelvo_context
