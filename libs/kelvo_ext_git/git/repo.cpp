#include "kelvo_ext_git/git/repo.hpp"

#include "kelvo_ext_git/git/repo_state.hpp"
#include "kelvo_ext_git/git/tree_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_ext_git::git {

namespace {

using vc::VcsOperation;

std::string trimmed(const std::string& text) { return std::string(kelvo_base::trim(text)); }

bool has_content(const std::string& text) { return !kelvo_base::trim(text).empty(); }

// Unsigned decimal with one optional "+"; anything else counts 0.
std::uint32_t count_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return 0;
  return value;
}

vc::VcsOperationCapability capability(VcsOperation operation, vc::VcsCapabilityState state,
                                      std::vector<vc::VcsSelectionGranularity> granularities = {},
                                      std::optional<std::string> reason = std::nullopt) {
  vc::VcsOperationCapability c;
  c.operation = operation;
  c.state = state;
  c.reason = std::move(reason);
  c.granularities = std::move(granularities);
  return c;
}

// Starts one git command beside the caller's work. Everything it needs is
// held by value, so it can never outlive what it reads.
kelvo_base::JoinHandle<std::string> start_git(const kelvo_base::Executor& executor, const std::filesystem::path& root,
                                              std::vector<std::string> args, const std::string& provider_id,
                                              VcsOperation operation, const GitRunOptions& options) {
  return kelvo_base::spawn(executor, git_at(root, std::move(args), provider_id, operation, options));
}

std::vector<std::string> non_empty(std::vector<std::string> names) {
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  return names;
}

}  // namespace

bool path_components_less(std::string_view a, std::string_view b) {
  // Component by component is byte order with '/' below every other byte:
  // compared in place, as a listing of many files sorts without an
  // allocation per comparison.
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
  }
  return a.size() < b.size();
}

bool is_untracked_path(const std::set<std::string>& untracked, const std::string& path) {
  if (untracked.count(path) != 0) return true;
  std::string prefix = path + "/";
  auto it = untracked.lower_bound(prefix);
  return it != untracked.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// The lines of an untracked file and whether it is binary (not UTF-8), read
// a block at a time: a data set, an image or a sparse file left in the work
// tree is counted in a block's memory, however large. A file that does not
// open as a regular file or fails to read counts no lines. `block` is the
// room to read into, kept from file to file.
std::pair<std::uint32_t, bool> untracked_counts(const std::filesystem::path& file, std::string& block) {
  int error = 0;
  const kelvo_base::UniqueFd fd(kelvo_base::open_regular_file(file, error));
  if (fd.get() < 0) return {0, false};
  std::uint64_t lines = 0;
  char last = '\n';
  bool empty = true;
  // A character cut by a block's end waits for the next block.
  std::size_t held = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data() + held, block.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, false};
    if (n == 0) break;
    const std::string_view got(block.data() + held, static_cast<std::size_t>(n));
    lines += static_cast<std::uint64_t>(std::count(got.begin(), got.end(), '\n'));
    last = got.back();
    empty = false;
    const std::string_view text(block.data(), held + got.size());
    const std::size_t tail = kelvo_base::unfinished_utf8_tail(text);
    if (!kelvo_base::is_valid_utf8(text.substr(0, text.size() - tail))) return {0, true};
    std::memmove(block.data(), text.data() + text.size() - tail, tail);
    held = tail;
  }
  if (held != 0) return {0, true};
  if (!empty && last != '\n') ++lines;
  return {static_cast<std::uint32_t>(lines), false};
}

// Untracked files with their kept counts: all that are kept for a tree, or
// those a stat confirmed.
struct ConfirmedUntrackedCounts {
  // What is kept of one untracked file: its counts (lines, binary) under
  // the identity of the file they were read from.
  struct Count {
    FileIdentity identity;
    std::uint32_t lines = 0;
    bool binary = false;
  };
  // By path; once confirmed each path once, in path order (the listing's):
  // a tree's tens of thousands are gathered, looked up and let go with no
  // allocation per file.
  std::vector<std::pair<std::string_view, Count>> counts;
  // What the paths point into: the stored counts as read, and copies of
  // the paths counted in this process alone.
  std::shared_ptr<const std::string> stored_text;
  std::shared_ptr<const std::deque<std::string>> own_paths;

  // The count kept for `path`, looked for from `from` on: the files of a
  // share come in path order, so each look starts where the last ended.
  const Count* find(std::string_view path, std::size_t& from) const {
    const auto less = [](const std::pair<std::string_view, Count>& kept, std::string_view p) {
      return path_components_less(kept.first, p);
    };
    const auto start = counts.begin() + static_cast<std::ptrdiff_t>(std::min(from, counts.size()));
    // A few steps forward, as the next file is usually the next kept one;
    // a search past them.
    auto it = start;
    for (int step = 0; step < 4 && it != counts.end() && less(*it, path); ++step) ++it;
    if (it != counts.end() && less(*it, path)) it = std::lower_bound(it, counts.end(), path, less);
    from = static_cast<std::size_t>(it - counts.begin());
    return it != counts.end() && it->first == path ? &it->second : nullptr;
  }
};

namespace {

// A tree with this many untracked files keeps their counts for the next
// process, and states them while git lists.
constexpr std::size_t kManyUntracked = 1024;

using KeptCount = ConfirmedUntrackedCounts::Count;

// One untracked file of a listing as its share counts it.
struct UntrackedLook {
  const std::string* path = nullptr;  // relative to the tree's top
  FileIdentity identity;
  bool regular = false;  // stated, and a regular file
  bool known = false;    // its counts were kept for this identity
  bool settled = false;  // its counts may be kept
  std::uint32_t lines = 0;
  bool binary = false;
};

// The counts of untracked files as last read, per work tree, each under the
// identity of the file it was read from: a tree with many untracked files is
// listed before and after every command, and only what moved is read again.
// Kept only for files whose times had settled, since a second write within
// the same clock tick leaves the times as they were. A tree with thousands
// of them keeps its counts in a file of its own beside the state file, so
// that a new process (every `exec`) need not read them all again either: a
// count kept there is taken, as one kept here, only for the identity it was
// read under.
class UntrackedCountMemory {
 public:
  // Fills in what is kept for each regular file whose identity matches.
  void look_up(const std::string& root, std::vector<UntrackedLook>& looks) {
    // Files confirmed while git listed are known already: then nothing is
    // looked up, and no index of the stored counts is made.
    if (std::none_of(looks.begin(), looks.end(), [](const UntrackedLook& look) { return look.regular && !look.known; })) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      auto tree = trees_.find(root);
      if (tree == trees_.end()) return;
      index_stored(tree->second);
    }
    // Shared: the shares of a listing look up side by side.
    std::shared_lock lock(mutex_);
    auto tree = trees_.find(root);
    if (tree == trees_.end()) return;
    for (auto& look : looks) {
      if (!look.regular || look.known) continue;
      const KeptCount* kept = nullptr;
      if (auto it = tree->second.counted.find(*look.path); it != tree->second.counted.end()) {
        kept = &it->second;
      } else if (auto at = tree->second.stored_at.find(*look.path); at != tree->second.stored_at.end()) {
        kept = &tree->second.stored[at->second].second;
      }
      if (kept == nullptr || kept->identity != look.identity) continue;
      look.known = true;
      look.lines = kept->lines;
      look.binary = kept->binary;
    }
  }

  // Keeps the counts read now of the settled files among `looks`.
  void keep(const std::string& root, const std::vector<UntrackedLook>& looks) {
    std::lock_guard lock(mutex_);
    for (const auto& look : looks) {
      if (look.known || !look.settled) continue;
      // Bounded: a process seeing more forgets them all at once.
      if (counted_ >= kMostCounts) forget_counted();
      auto& counted = tree_at(root).counted;
      auto [it, fresh] = counted.insert_or_assign(*look.path, KeptCount{look.identity, look.lines, look.binary});
      if (fresh) ++counted_;
    }
  }

  // The counts stored for the tree at `root`, taken in once per process; a
  // file that does not read whole as one written for that tree is passed over.
  void load(const std::string& root, const std::filesystem::path& store) {
    {
      std::lock_guard lock(mutex_);
      Tree& tree = tree_at(root);
      if (tree.loaded) return;
      tree.loaded = true;
    }
    std::optional<std::string> read;
    try {
      read = kelvo_base::read_regular_file(store);
    } catch (const std::exception&) {
      return;
    }
    if (!read) return;
    auto text = std::make_shared<const std::string>(std::move(*read));
    StoredCounts stored;
    if (!parse(*text, root, stored)) return;
    std::lock_guard lock(mutex_);
    auto& tree = tree_at(root);
    tree.stored_text = std::move(text);
    tree.stored = std::move(stored);
    tree.stored_at.clear();
    tree.indexed = false;
  }

  // Whether many counts are kept for the tree at `root`.
  bool keeps_many(const std::string& root) {
    std::shared_lock lock(mutex_);
    auto tree = trees_.find(root);
    return tree != trees_.end() && tree->second.counted.size() + tree->second.stored.size() >= kManyUntracked;
  }

  // Every count kept for the tree at `root`: those stored in their stored
  // order (the listing's, folder by folder), then the rest; a count read in
  // this process stands before a stored one. The stored paths are shared,
  // not copied.
  ConfirmedUntrackedCounts remembered(const std::string& root) {
    std::lock_guard lock(mutex_);
    ConfirmedUntrackedCounts all;
    auto tree = trees_.find(root);
    if (tree == trees_.end()) return all;
    const auto& counted = tree->second.counted;
    all.stored_text = tree->second.stored_text;
    all.counts.reserve(tree->second.stored.size() + counted.size());
    std::unordered_map<std::string_view, const KeptCount*> read_here;
    read_here.reserve(counted.size());
    for (const auto& [path, kept] : counted) read_here.emplace(path, &kept);
    for (const auto& [path, kept] : tree->second.stored) {
      auto it = read_here.empty() ? read_here.end() : read_here.find(path);
      all.counts.emplace_back(path, it != read_here.end() ? *it->second : kept);
    }
    auto own = std::make_shared<std::deque<std::string>>();
    if (!counted.empty()) index_stored(tree->second);
    for (const auto& [path, kept] : counted) {
      if (tree->second.stored_at.count(path) == 0) all.counts.emplace_back(own->emplace_back(path), kept);
    }
    all.own_paths = std::move(own);
    return all;
  }

  void forget() {
    std::lock_guard lock(mutex_);
    forget_all();
  }

  // The stored form of the untracked files of `changes` (paths relative to
  // `root`) whose counts were kept for the identity `looks` saw (the
  // listing's shares' looks, in order).
  static std::string stored_text(const std::string& root, const std::vector<vc::VcsChangedFile>& changes,
                                 const std::vector<std::size_t>& untracked,
                                 const std::vector<std::vector<UntrackedLook>>& looks) {
    std::string text(kMagic);
    text += root;
    text += '\0';
    std::size_t n = 0;
    for (const auto& share : looks) {
      for (const UntrackedLook& look : share) {
        if (look.known || look.settled) put_count(text, changes[untracked[n]], look.identity);
        ++n;
      }
    }
    return text;
  }

  // Writes `text` as the stored counts at `store`, in place of the last.

  static void store(const std::filesystem::path& store, const std::string& text) {
    try {
      std::error_code ignored;
      kelvo_base::create_private_directories(store.parent_path(), ignored);
      make_room_among_stores(store, kMostStoredTrees);
      // Unsynced: counts lost to a power cut are only read again.
      kelvo_base::write_file_atomic(store, text, 0600, kelvo_base::FileSync::Unsynced);
    } catch (const std::exception&) {
      // Counts not stored are only read again by the next process.
    }
  }

 private:
  static constexpr std::size_t kMostCounts = 1 << 18;
  static constexpr std::size_t kMostTrees = 64;
  // Trees whose counts are stored at once: the least recently stored goes.
  static constexpr std::size_t kMostStoredTrees = 8;
  static constexpr std::string_view kMagic{"kelvo untracked counts 1\n"};

  // The stored counts in their stored order, each path pointing into the
  // stored file's text: a tree's tens of thousands are read with nothing
  // made per file.
  using StoredCounts = std::vector<std::pair<std::string_view, KeptCount>>;

  struct Tree {
    std::unordered_map<std::string, KeptCount> counted;  // read by this process
    std::shared_ptr<const std::string> stored_text;      // the stored file as read,
    StoredCounts stored;                                 // whose paths point into it
    // Where each stored path is, made only when a path is looked up by name.
    std::unordered_map<std::string_view, std::size_t> stored_at;
    bool indexed = false;
    bool loaded = false;
  };

  // Under the lock, held alone.
  static void index_stored(Tree& tree) {
    if (tree.indexed) return;
    tree.stored_at.reserve(tree.stored.size());
    for (std::size_t at = 0; at < tree.stored.size(); ++at) tree.stored_at.insert_or_assign(tree.stored[at].first, at);
    tree.indexed = true;
  }

  // The tree at `root`, under the lock. Bounded: a server seeing more
  // trees forgets them all at once.
  Tree& tree_at(const std::string& root) {
    if (trees_.size() >= kMostTrees && trees_.find(root) == trees_.end()) forget_all();
    return trees_[root];
  }

  void forget_all() {
    trees_.clear();
    counted_ = 0;
  }

  void forget_counted() {
    for (auto& [root, tree] : trees_) tree.counted.clear();
    counted_ = 0;
  }

  static void put_count(std::string& text, const vc::VcsChangedFile& file, const FileIdentity& identity) {
    put(text, static_cast<std::uint64_t>(file.path.size()));
    text += file.path;
    for (long long number : {static_cast<long long>(identity.device), static_cast<long long>(identity.inode),
                             static_cast<long long>(identity.size), identity.modified, identity.changed}) {
      put(text, static_cast<std::uint64_t>(number));
    }
    put(text, (static_cast<std::uint64_t>(file.additions) << 1) | (file.binary ? 1U : 0U));
  }

  static void put(std::string& text, std::uint64_t number) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xff);
    text.append(bytes, 8);
  }

  static bool inside_tree(std::string_view path) {
    if (path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t at = 0; at <= path.size();) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      if (path.substr(at, end - at) == "..") return false;
      at = end + 1;
    }
    return true;
  }

  static bool take(std::string_view& text, std::uint64_t& number) {
    if (text.size() < 8) return false;
    number = 0;
    for (int i = 0; i < 8; ++i) number |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    text.remove_prefix(8);
    return true;
  }

  static bool parse(std::string_view text, const std::string& root, StoredCounts& out) {
    if (!text.starts_with(kMagic)) return false;
    text.remove_prefix(kMagic.size());
    out.reserve(text.size() / 64);
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos || text.substr(0, end) != root) return false;
    text.remove_prefix(end + 1);
    while (!text.empty()) {
      std::uint64_t size = 0;
      if (!take(text, size) || size == 0 || size > text.size()) return false;
      const std::string_view path = text.substr(0, size);
      text.remove_prefix(size);
      // Only what git lists: a path inside the tree, so that no stat of a
      // stored path leaves it.
      if (!inside_tree(path)) return false;
      std::uint64_t numbers[6];
      for (auto& number : numbers) {
        if (!take(text, number)) return false;
      }
      if (numbers[5] >> 33 != 0) return false;
      out.emplace_back(path, KeptCount{FileIdentity{static_cast<dev_t>(numbers[0]), static_cast<ino_t>(numbers[1]),
                                                    static_cast<off_t>(numbers[2]), static_cast<long long>(numbers[3]),
                                                    static_cast<long long>(numbers[4])},
                                       static_cast<std::uint32_t>(numbers[5] >> 1), (numbers[5] & 1U) != 0});
    }
    // Stored from a listing, each path once in path order; a path stored
    // twice anyway counts as its last record wherever it stands.
    const auto before = [](const auto& a, const auto& b) { return path_components_less(a.first, b.first); };
    if (std::adjacent_find(out.begin(), out.end(), [&](const auto& a, const auto& b) { return !before(a, b); }) !=
        out.end()) {
      std::unordered_map<std::string_view, std::size_t> last;
      for (std::size_t at = 0; at < out.size(); ++at) last.insert_or_assign(out[at].first, at);
      for (auto& [path, kept] : out) kept = out[last.at(path)].second;
    }
    return true;
  }



  std::shared_mutex mutex_;
  std::unordered_map<std::string, Tree> trees_;  // by the tree's top
  std::size_t counted_ = 0;                      // entries counted, over all trees
};

UntrackedCountMemory& untracked_count_memory() {
  static UntrackedCountMemory memory;
  return memory;
}

// Where the counts of the tree at `root` are stored: beside the state file,
// named by the tree's path; none without a state file.
std::optional<std::filesystem::path> untracked_count_store(const std::filesystem::path& root,
                                                           const std::filesystem::path& state_file) {
  if (state_file.empty()) return std::nullopt;
  kelvo_base::Sha256Stream hash;
  hash.update(root.native());
  return state_file.parent_path() / "git-untracked" / (hash.hex() + ".counts");
}

// Whether many untracked files' counts are kept for the tree at `root`, in
// this process or in `store`.
bool many_untracked_kept(const std::filesystem::path& root, const std::optional<std::filesystem::path>& store) {
  std::error_code error;
  return (store && std::filesystem::is_regular_file(*store, error)) ||
         untracked_count_memory().keeps_many(root.native());
}

// States the files of a tree given folder by folder, each from its folder
// (opened once for the files listed together in it), so that no file's
// whole path is walked.
class FolderStater {
 public:
  explicit FolderStater(const std::filesystem::path& root) : root_(root) {}

  // The identity of the regular file at `path` (relative to the root); none
  // for anything else, or a file that does not state.
  std::optional<FileIdentity> regular(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!open_ || parent != folder_) {
      folder_.assign(parent);
      folder_fd_ = kelvo_base::UniqueFd(
          ::open((parent.empty() ? root_ : root_ / folder_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      open_ = true;
    }
    // Copied for its ending NUL, into room kept from file to file.
    name_.assign(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    struct stat st {};
    if (folder_fd_.get() < 0 || name_.empty() || ::fstatat(folder_fd_.get(), name_.c_str(), &st, 0) != 0 ||
        !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    return identity_of(st);
  }

 private:
  const std::filesystem::path& root_;
  std::string folder_;
  std::string name_;
  kelvo_base::UniqueFd folder_fd_;
  bool open_ = false;
};

// Counts the untracked files `untracked` names among `changes` from `from`
// to `to`, as one share of a listing: each file is stated, and read only
// when its counts were not kept for what the stat shows. Each share writes
// only its own entries, and gives what it saw of each.
std::vector<UntrackedLook> count_untracked_share(const std::filesystem::path& root,
                                                 std::vector<vc::VcsChangedFile>& changes,
                                                 const std::vector<std::size_t>& untracked, std::size_t from,
                                                 std::size_t to, const ConfirmedUntrackedCounts* confirmed) {
  std::vector<UntrackedLook> looks(to - from);
  FolderStater stater(root);
  std::size_t confirmed_from = 0;
  for (std::size_t n = from; n < to; ++n) {
    UntrackedLook& look = looks[n - from];
    const std::string& path = changes[untracked[n]].path;
    look.path = &path;
    if (confirmed != nullptr) {
      if (const auto* count = confirmed->find(path, confirmed_from)) {
        look.regular = look.known = true;
        look.identity = count->identity;
        look.lines = count->lines;
        look.binary = count->binary;
        continue;
      }
    }
    if (auto identity = stater.regular(path)) {
      look.regular = true;
      look.identity = *identity;
    }
  }
  auto& memory = untracked_count_memory();
  memory.look_up(root.native(), looks);
  // Gone or unreadable since git listed it: still listed, with no lines counted.
  std::string block(std::size_t{64} << 10, '\0');
  const long long settled = settled_before_nanoseconds();
  bool read = false;
  for (auto& look : looks) {
    if (look.known) continue;
    // Read after the identity was taken: a write in between moves the
    // identity away from the one kept, so the next look reads again.
    std::tie(look.lines, look.binary) = untracked_counts(root / *look.path, block);
    look.settled = look.regular && look.identity.modified < settled && look.identity.changed < settled;
    read = true;
  }
  if (read) memory.keep(root.native(), looks);
  for (std::size_t n = from; n < to; ++n) {
    UntrackedLook& look = looks[n - from];
    auto& file = changes[untracked[n]];
    file.additions = look.lines;
    file.binary = look.binary;
    file.deletions = 0;
    look.path = nullptr;
  }
  return looks;
}

// The counts kept for the tree at `root` (taken in from `store` first, when
// given) whose files still show the identity they were read under, stated
// a share per blocking thread: started while git lists, so that the
// listing's own shares need not state them after. None when few are kept.
kelvo_base::Task<std::shared_ptr<const ConfirmedUntrackedCounts>> confirm_untracked_counts(
    std::filesystem::path root, std::optional<std::filesystem::path> store) {
  auto remembering = kelvo_base::spawn_blocking([root, store] {
    auto& memory = untracked_count_memory();
    if (store) memory.load(root.native(), *store);
    return std::make_shared<const ConfirmedUntrackedCounts>(memory.remembered(root.native()));
  });
  auto kept = co_await std::move(remembering);
  if (kept->counts.size() < kManyUntracked) co_return nullptr;
  using Confirmed = std::vector<std::pair<std::string_view, KeptCount>>;
  constexpr std::size_t kMostShares = 4;
  const std::size_t per_share = (kept->counts.size() + kMostShares - 1) / kMostShares;
  std::vector<kelvo_base::Task<Confirmed>> stating;
  for (std::size_t from = 0; from < kept->counts.size(); from += per_share) {
    const std::size_t to = std::min(kept->counts.size(), from + per_share);
    stating.push_back(kelvo_base::spawn_blocking([root, kept, from, to] {
      Confirmed confirmed;
      confirmed.reserve(to - from);
      FolderStater stater(root);
      for (std::size_t n = from; n < to; ++n) {
        const auto& [path, count] = kept->counts[n];
        if (stater.regular(path) == count.identity) confirmed.emplace_back(path, count);
      }
      return confirmed;
    }));
  }
  std::vector<Confirmed> shares;
  for (auto& share : stating) shares.push_back(co_await std::move(share));
  auto gathering = kelvo_base::spawn_blocking([kept, shares = std::move(shares)] {
    auto confirmed = std::make_shared<ConfirmedUntrackedCounts>();
    confirmed->stored_text = kept->stored_text;
    confirmed->own_paths = kept->own_paths;
    auto& counts = confirmed->counts;
    std::size_t total = 0;
    for (const auto& share : shares) total += share.size();
    counts.reserve(total);
    for (const auto& share : shares) counts.insert(counts.end(), share.begin(), share.end());
    // In the listing's order already, unless the tree's files were counted
    // by listings in another order; of a path kept twice the later stands.
    const auto less = [](const auto& a, const auto& b) { return path_components_less(a.first, b.first); };
    if (!std::is_sorted(counts.begin(), counts.end(), less)) std::stable_sort(counts.begin(), counts.end(), less);
    std::size_t kept_at = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (i + 1 < counts.size() && counts[i + 1].first == counts[i].first) continue;
      counts[kept_at++] = counts[i];
    }
    counts.resize(kept_at);
    return std::shared_ptr<const ConfirmedUntrackedCounts>(std::move(confirmed));
  });
  co_return co_await std::move(gathering);
}

}  // namespace

void forget_untracked_counts() { untracked_count_memory().forget(); }

vc::VcsChangedContentPage page_of(const std::string& path, const std::string& text, std::uint32_t offset,
                                  std::uint32_t limit, bool binary) {
  auto lines = split_text_lines(text);
  auto total = static_cast<std::uint64_t>(lines.size());
  std::uint64_t start = std::min<std::uint64_t>(offset, total);
  std::uint64_t wanted = std::max<std::uint32_t>(limit, 1);
  std::uint64_t end = std::min(start + wanted, total);
  std::string content;
  for (std::uint64_t i = start; i < end; ++i) {
    content += lines[i];
    content += '\n';
  }
  vc::VcsChangedContentPage page;
  page.path = path;
  page.content = std::move(content);
  page.offset = static_cast<std::uint32_t>(start);
  page.total_lines = static_cast<std::uint32_t>(total);
  if (start + wanted < total) page.next_offset = static_cast<std::uint32_t>(end);
  page.binary = binary;
  return page;
}

kelvo_base::Task<GitRepo> GitRepo::open(std::filesystem::path folder, std::string provider_id, GitRunOptions options) {
  auto signature = repo_state_signature(folder, options);
  std::string top;
  if (auto plain = read_plain_top(folder, options)) {
    top = plain->string();
  } else {
    auto asking = git_at(folder, {"rev-parse", "--show-toplevel"}, provider_id, VcsOperation::Status, options);
    top = trimmed(co_await std::move(asking));
  }
  if (signature) remember_top(folder.string(), *signature, top, options.state_file);
  co_return GitRepo(std::filesystem::path(std::move(top)), std::move(provider_id), std::move(options));
}

std::optional<std::filesystem::path> GitRepo::remembered_top(const std::filesystem::path& folder,
                                                             const GitRunOptions& options) {
  return remembered_top(folder, options, repo_state_signature(folder, options));
}

std::optional<std::filesystem::path> GitRepo::remembered_top(const std::filesystem::path& folder,
                                                             const GitRunOptions& options,
                                                             const std::optional<RepoStateSignature>& signature) {
  if (signature) {
    if (auto top = known_top(folder.string(), *signature, options.state_file)) return std::filesystem::path(*top);
  }
  // Nothing remembered: what git's discovery would find, where it is plain.
  return read_plain_top(folder, options, signature);
}

kelvo_base::Task<std::string> GitRepo::git(std::vector<std::string> args, VcsOperation operation) const {
  auto running = git_at(root_, std::move(args), provider_id_, operation, options_);
  co_return co_await std::move(running);
}

kelvo_base::Task<std::string> GitRepo::git_with_paths(std::vector<std::string> args, std::vector<std::string> paths,
                                                      VcsOperation operation) const {
  std::vector<std::string> all{"--literal-pathspecs"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  all.insert(all.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  auto running = git(std::move(all), operation);
  co_return co_await std::move(running);
}

kelvo_base::Task<std::string> GitRepo::rev_parse(std::string revision) const {
  auto running = git({"rev-parse", std::move(revision)}, VcsOperation::Status);
  std::string out = co_await std::move(running);
  co_return trimmed(out);
}

kelvo_base::Task<bool> GitRepo::has_remote() const {
  std::optional<std::string> out;
  try {
    auto running = git({"remote"}, VcsOperation::Status);
    out = co_await std::move(running);
  } catch (const vc::VcsFailure&) {
    // Only decides whether sync is offered; without an answer it is not.
  }
  co_return out && has_content(*out);
}

kelvo_base::Task<vc::VcsBase> GitRepo::base() const {
  // Signed before git is asked: a change while it answers only makes the
  // next call ask again.
  auto finding = base_signed(repo_state_signature(root_, options_));
  co_return co_await std::move(finding);
}

kelvo_base::Task<vc::VcsBase> GitRepo::base_signed(std::optional<RepoStateSignature> signature) const {
  const std::string key = root_.string();
  if (signature) {
    if (auto known = known_base(key, *signature, options_.state_file)) co_return std::move(known->base);
  }
  auto finding = find_base();
  FoundBase found = co_await std::move(finding);
  if (signature && found.head) remember_base(key, *signature, KnownBase{found.base, *found.head}, options_.state_file);
  co_return std::move(found.base);
}

kelvo_base::Task<GitRepo::FoundBase> GitRepo::find_base() const {
  // Every tool call that may change files asks this before and after, so it
  // takes as few rounds of git as it can: what the ref files and the
  // configuration answer plainly (the head, the upstream, a name that is no
  // ref anywhere or that holds the head commit, a missing origin HEAD) is
  // read without git; the merge base of every other fixed name is asked
  // beside the probes, and only a name a probe brings that is not among them
  // needs a second round. The first candidate in order with a merge base wins, as
  // when they were resolved and asked one after another. Every started git
  // is waited for.
  auto executor = co_await boost::asio::this_coro::executor;
  static const std::vector<std::string> kFixedCandidates = {"origin/master", "origin/main", "master", "main"};
  const auto facts = read_ref_facts(root_, options_, kFixedCandidates);
  const auto upstream = read_upstream(root_, options_);
  std::vector<kelvo_base::JoinHandle<std::string>> probing;
  if (!upstream) {
    probing.push_back(start_git(executor, root_,
                                {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, provider_id_,
                                VcsOperation::Status, options_));
  }
  const bool origin_head_read = facts && (facts->origin_head_absent || facts->origin_head);
  if (!origin_head_read) {
    probing.push_back(start_git(executor, root_, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"},
                                provider_id_, VcsOperation::Status, options_));
  }
  // The head commit the base was found for is remembered with it.
  std::optional<kelvo_base::JoinHandle<std::string>> head_probe;
  if (!facts || !facts->head) {
    head_probe.emplace(start_git(executor, root_, {"rev-parse", "HEAD"}, provider_id_, VcsOperation::Status, options_));
  }
  std::vector<std::string> asked;
  // None for a name known to resolve nowhere: it has no merge base.
  std::vector<std::optional<kelvo_base::JoinHandle<std::string>>> merging;
  for (std::size_t i = 0; i < kFixedCandidates.size(); ++i) {
    asked.push_back(kFixedCandidates[i]);
    if (facts && (facts->resolves_nowhere[i] || facts->names_head[i])) {
      merging.emplace_back();
      continue;
    }
    merging.emplace_back(start_git(executor, root_, {"merge-base", "HEAD", kFixedCandidates[i]}, provider_id_,
                                   VcsOperation::Status, options_));
  }
  std::vector<std::string> candidates;
  if (upstream && upstream->name) candidates.push_back(*upstream->name);
  for (auto& probe : probing) {
    try {
      auto joining = probe.join();
      std::string out = trimmed(co_await std::move(joining));
      if (!out.empty()) candidates.push_back(std::move(out));
    } catch (const vc::VcsFailure&) {
      // No upstream, or no origin HEAD: that name is no candidate.
    }
  }
  if (facts && facts->origin_head) candidates.push_back(*facts->origin_head);
  for (const auto& name : kFixedCandidates) candidates.push_back(name);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // A read upstream holding the head commit is its own merge base.
  const auto upstream_at_head = [&](const std::string& candidate) {
    return upstream && upstream->name == candidate && facts && facts->head == upstream->object;
  };
  for (const auto& candidate : candidates) {
    if (std::find(asked.begin(), asked.end(), candidate) != asked.end()) continue;
    asked.push_back(candidate);
    if (upstream_at_head(candidate)) {
      merging.emplace_back();
      continue;
    }
    merging.emplace_back(
        start_git(executor, root_, {"merge-base", "HEAD", candidate}, provider_id_, VcsOperation::Status, options_));
  }
  std::vector<std::optional<std::string>> merge_bases(asked.size());
  for (std::size_t i = 0; i < merging.size(); ++i) {
    // A name holding the head commit: the head is its own merge base.
    if (!merging[i] && ((i < kFixedCandidates.size() && facts && facts->names_head[i]) || upstream_at_head(asked[i]))) {
      merge_bases[i] = facts->head;
    }
    if (!merging[i]) continue;
    try {
      auto joining = merging[i]->join();
      merge_bases[i] = trimmed(co_await std::move(joining));
    } catch (const vc::VcsFailure&) {
      // A name that does not resolve has no merge base; the next one is tried.
    }
  }
  std::optional<std::string> head = facts ? facts->head : std::nullopt;
  if (head_probe) {
    try {
      auto joining = head_probe->join();
      head = trimmed(co_await std::move(joining));
    } catch (const vc::VcsFailure&) {
      // Asked again below when no candidate wins, and that failure is reported.
    }
  }
  for (const auto& candidate : candidates) {
    const auto at = static_cast<std::size_t>(std::find(asked.begin(), asked.end(), candidate) - asked.begin());
    if (merge_bases[at]) co_return FoundBase{vc::VcsBase{candidate, std::move(*merge_bases[at])}, std::move(head)};
  }
  // No candidate: the head decides, and its failure is the answer.
  if (head) co_return FoundBase{vc::VcsBase{std::string("HEAD"), *head}, head};
  auto head_task = rev_parse("HEAD");
  std::string fallback = co_await std::move(head_task);
  co_return FoundBase{vc::VcsBase{std::string("HEAD"), fallback}, fallback};
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitRepo::list_changes() const {
  auto finding = base();
  vc::VcsBase found = co_await std::move(finding);
  auto listing = changed_files(found.sha.value_or("HEAD"));
  co_return co_await std::move(listing);
}

kelvo_base::Task<vc::VcsStatus> GitRepo::status() const {
  auto both = status_with_changes();
  vc::VcsStatusWithChanges result = co_await std::move(both);
  co_return std::move(result.status);
}

kelvo_base::Task<vc::VcsStatusWithChanges> GitRepo::status_with_changes() const {
  auto finding = base();
  vc::VcsBase found = co_await std::move(finding);
  auto rest = status_with_changes_from(std::move(found));
  co_return co_await std::move(rest);
}

namespace {

// Held by value: a question started beside another can never outlive the
// repository it reads.
kelvo_base::Task<vc::VcsBase> base_of(std::shared_ptr<const GitRepo> repo) {
  auto finding = repo->base();
  co_return co_await std::move(finding);
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> changes_of(std::shared_ptr<const GitRepo> repo, std::string sha) {
  auto listing = repo->changed_files(std::move(sha));
  co_return co_await std::move(listing);
}

// The repository of a folder, opened while its base is found beside it;
// each failure kept for the caller to report in its own order.
struct OpenedWithBase {
  std::optional<GitRepo> repo;
  std::exception_ptr open_failure;
  std::optional<vc::VcsBase> found;
  std::exception_ptr base_failure;
};

kelvo_base::Task<OpenedWithBase> open_beside(kelvo_base::JoinHandle<vc::VcsBase> finding, std::filesystem::path folder,
                                             std::string provider_id, GitRunOptions options) {
  OpenedWithBase opened;
  try {
    auto opening = GitRepo::open(std::move(folder), std::move(provider_id), std::move(options));
    opened.repo.emplace(co_await std::move(opening));
  } catch (...) {
    opened.open_failure = std::current_exception();
  }
  try {
    auto joining = finding.join();
    opened.found = co_await std::move(joining);
  } catch (...) {
    opened.base_failure = std::current_exception();
  }
  co_return opened;
}

}  // namespace

kelvo_base::Task<vc::VcsStatusWithChanges> GitRepo::status_with_changes_in(std::filesystem::path folder,
                                                                          std::string provider_id,
                                                                          GitRunOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto here = std::make_shared<const GitRepo>(GitRepo(folder, provider_id, options));
  auto finding = kelvo_base::spawn(executor, base_of(here));
  auto opening = open_beside(std::move(finding), std::move(folder), std::move(provider_id), std::move(options));
  OpenedWithBase opened = co_await std::move(opening);
  // A folder outside any repository says so as opening it always did.
  if (opened.open_failure) std::rethrow_exception(opened.open_failure);
  if (opened.base_failure) std::rethrow_exception(opened.base_failure);
  auto rest = opened.repo->status_with_changes_from(std::move(*opened.found));
  co_return co_await std::move(rest);
}

// The answer of the folder's own repository when the folder is known to be
// its top; none (the caller takes the usual road, with its errors) when it
// is not known or git failed here.
kelvo_base::Task<std::optional<vc::VcsChangesWithBase>> GitRepo::changes_at_known_top(
    std::shared_ptr<const GitRepo> repo, std::optional<std::string> base_sha,
    std::optional<RepoStateSignature> signature) {
  std::optional<vc::VcsChangesWithBase> result;
  try {
    auto listing = repo->changes_at_top_signed(std::move(base_sha), std::move(signature));
    result = co_await std::move(listing);
  } catch (const std::exception&) {
    result.reset();
  }
  co_return result;
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitRepo::changed_files_in(std::filesystem::path folder,
                                                                           std::string provider_id,
                                                                           GitRunOptions options,
                                                                           std::string base_sha) {
  // Read once for the top, the base and the snapshot of this check.
  auto signature = repo_state_signature(folder, options);
  if (remembered_top(folder, options, signature) == folder) {
    auto repo = std::make_shared<const GitRepo>(GitRepo(folder, provider_id, options));
    auto fast = changes_at_known_top(repo, base_sha, std::move(signature));
    if (auto answer = co_await std::move(fast)) co_return std::move(answer->changes);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto here = std::make_shared<const GitRepo>(GitRepo(folder, provider_id, options));
  auto listing = kelvo_base::spawn(executor, changes_of(here, base_sha));
  std::optional<GitRepo> repo;
  std::exception_ptr open_failure;
  try {
    auto opening = open(folder, std::move(provider_id), std::move(options));
    repo.emplace(co_await std::move(opening));
  } catch (...) {
    open_failure = std::current_exception();
  }
  std::optional<std::vector<vc::VcsChangedFile>> listed;
  std::exception_ptr list_failure;
  try {
    auto joining = listing.join();
    listed = co_await std::move(joining);
  } catch (...) {
    list_failure = std::current_exception();
  }
  if (open_failure) std::rethrow_exception(open_failure);
  if (repo->root() == folder) {
    if (list_failure) std::rethrow_exception(list_failure);
    co_return std::move(*listed);
  }
  // Below the top, untracked files were listed relative to the folder: the
  // top's own listing is the answer.
  auto again = repo->changed_files(std::move(base_sha));
  co_return co_await std::move(again);
}

std::optional<vc::VcsBase> GitRepo::remembered_base(const std::optional<RepoStateSignature>& signature) const {
  if (!signature) return std::nullopt;
  auto known = known_base(root_.string(), *signature, options_.state_file);
  if (!known) return std::nullopt;
  return std::move(known->base);
}

kelvo_base::Task<vc::VcsChangesWithBase> GitRepo::changes_at_top(std::optional<std::string> base_sha) const {
  auto listing = changes_at_top_signed(std::move(base_sha), repo_state_signature(root_, options_));
  co_return co_await std::move(listing);
}

kelvo_base::Task<vc::VcsChangesWithBase> GitRepo::changes_at_top_signed(
    std::optional<std::string> base_sha, std::optional<RepoStateSignature> signature) const {
  auto executor = co_await boost::asio::this_coro::executor;
  // Taken before git starts, so that an equal snapshot later shows that
  // nothing git read has changed since: then git's answers stand, and a
  // check after a command that changed nothing needs none.
  // A small tree's snapshot is taken here: the hand-over to a blocking
  // thread and back would cost more than its few stats, and a shell call
  // waits for it holding the tool execution lock.
  std::optional<std::string> snapshot;
  if (work_tree_snapshot_small(root_)) {
    snapshot = work_tree_snapshot(root_, options_, signature);
  } else {
    auto snapping = kelvo_base::spawn_blocking(
        [root = root_, options = options_, signature] { return work_tree_snapshot(root, options, signature); });
    snapshot = co_await std::move(snapping);
  }
  if (snapshot) {
    if (auto known = known_listing(root_.string(), *snapshot, options_.state_file)) {
      std::optional<vc::VcsBase> base;
      if (!base_sha) base = remembered_base(signature);
      if (base_sha ? *base_sha == known->base_sha : base && base->sha == known->base_sha) {
        vc::VcsChangesWithBase result;
        result.base = std::move(base);
        auto reading = changes_from_answers(std::move(*known), snapshot);
        result.changes = co_await std::move(reading);
        co_return result;
      }
    }
  }
  BaseFreeListings listings = start_base_free_listings(executor);
  vc::VcsChangesWithBase result;
  std::string sha;
  if (base_sha) {
    sha = std::move(*base_sha);
  } else {
    std::exception_ptr failure;
    try {
      auto finding = base_signed(signature);
      result.base = co_await std::move(finding);
      sha = result.base->sha.value_or("HEAD");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto settling = listings.settle();
      co_await std::move(settling);
      std::rethrow_exception(failure);
    }
  }
  auto listing = changed_files_from(std::move(sha), std::move(listings), std::move(snapshot));
  result.changes = co_await std::move(listing);
  co_return result;
}

kelvo_base::Task<vc::VcsChangesWithBase> GitRepo::changes_with_base_in(std::filesystem::path folder,
                                                                   std::string provider_id, GitRunOptions options) {
  // Read once for the top, the base and the snapshot of this check.
  auto signature = repo_state_signature(folder, options);
  if (remembered_top(folder, options, signature) == folder) {
    auto repo = std::make_shared<const GitRepo>(GitRepo(folder, provider_id, options));
    auto fast = changes_at_known_top(repo, std::nullopt, std::move(signature));
    if (auto answer = co_await std::move(fast)) co_return std::move(*answer);
  }
  // The listings that do not depend on the base run while the base and the
  // top of the tree are looked for: only the two diffs against the base
  // wait for it.
  auto executor = co_await boost::asio::this_coro::executor;
  auto here = std::make_shared<const GitRepo>(GitRepo(folder, provider_id, options));
  auto finding = kelvo_base::spawn(executor, base_of(here));
  BaseFreeListings listings = here->start_base_free_listings(executor);
  auto opening = open_beside(std::move(finding), folder, std::move(provider_id), std::move(options));
  OpenedWithBase opened = co_await std::move(opening);
  const auto& open_failure = opened.open_failure;
  const auto& base_failure = opened.base_failure;
  auto& repo = opened.repo;
  auto& found = opened.found;
  if (open_failure || base_failure || repo->root() != folder) {
    auto settling = listings.settle();
    co_await std::move(settling);
  }
  // A folder outside any repository says so as opening it always did.
  if (open_failure) std::rethrow_exception(open_failure);
  if (base_failure) std::rethrow_exception(base_failure);
  std::string sha = found->sha.value_or("HEAD");
  vc::VcsChangesWithBase result;
  if (repo->root() == folder) {
    auto listing = here->changed_files_from(std::move(sha), std::move(listings));
    result.changes = co_await std::move(listing);
  } else {
    // Below the top, untracked files were listed relative to the folder: the
    // top's own listing is the answer.
    auto listing = repo->changed_files(std::move(sha));
    result.changes = co_await std::move(listing);
  }
  result.base = std::move(*found);
  co_return result;
}

kelvo_base::Task<vc::VcsStatusWithChanges> GitRepo::status_with_changes_from(vc::VcsBase found) const {
  // The head, the branch and the remote do not depend on the change list:
  // asked at the same time, they cost no extra wall time.
  auto executor = co_await boost::asio::this_coro::executor;
  auto head = start_git(executor, root_, {"rev-parse", "HEAD"}, provider_id_, VcsOperation::Status, options_);
  auto branch = start_git(executor, root_, {"rev-parse", "--abbrev-ref", "HEAD"}, provider_id_, VcsOperation::Status,
                          options_);
  auto remote = start_git(executor, root_, {"remote"}, provider_id_, VcsOperation::Status, options_);
  auto listing = changed_files(found.sha.value_or("HEAD"));
  std::vector<vc::VcsChangedFile> files = co_await std::move(listing);

  StatusFacts facts;
  try {
    auto joining = head.join();
    facts.head = trimmed(co_await std::move(joining));
  } catch (const vc::VcsFailure&) {
    // A repository with no commit yet has no head to name.
  }
  auto branch_join = branch.join();
  facts.branch = trimmed(co_await std::move(branch_join));
  try {
    auto joining = remote.join();
    facts.has_remote = has_content(co_await std::move(joining));
  } catch (const vc::VcsFailure&) {
    // Only decides whether sync is offered; without an answer it is not.
  }
  vc::VcsStatus status = status_from_base_and_files(std::move(found), static_cast<std::uint32_t>(files.size()), facts);
  co_return vc::VcsStatusWithChanges{std::move(status), std::move(files)};
}

vc::VcsStatus GitRepo::status_from_base_and_files(vc::VcsBase base, std::uint32_t count,
                                                  const StatusFacts& facts) const {
  vc::VcsStatus status;
  status.provider = vc::VcsProviderIdentity{provider_id_, "Git"};
  status.workspace.root = root_.string();
  status.workspace.id = facts.head;
  const std::string& branch = facts.branch;
  if (!branch.empty() && branch != "HEAD") {
    status.active_line = vc::VcsLineOfWork{branch, branch, vc::VcsLineKind::Branch};
  }
  status.base = std::move(base);
  bool remote = facts.has_remote;

  using S = vc::VcsCapabilityState;
  using G = vc::VcsSelectionGranularity;
  auto& ops = status.capabilities.operations;
  ops.push_back(capability(VcsOperation::Status, S::Supported));
  ops.push_back(capability(VcsOperation::ChangesList, S::Supported));
  ops.push_back(capability(VcsOperation::ChangesRead, S::Supported));
  ops.push_back(capability(VcsOperation::Selection, S::Partial, {G::Path}));
  ops.push_back(capability(VcsOperation::SnapshotCreate, S::Supported, {G::Path}));
  ops.push_back(capability(VcsOperation::Restore, S::Supported, {G::Path}));
  ops.push_back(capability(VcsOperation::LineList, S::Supported));
  ops.push_back(capability(VcsOperation::LineSwitch, S::Supported));
  for (VcsOperation sync : {VcsOperation::SyncFetch, VcsOperation::SyncPull, VcsOperation::SyncPush}) {
    if (remote) {
      ops.push_back(capability(sync, S::Supported));
    } else {
      ops.push_back(capability(sync, S::Unsupported, {}, std::string("git repository has no remotes configured")));
    }
  }
  status.changed_file_count = count;
  return status;
}

kelvo_base::Task<std::set<std::string>> GitRepo::untracked_files() const {
  auto running = git({"ls-files", "--others", "--exclude-standard", "-z"}, VcsOperation::ChangesList);
  std::string out = co_await std::move(running);
  std::set<std::string> files;
  for (auto& name : split_nul(out)) {
    if (!name.empty()) files.insert(std::move(name));
  }
  co_return files;
}

namespace {

// `git ls-files --others --exclude-standard -z` of the tree at `root`, or
// its answer kept from before while nothing it reads has changed: the walk
// of a tree's tens of thousands of untracked files is most of a listing's
// time, before and after every command.
kelvo_base::Task<std::string> list_untracked_apart(std::filesystem::path root, std::string provider_id,
                                                   GitRunOptions options) {
  auto checking = kelvo_base::spawn_blocking([root, options] { return check_untracked_listing(root, options); });
  const UntrackedListingCheck check = co_await std::move(checking);
  if (check.listed) co_return *check.listed;
  // The folders are read while git walks the same tree.
  std::optional<kelvo_base::Task<std::optional<UntrackedFolders>>> reading;
  if (check.worth_reading) {
    reading.emplace(
        kelvo_base::spawn_blocking([root, options, check] { return read_untracked_folders(root, options, check); }));
  }
  std::optional<std::string> listed;
  std::exception_ptr failure;
  try {
    auto running = git_at(root, {"ls-files", "--others", "--exclude-standard", "-z"}, std::move(provider_id),
                          VcsOperation::ChangesList, options);
    listed = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // Waited for either way: no read outlives the listing that started it.
  std::optional<UntrackedFolders> folders;
  if (reading) folders = co_await std::move(*reading);
  if (failure) std::rethrow_exception(failure);
  if (folders) {
    auto keeping = kelvo_base::spawn_blocking(
        [root, options, folders = std::move(*folders), text = *listed] { keep_untracked_listing(root, options, folders, text); });
    co_await std::move(keeping);
  }
  co_return std::move(*listed);
}

}  // namespace

GitRepo::BaseFreeListings GitRepo::start_base_free_listings(const kelvo_base::Executor& executor) const {
  // No optional locks: a status must never hold the index lock that the
  // user's own git commands may want at the same moment.
  // The untracked files are most of the status of a tree with thousands of
  // them: listed by a second git beside it, both take less time than the
  // one status (and give the same records) where git keeps no untracked
  // cache of its own. A smaller tree is listed by one git.
  // So is a watched tree's (one too large to walk, tens of thousands of
  // files): its walk for them is most of the status's time however few they
  // are, and the watch keeps the whole listing, so the plain listing does.
  BaseFreeListings listings;
  const bool many = many_untracked_kept(root_, untracked_count_store(root_, options_.state_file));
  const bool watched = !many && tree_watch_kept(root_);
  const bool apart = (many || watched) && untracked_listed_apart(root_, options_);
  listings.status = start_git(executor, root_,
                              {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--branch",
                               apart ? "--untracked-files=no" : "--untracked-files=all"},
                              provider_id_, VcsOperation::ChangesList, options_);
  if (apart && watched) {
    listings.untracked = start_git(executor, root_, {"ls-files", "--others", "--exclude-standard", "-z"},
                                   provider_id_, VcsOperation::ChangesList, options_);
  } else if (apart) {
    listings.untracked = kelvo_base::spawn(executor, list_untracked_apart(root_, provider_id_, options_));
  }
  return listings;
}

kelvo_base::Task<void> GitRepo::BaseFreeListings::settle() {
  for (auto* listing : {&status, &untracked}) {
    if (!listing->valid()) continue;
    try {
      auto joining = listing->join();
      (void)co_await std::move(joining);
    } catch (const std::exception&) {
      // Settled only on the way to reporting an earlier failure; this one adds nothing.
    }
    *listing = {};
  }
}

namespace {

// The status's "?" records of the untracked paths `listed` (NUL-ended, as
// git ls-files -z gives them) after the status text: the records a status
// listing them itself ends with, in the same order.
void append_untracked_records(std::string& status, const std::string& listed) {
  std::size_t records = 0;
  for (char c : listed) records += c == '\0' ? 1 : 0;
  status.reserve(status.size() + listed.size() + 2 * records);
  std::size_t start = 0;
  while (start < listed.size()) {
    std::size_t end = listed.find('\0', start);
    if (end == std::string::npos) end = listed.size();
    if (end > start) {
      status += "? ";
      status.append(listed, start, end - start);
      status += '\0';
    }
    start = end + 1;
  }
}

}  // namespace

namespace {

// What one porcelain v2 status says: the head commit, the untracked paths,
// and the paths that differ between the head and the index (staged) and
// between the index and the work tree (unstaged); a rename or copy counts
// under its new path, and an unmerged path in both. The untracked paths
// point into the status text: a tree's tens of thousands are copied once,
// into the changed files.
struct StatusListing {
  std::optional<std::string> head;
  std::vector<std::string_view> untracked;
  std::vector<std::string> staged;
  std::vector<std::string> unstaged;
};

// The rest of `record` after `fields` blank-separated fields.
std::string_view after_fields(std::string_view record, int fields) {
  std::size_t at = 0;
  for (int i = 0; i < fields; ++i) {
    at = record.find(' ', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  return record.substr(at);
}

// `head_only`: the headers alone, which come before every entry (the head
// is all a caller may need of a status listing tens of thousands of paths).
StatusListing parse_status(const std::string& out, bool head_only = false) {
  // Read in place, a record at a time.
  StatusListing listing;
  const std::string_view text(out);
  std::size_t start = 0;
  const auto next_record = [&]() -> std::string_view {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view record = text.substr(start, end - start);
    start = end + 1;
    return record;
  };
  while (start < text.size()) {
    const std::string_view record = next_record();
    if (record.size() < 2) continue;
    const char kind = record[0];
    if (kind == '#') {
      constexpr std::string_view kOid = "# branch.oid ";
      if (record.starts_with(kOid) && record != "# branch.oid (initial)") {
        listing.head = std::string(record.substr(kOid.size()));
      }
      continue;
    }
    if (head_only) break;
    if (kind == '?') {
      listing.untracked.push_back(record.substr(2));
      continue;
    }
    if (kind != '1' && kind != '2' && kind != 'u') continue;
    if (record.size() < 4) continue;
    const int fields = kind == '1' ? 8 : kind == '2' ? 9 : 10;
    const std::string_view path = after_fields(record, fields);
    if (kind == '2' && start < text.size()) next_record();  // the rename's old path follows
    if (path.empty()) continue;
    if (record[2] != '.') listing.staged.emplace_back(path);
    if (record[3] != '.') listing.unstaged.emplace_back(path);
  }
  return listing;
}

}  // namespace

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitRepo::changed_files(std::string base_sha) const {
  auto executor = co_await boost::asio::this_coro::executor;
  BaseFreeListings started = start_base_free_listings(executor);
  auto listing = changed_files_from(std::move(base_sha), std::move(started));
  co_return co_await std::move(listing);
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitRepo::changed_files_from(
    std::string base_sha, BaseFreeListings listings, std::optional<std::string> snapshot) const {
  // A tree with thousands of untracked files counted before has them
  // stated while git lists: the listing then reads and states only the rest.
  std::optional<kelvo_base::JoinHandle<std::shared_ptr<const ConfirmedUntrackedCounts>>> confirming;
  const auto store = untracked_count_store(root_, options_.state_file);
  if (many_untracked_kept(root_, store)) {
    auto executor = co_await boost::asio::this_coro::executor;
    confirming.emplace(kelvo_base::spawn(executor, confirm_untracked_counts(root_, store)));
  }
  std::optional<KnownListing> answers;
  std::exception_ptr failure;
  try {
    auto asking = listing_answers(std::move(base_sha), std::move(listings));
    answers.emplace(co_await std::move(asking));
  } catch (...) {
    failure = std::current_exception();
  }
  // Waited for either way: no stat outlives the listing that started it.
  std::shared_ptr<const ConfirmedUntrackedCounts> confirmed;
  if (confirming) {
    try {
      auto joining = confirming->join();
      confirmed = co_await std::move(joining);
    } catch (const std::exception&) {
      confirmed.reset();  // the listing's shares state them all
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (snapshot) remember_listing(root_.string(), *snapshot, *answers, options_.state_file);
  auto reading = changes_from_answers(std::move(*answers), std::move(snapshot), std::move(confirmed));
  co_return co_await std::move(reading);
}

kelvo_base::Task<KnownListing> GitRepo::listing_answers(std::string base_sha, BaseFreeListings listings) const {
  // The listings only read the repository; they run side by side and are
  // read in order, so the first failure in that order is the one reported.
  // The statuses and the line counts against the base come from one diff
  // (its raw records, then its numstat records), so both see the same
  // rename detection. -z keeps names with blanks, quotes or line feeds
  // intact.
  // The committed paths are those between the base and the head: none when
  // the base is the head, which the status tells (and the remembered head
  // foretells, so that the usual case starts no diff for them).
  auto executor = co_await boost::asio::this_coro::executor;
  constexpr VcsOperation kList = VcsOperation::ChangesList;
  const std::vector<std::string> committed_args{"diff", "--name-only", "-z", base_sha, "HEAD", "--"};
  auto against_base = start_git(executor, root_, {"diff", "--raw", "--numstat", "-z", base_sha, "--"}, provider_id_,
                                kList, options_);
  // The committed paths between two commits stay as they are while the
  // refs and the configuration do: listed once, they are kept for the next
  // listing against the same base.
  const auto signature = repo_state_signature(root_, options_);
  std::optional<std::string> remembered_head;
  std::optional<KnownCommitted> remembered_paths;
  if (signature) {
    if (auto known = known_base(root_.string(), *signature, options_.state_file)) remembered_head = known->head;
    // With the base at the head nothing was committed since: no look-up.
    if (remembered_head != base_sha) {
      remembered_paths = known_committed(root_.string(), *signature, base_sha, options_.state_file);
    }
  }
  kelvo_base::JoinHandle<std::string> committed;
  if (!remembered_paths && remembered_head != base_sha) {
    committed = start_git(executor, root_, committed_args, provider_id_, kList, options_);
  }
  KnownListing answers;
  answers.base_sha = base_sha;
  auto diff_join = against_base.join();
  answers.diff = co_await std::move(diff_join);
  auto status_join = listings.status.join();
  answers.status = co_await std::move(status_join);
  if (listings.untracked.valid()) {
    auto untracked_join = listings.untracked.join();
    append_untracked_records(answers.status, co_await std::move(untracked_join));
  }
  const std::optional<std::string> head = parse_status(answers.status, true).head;
  const bool paths_remembered = remembered_paths && head == remembered_paths->head;
  if (paths_remembered && !committed.valid() && head != base_sha) {
    answers.committed = std::move(remembered_paths->paths);
  } else if (!committed.valid() && head != base_sha) {
    committed = start_git(executor, root_, committed_args, provider_id_, kList, options_);
  }
  if (committed.valid()) {
    auto committed_join = committed.join();
    answers.committed = non_empty(split_nul(co_await std::move(committed_join)));
    // Kept only when nothing moved while git listed them, so the head the
    // diff compared is the one the status named.
    if (signature && head && *head != base_sha) {
      const auto after = repo_state_signature(root_, options_);
      if (after && after->top == signature->top && after->refs == signature->refs) {
        remember_committed(root_.string(), *signature, base_sha, KnownCommitted{*head, answers.committed},
                           options_.state_file);
      }
    }
  }
  co_return answers;
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitRepo::changes_from_answers(
    KnownListing answers, std::optional<std::string> snapshot,
    std::shared_ptr<const ConfirmedUntrackedCounts> confirmed) const {
  if (snapshot) {
    if (auto known = known_changes(root_.string(), *snapshot, answers)) co_return std::move(*known);
  }
  // A tree may hold tens of thousands of untracked files: the listing is
  // built once, in order, with no node per file. The diff's records first.
  std::vector<vc::VcsChangedFile> listed;
  std::unordered_map<std::string, std::size_t> diff_at;  // a later record of a path replaces the earlier
  std::vector<std::string> fields = split_nul(answers.diff);
  std::size_t i = 0;
  // Raw records: ":<modes> <shas> <status>", then one path, or two for a
  // rename or a copy.
  while (i < fields.size() && !fields[i].empty() && fields[i].front() == ':') {
    const std::string& header = fields[i++];
    const auto blank = header.rfind(' ');
    const std::string code = blank == std::string::npos ? std::string() : header.substr(blank + 1);
    if (code.empty()) continue;
    bool two_paths = code.front() == 'R' || code.front() == 'C';
    vc::VcsChangedFile file;
    if (two_paths) {
      if (i + 1 >= fields.size()) break;
      std::string old_path = fields[i++];
      file.path = fields[i++];
      if (code.front() == 'R') {
        file.status = vc::VcsChangedFileStatus::Renamed;
        file.old_path = std::move(old_path);
      } else {
        file.status = vc::VcsChangedFileStatus::Added;  // a copy is a new file
      }
    } else {
      if (i >= fields.size()) break;
      file.path = fields[i++];
      file.status = code.front() == 'D'   ? vc::VcsChangedFileStatus::Deleted
                    : code.front() == 'A' ? vc::VcsChangedFileStatus::Added
                                          : vc::VcsChangedFileStatus::Modified;
    }
    auto [at, fresh] = diff_at.try_emplace(file.path, listed.size());
    if (fresh) {
      listed.push_back(std::move(file));
    } else {
      listed[at->second] = std::move(file);
    }
  }
  // The numstat records follow: "<added>\t<deleted>\t<path>", or an empty
  // path followed by the old and the new name of a rename.
  std::vector<std::string> records(std::make_move_iterator(fields.begin() + static_cast<std::ptrdiff_t>(i)),
                                   std::make_move_iterator(fields.end()));

  StatusListing status = parse_status(answers.status);
  // In path order, a path listed twice once: a diff record before an
  // untracked one, the first of two untracked ones. git lists untracked
  // files in an order that is this one or near it, so they are seldom
  // sorted; each is made a changed file once, in its place.
  const auto path_less = [](const vc::VcsChangedFile& a, const vc::VcsChangedFile& b) {
    return path_components_less(a.path, b.path);
  };
  std::sort(listed.begin(), listed.end(), path_less);
  auto& untracked_paths = status.untracked;
  if (!std::is_sorted(untracked_paths.begin(), untracked_paths.end(), path_components_less)) {
    std::stable_sort(untracked_paths.begin(), untracked_paths.end(), path_components_less);
  }
  auto out = std::make_shared<std::vector<vc::VcsChangedFile>>();
  out->reserve(listed.size() + untracked_paths.size());
  const auto repeated = [&out](std::string_view path) { return !out->empty() && out->back().path == path; };
  auto diff_record = listed.begin();
  auto untracked_path = untracked_paths.begin();
  while (diff_record != listed.end() || untracked_path != untracked_paths.end()) {
    if (untracked_path == untracked_paths.end() ||
        (diff_record != listed.end() && !path_components_less(*untracked_path, diff_record->path))) {
      if (!repeated(diff_record->path)) out->push_back(std::move(*diff_record));
      ++diff_record;
      continue;
    }
    if (!repeated(*untracked_path)) {
      vc::VcsChangedFile& file = out->emplace_back();
      file.path = *untracked_path;
      file.status = vc::VcsChangedFileStatus::Untracked;
      file.areas = {vc::VcsChangeArea::Untracked};
    }
    ++untracked_path;
  }
  listed.clear();
  const auto find = [&out](const std::string& path) -> vc::VcsChangedFile* {
    auto it = std::lower_bound(out->begin(), out->end(), path,
                               [](const vc::VcsChangedFile& file, const std::string& p) {
                                 return path_components_less(file.path, p);
                               });
    return it != out->end() && it->path == path ? &*it : nullptr;
  };

  std::pair<const std::vector<std::string>*, vc::VcsChangeArea> area_listings[] = {
      {&answers.committed, vc::VcsChangeArea::Committed},
      {&status.staged, vc::VcsChangeArea::Staged},
      {&status.unstaged, vc::VcsChangeArea::Unstaged}};
  for (const auto& [paths, area] : area_listings) {
    for (const auto& path : *paths) {
      if (auto* file = find(path)) file->areas.push_back(area);
    }
  }
  for (auto& file : *out) {
    if (file.areas.size() < 2) continue;
    std::sort(file.areas.begin(), file.areas.end());
    file.areas.erase(std::unique(file.areas.begin(), file.areas.end()), file.areas.end());
  }

  for (std::size_t r = 0; r < records.size();) {
    const std::string record = records[r++];
    auto parts = kelvo_base::split(record, "\t");
    if (parts.size() < 3) continue;
    std::string path(parts[2]);
    if (path.empty()) {  // a rename: the old and the new name follow
      if (r + 1 >= records.size()) break;
      ++r;
      path = records[r++];
    }
    auto* file = find(path);
    if (file == nullptr) continue;
    file->binary = parts[0] == "-" || parts[1] == "-";
    file->additions = count_field(parts[0]);
    file->deletions = count_field(parts[1]);
  }

  auto untracked = std::make_shared<std::vector<std::size_t>>();
  for (std::size_t at = 0; at < out->size(); ++at) {
    if ((*out)[at].status == vc::VcsChangedFileStatus::Untracked) untracked->push_back(at);
  }
  if (!untracked->empty()) {
    // Trees with thousands keep their counts for the next process too.
    const auto store =
        untracked->size() >= kManyUntracked ? untracked_count_store(root_, options_.state_file) : std::nullopt;
    if (store) {
      auto loading = kelvo_base::spawn_blocking(
          [root = root_, path = *store] { untracked_count_memory().load(root.native(), path); });
      co_await std::move(loading);
    }
    // Many untracked files are counted a share per blocking thread: the
    // stats and reads are independent, and a tree of tens of thousands of
    // them spends most of its listing here.
    constexpr std::size_t kFilesPerShare = 4096;
    constexpr std::size_t kMostShares = 4;
    const std::size_t shares = std::min(kMostShares, (untracked->size() + kFilesPerShare - 1) / kFilesPerShare);
    const std::size_t per_share = (untracked->size() + shares - 1) / shares;
    std::vector<kelvo_base::Task<std::vector<UntrackedLook>>> counting;
    for (std::size_t from = 0; from < untracked->size(); from += per_share) {
      const std::size_t to = std::min(untracked->size(), from + per_share);
      counting.push_back(kelvo_base::spawn_blocking([root = root_, out, untracked, from, to, confirmed] {
        return count_untracked_share(root, *out, *untracked, from, to, confirmed.get());
      }));
    }
    auto looks = std::make_shared<std::vector<std::vector<UntrackedLook>>>();
    for (auto& share : counting) looks->push_back(co_await std::move(share));
    // Stored again only when something was read and kept: otherwise the
    // stored counts are those of the tree as it is.
    const bool kept_now = std::any_of(looks->begin(), looks->end(), [](const auto& share) {
      return std::any_of(share.begin(), share.end(),
                         [](const UntrackedLook& look) { return !look.known && look.settled; });
    });
    if (store && kept_now) {
      auto storing = kelvo_base::spawn_blocking([root = root_, path = *store, out, untracked, looks] {
        UntrackedCountMemory::store(path, UntrackedCountMemory::stored_text(root.native(), *out, *untracked, *looks));
      });
      co_await std::move(storing);
    }
  }

  std::vector<vc::VcsChangedFile> changes = std::move(*out);
  if (snapshot) remember_changes(root_.string(), *snapshot, std::move(answers), changes);
  co_return changes;
}

kelvo_base::Task<vc::VcsChangedContentPage> GitRepo::tracked_changed_content(
    std::string path, std::string base_sha, bool ignore_whitespace, std::optional<vc::VcsChangeArea> area) const {
  std::vector<std::string> area_args;
  if (!area) {
    area_args = {base_sha};
  } else if (*area == vc::VcsChangeArea::Committed) {
    area_args = {base_sha, "HEAD"};
  } else if (*area == vc::VcsChangeArea::Staged) {
    area_args = {"--cached", "HEAD"};
  }
  std::vector<std::string> diff_args{"diff", "--no-ext-diff", "--no-color", "--unified=80"};
  if (ignore_whitespace) diff_args.emplace_back("-w");
  diff_args.insert(diff_args.end(), area_args.begin(), area_args.end());
  diff_args.emplace_back("--");
  auto diffing = git_with_paths(diff_args, {path}, VcsOperation::ChangesRead);
  std::string text = co_await std::move(diffing);

  std::vector<std::string> numstat_args{"diff", "--numstat"};
  numstat_args.insert(numstat_args.end(), area_args.begin(), area_args.end());
  numstat_args.emplace_back("--");
  auto counting = git_with_paths(numstat_args, {path}, VcsOperation::ChangesRead);
  std::string numstat = co_await std::move(counting);
  bool binary = false;
  for (auto line : kelvo_base::split_lines(numstat)) {
    auto parts = kelvo_base::split(line, "\t");
    if (parts.size() >= 2 && parts[0] == "-" && parts[1] == "-") binary = true;
  }
  vc::VcsChangedContentPage page;
  page.content = std::move(text);
  page.binary = binary;
  co_return page;
}

kelvo_base::Task<vc::VcsChangedContentPage> GitRepo::read_changed_content(std::string path, std::uint32_t offset,
                                                                          std::uint32_t limit, bool ignore_whitespace,
                                                                          std::optional<vc::VcsChangeArea> area) const {
  std::string normalized = normalized_relative_path(provider_id_, path);
  auto finding = base();
  vc::VcsBase found = co_await std::move(finding);
  auto untracked_task = untracked_files();
  std::set<std::string> untracked = co_await std::move(untracked_task);
  bool is_untracked = untracked.count(normalized) != 0;

  std::string text;
  bool binary = false;
  bool untracked_patch = area ? (*area == vc::VcsChangeArea::Untracked && is_untracked) : is_untracked;
  bool tracked_diff = area ? *area != vc::VcsChangeArea::Untracked : !is_untracked;
  if (untracked_patch) {
    std::filesystem::path file = root_ / normalized;
    std::optional<std::string> content;
    std::string read_error;
    try {
      auto reading = kelvo_base::spawn_blocking([file] { return kelvo_base::read_file(file); });
      content = co_await std::move(reading);
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    if (!content) {
      throw vc::VcsFailure(vc::VcsError{vc::vcs_error::CommandFailed{
          provider_id_, VcsOperation::ChangesRead, "read " + file.string(), std::nullopt, read_error}});
    }
    const std::string& p = normalized;
    text = "diff --git a/" + p + " b/" + p + "\nnew file mode 100644\n";
    if (!kelvo_base::is_valid_utf8(*content)) {
      text += "Binary files /dev/null and b/" + p + " differ\n";
      binary = true;
    } else {
      auto lines = split_text_lines(*content);
      text += "--- /dev/null\n+++ b/" + p + "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
      for (const auto& line : lines) {
        text += '+';
        text += line;
        text += '\n';
      }
    }
  } else if (tracked_diff) {
    auto diffing = tracked_changed_content(normalized, found.sha.value_or("HEAD"), ignore_whitespace, area);
    vc::VcsChangedContentPage diff = co_await std::move(diffing);
    text = std::move(*diff.content);
    binary = diff.binary;
  }
  co_return page_of(path, text, offset, limit, binary);
}

namespace {

std::vector<std::string> file_list_args(const std::string& pathspec) {
  return {"-c", "core.quotePath=false", "--literal-pathspecs", "ls-files", "--cached", "--others",
          "--exclude-standard", "-z", "--", kelvo_base::from_utf8_lossy(pathspec)};
}

// `base` (a folder ending in "/") joined to each name of git's -z output, in
// git's order. Built as text straight from the output: tens of thousands of
// path objects or intermediate pieces would cost more than the listing
// itself. Blank names are left out only when `drop_blank` says the names
// are relative to the repository's top level, as they always were.
std::vector<std::string> absolute_listed_paths(const std::string& out, const std::string& base, bool drop_blank) {
  std::vector<std::string> files;
  files.reserve(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\0')));
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    std::string_view name(out.data() + start, end - start);
    start = end + 1;
    if (name.empty() || (drop_blank && kelvo_base::trim(name).empty())) continue;
    std::string& path = files.emplace_back();
    path.reserve(base.size() + name.size());
    path += base;
    path += name;
  }
  return files;
}

std::string with_trailing_slash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Whether git's own environment picks the repository or its work tree, so
// that where git runs no longer decides what its names are relative to.
bool git_is_redirected(const GitRunOptions& options) {
  for (const auto& [name, value] : options.env) {
    if (name == "GIT_DIR" || name == "GIT_WORK_TREE") return true;
  }
  return std::getenv("GIT_DIR") != nullptr || std::getenv("GIT_WORK_TREE") != nullptr;
}

struct ListedFolder {
  std::filesystem::path canonical;  // empty when it does not resolve
  bool has_git_entry = false;       // a ".git" folder or file: the top of a work tree
};

}  // namespace

kelvo_base::Task<std::vector<std::string>> GitRepo::list_files(std::string pathspec) const {
  auto running = git(file_list_args(pathspec), VcsOperation::FileList);
  std::string out = co_await std::move(running);
  co_return absolute_listed_paths(out, with_trailing_slash(root_.string()), true);
}

kelvo_base::Task<std::optional<std::vector<std::string>>> GitRepo::list_files_in(std::filesystem::path folder,
                                                                                 std::string provider_id,
                                                                                 GitRunOptions options) {
  if (git_is_redirected(options)) co_return std::nullopt;
  // git works from the folder's real path (it asks the system for its
  // working folder), so the canonical folder is what the names follow and
  // what the top level's paths start with; a folder reached through a link
  // lists its target's files.
  auto resolving = kelvo_base::spawn_blocking([folder] {
    ListedFolder listed;
    std::error_code ec;
    listed.canonical = std::filesystem::canonical(folder, ec);
    if (ec) {
      listed.canonical.clear();
      return listed;
    }
    listed.has_git_entry = std::filesystem::exists(std::filesystem::symlink_status(listed.canonical / ".git", ec));
    return listed;
  });
  ListedFolder listed = co_await std::move(resolving);
  if (listed.canonical.empty()) co_return std::nullopt;
  // The folder as the path to list also makes git refuse when the folder is
  // not inside its work tree (a .git folder, a bare repository): only inside
  // it are the names relative to the folder.
  std::string base = listed.canonical.string();
  std::optional<std::string> out;
  try {
    auto running =
        git_at(listed.canonical, file_list_args(base), std::move(provider_id), VcsOperation::FileList, std::move(options));
    out = co_await std::move(running);
  } catch (const vc::VcsFailure&) {
    // None: the caller's usual road runs git again and reports the failure.
  }
  if (!out) co_return std::nullopt;
  // Names are relative to the top level exactly when the folder is the top
  // level: only then can one of them be blank.
  co_return absolute_listed_paths(*out, with_trailing_slash(std::move(base)), listed.has_git_entry);
}

std::vector<std::string> GitRepo::validate_paths(const std::vector<std::string>& paths) const {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(normalized_relative_path(provider_id_, path));
  return out;
}

}  // namespace kelvo_ext_git::git
