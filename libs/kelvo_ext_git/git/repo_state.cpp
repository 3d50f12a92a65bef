#include "kelvo_ext_git/git/repo_state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"

extern char** environ;

namespace kelvo_ext_git::git {

namespace fs = std::filesystem;

namespace {

// A file changed within this long of the signature may change again with
// the same times (file times move in clock ticks), so it is not trusted.
constexpr std::chrono::seconds kSettled{2};
// More loose-ref folders than this: the files are not worth walking.
constexpr std::size_t kMostRefFolders = 4096;

class Signer {
 public:
  // Appends what identifies the entry at `path` now; `times` adds its
  // modification and change times (left out for a folder whose entries
  // change all the time, as .git itself).
  void entry(std::string& out, const fs::path& path, bool times = true) {
    struct stat st {};
    out += path.native();
    if (::lstat(path.c_str(), &st) != 0) {
      out += " -\n";
      return;
    }
    out += ' ' + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_mode) +
           ' ' + std::to_string(st.st_uid);
    if (times) {
      out += ' ' + std::to_string(st.st_size) + ' ' + stamp(st.st_mtim) + ' ' + stamp(st.st_ctim);
      newest_ = std::max(newest_, nanos(st.st_mtim));
    }
    out += '\n';
  }
  void content(std::string& out, const fs::path& path) {
    entry(out, path);
    auto text = kelvo_base::read_file_if_exists(path);
    if (text) out += *text;
    out += '\n';
  }
  // Every folder below `folder`, itself included: writing a loose ref
  // creates and renames files in its folder, which moves the folder's times.
  bool folders(std::string& out, const fs::path& folder) {
    std::vector<fs::path> pending{folder};
    std::size_t seen = 0;
    while (!pending.empty()) {
      fs::path at = std::move(pending.back());
      pending.pop_back();
      if (++seen > kMostRefFolders) return false;
      entry(out, at);
      DIR* dir = ::opendir(at.c_str());
      if (dir == nullptr) continue;
      while (const dirent* item = ::readdir(dir)) {
        std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat((at / item->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(at / item->d_name);
      }
      ::closedir(dir);
    }
    return true;
  }
  bool settled() const {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return newest_ < now - std::chrono::duration_cast<std::chrono::nanoseconds>(kSettled).count();
  }

 private:
  static long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
  static std::string stamp(const timespec& t) { return std::to_string(t.tv_sec) + '.' + std::to_string(t.tv_nsec); }
  long long newest_ = 0;
};

std::optional<std::string> environment_text(const GitRunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
    std::string_view item(*at);
    if (!item.starts_with("GIT_")) continue;
    auto equals = item.find('=');
    vars[std::string(item.substr(0, equals))] =
        equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (name.starts_with("GIT_")) vars[name] = value;
  }
  for (const char* redirect : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE"}) {
    if (vars.count(redirect) != 0) return std::nullopt;
  }
  std::string text;
  for (const auto& [name, value] : vars) text += name + '=' + value + '\n';
  return text;
}

std::optional<std::string> variable(const std::string& env_text, std::string_view name) {
  std::string key = std::string(name) + '=';
  for (auto line : kelvo_base::split_lines(env_text)) {
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
  }
  return std::nullopt;
}

fs::path relative_to(const fs::path& base, std::string_view text) {
  fs::path named(std::string(kelvo_base::trim(text)));
  return named.is_absolute() ? named : base / named;
}

}  // namespace

namespace {

std::optional<RepoStateSignature> sign(const fs::path& folder, const GitRunOptions& options) {
  auto env = environment_text(options);
  if (!env) return std::nullopt;
  Signer signer;
  RepoStateSignature sig;
  sig.top = *env;
  signer.entry(sig.top, folder, false);
  const fs::path dot_git = folder / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  fs::path git_dir;
  if (S_ISDIR(st.st_mode)) {
    signer.entry(sig.top, dot_git, false);
    git_dir = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    auto text = kelvo_base::read_file_if_exists(dot_git);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    signer.content(sig.top, dot_git);
    git_dir = relative_to(folder, std::string_view(*text).substr(8));
  } else {
    return std::nullopt;
  }
  fs::path common = git_dir;
  if (auto named = kelvo_base::read_file_if_exists(git_dir / "commondir")) {
    sig.top += *named + '\n';
    common = relative_to(git_dir, *named);
  }
  if (::lstat((common / "reftable").c_str(), &st) == 0) return std::nullopt;
  signer.entry(sig.top, git_dir / "HEAD", false);
  signer.entry(sig.top, common / "config");
  signer.entry(sig.top, git_dir / "config.worktree");
  const std::string home = variable(*env, "HOME").value_or(std::getenv("HOME") ? std::getenv("HOME") : "");
  if (auto global = variable(*env, "GIT_CONFIG_GLOBAL")) {
    signer.entry(sig.top, *global);
  } else if (!home.empty()) {
    signer.entry(sig.top, fs::path(home) / ".gitconfig");
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    signer.entry(sig.top, fs::path(xdg) / "git" / "config");
  } else if (!home.empty()) {
    signer.entry(sig.top, fs::path(home) / ".config" / "git" / "config");
  }
  if (!variable(*env, "GIT_CONFIG_NOSYSTEM")) {
    signer.entry(sig.top, variable(*env, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  }

  if (!signer.settled()) return std::nullopt;

  Signer refs_signer;
  std::string refs;
  refs_signer.content(refs, git_dir / "HEAD");
  refs_signer.entry(refs, common / "packed-refs");
  refs_signer.entry(refs, common / "shallow");
  refs_signer.entry(refs, common / "info" / "grafts");
  if (refs_signer.folders(refs, common / "refs") && refs_signer.settled()) sig.refs = std::move(refs);
  return sig;
}

}  // namespace

std::optional<RepoStateSignature> repo_state_signature(const fs::path& folder, const GitRunOptions& options) {
  // A file that cannot be read leaves the answer to git, errors included.
  try {
    return sign(folder, options);
  } catch (const std::exception&) {
    return std::nullopt;  // nothing remembered: git is asked, and reports its own errors
  }
}

namespace {

struct Known {
  std::string top_signature;
  std::optional<std::string> top;
  std::string refs_signature;
  std::optional<KnownBase> base;
};

// Signatures are long (a line per refs folder): the state file keeps a
// 128-bit hash of each.
std::string signature_hash(std::string_view signature) {
  return kelvo_base::hash_hex16(kelvo_base::siphash13(signature)) +
         kelvo_base::hash_hex16(kelvo_base::siphash13(signature, 0x6b656c766f676974ULL, 0x7374617465ULL));
}

// One work tree's record in the state file.
struct Stored {
  std::string folder;
  std::string top_hash;
  std::optional<std::string> top;
  std::string refs_hash;
  std::optional<KnownBase> base;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// The most recent work trees first; a folder seeing more forgets the oldest.
constexpr std::size_t kMostStoredTrees = 64;
constexpr int kStateVersion = 1;

std::optional<std::string> text_member(const kelvo_base::Json& object, std::string_view key) {
  const kelvo_base::Json* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_string();
}

// Whatever the file holds that reads as records; nothing for a missing,
// unreadable or foreign file.
std::vector<Stored> read_stored(const fs::path& file) {
  std::vector<Stored> trees;
  try {
    auto text = kelvo_base::read_file_if_exists(file);
    if (!text) return trees;
    const kelvo_base::Json root = kelvo_base::parse_json(*text);
    const kelvo_base::Json* version = root.is_object() ? root.find("version") : nullptr;
    if (version == nullptr || version->as_u64() != std::optional<std::uint64_t>(kStateVersion)) return trees;
    const kelvo_base::Json* list = root.find("trees");
    if (list == nullptr || !list->is_array()) return trees;
    for (const kelvo_base::Json& item : list->get_array()) {
      if (!item.is_object()) continue;
      Stored tree;
      auto folder = text_member(item, "folder");
      auto top_hash = text_member(item, "topSignature");
      if (!folder || !top_hash) continue;
      tree.folder = std::move(*folder);
      tree.top_hash = std::move(*top_hash);
      tree.top = text_member(item, "top");
      tree.refs_hash = text_member(item, "refsSignature").value_or(std::string());
      auto head = text_member(item, "head");
      auto sha = text_member(item, "baseSha");
      if (head && sha) {
        tree.base = KnownBase{kelvo_api::version_control::VcsBase{text_member(item, "baseRef"), std::move(*sha)},
                              std::move(*head)};
      }
      trees.push_back(std::move(tree));
    }
  } catch (const std::exception&) {
    trees.clear();
  }
  return trees;
}

void write_stored(const fs::path& file, const std::vector<Stored>& trees) {
  kelvo_base::JsonArray list;
  for (const Stored& tree : trees) {
    kelvo_base::JsonObject item;
    item.insert_or_assign("folder", kelvo_base::Json(tree.folder));
    item.insert_or_assign("topSignature", kelvo_base::Json(tree.top_hash));
    if (tree.top) item.insert_or_assign("top", kelvo_base::Json(*tree.top));
    if (!tree.refs_hash.empty()) item.insert_or_assign("refsSignature", kelvo_base::Json(tree.refs_hash));
    if (tree.base && tree.base->base.sha) {
      if (tree.base->base.ref_name) item.insert_or_assign("baseRef", kelvo_base::Json(*tree.base->base.ref_name));
      item.insert_or_assign("baseSha", kelvo_base::Json(*tree.base->base.sha));
      item.insert_or_assign("head", kelvo_base::Json(tree.base->head));
    }
    list.push_back(kelvo_base::Json(std::move(item)));
  }
  kelvo_base::JsonObject root;
  root.insert_or_assign("version", kelvo_base::Json(static_cast<std::uint64_t>(kStateVersion)));
  root.insert_or_assign("trees", kelvo_base::Json(std::move(list)));
  try {
    std::error_code ignored;
    if (file.has_parent_path()) {
      kelvo_base::create_private_directories(file.parent_path(), ignored);
      kelvo_base::sweep_stale_temporaries(file.parent_path());
    }
    // Unsynced: a record lost to a power cut only means git is asked again.
    kelvo_base::write_file_atomic(file, kelvo_base::to_json_string(kelvo_base::Json(std::move(root))) + "\n",
                                  std::nullopt, kelvo_base::FileSync::Unsynced);
  } catch (const std::exception&) {
    // A record not kept only means the next process asks git again.
  }
}

class KnownStates {
 public:
  std::optional<std::string> top(const std::string& folder, const RepoStateSignature& now, const fs::path& file) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    if (it != known_.end() && it->second.top_signature == now.top && it->second.top) return it->second.top;
    const Known* loaded = load(folder, now, file);
    return loaded == nullptr ? std::nullopt : loaded->top;
  }
  std::optional<KnownBase> base(const std::string& folder, const RepoStateSignature& now, const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (!now.refs) return std::nullopt;
    auto it = known_.find(folder);
    if (it != known_.end() && it->second.top_signature == now.top && it->second.refs_signature == *now.refs &&
        it->second.base) {
      return it->second.base;
    }
    const Known* loaded = load(folder, now, file);
    if (loaded == nullptr || loaded->refs_signature != *now.refs) return std::nullopt;
    return loaded->base;
  }
  void set_top(const std::string& folder, const RepoStateSignature& then, std::string top, const fs::path& file) {
    std::lock_guard lock(mutex_);
    Known& known = slot(folder, then);
    known.top = std::move(top);
    store(folder, known, file);
  }
  void set_base(const std::string& folder, const RepoStateSignature& then, KnownBase base, const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (!then.refs) return;
    Known& known = slot(folder, then);
    known.base = std::move(base);
    store(folder, known, file);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    known_.clear();
  }

 private:
  // The folder's record, cleared of what an older signature said.
  Known& slot(const std::string& folder, const RepoStateSignature& then) {
    // Bounded: a process seeing many work trees forgets them all at once.
    if (known_.size() >= 256 && known_.count(folder) == 0) known_.clear();
    Known& known = known_[folder];
    const std::string refs = then.refs.value_or(std::string());
    if (known.top_signature != then.top) known = Known{then.top, std::nullopt, refs, std::nullopt};
    if (known.refs_signature != refs) {
      known.refs_signature = refs;
      known.base.reset();
    }
    return known;
  }
  // What another process left for `folder` in the file, taken into this
  // process's record when its signatures are those of now.
  const Known* load(const std::string& folder, const RepoStateSignature& now, const fs::path& file) {
    if (file.empty()) return nullptr;
    std::optional<Stored> found;
    for (Stored& tree : read_stored(file)) {
      if (tree.folder == folder) {
        found = std::move(tree);
        break;
      }
    }
    if (!found || found->top_hash != signature_hash(now.top)) return nullptr;
    Known& known = slot(folder, now);
    if (found->top && !known.top) known.top = std::move(found->top);
    if (now.refs && found->base && !known.base && found->refs_hash == signature_hash(*now.refs)) {
      known.base = std::move(found->base);
    }
    return &known;
  }
  // The record written to the file, first, unless the file says the same.
  void store(const std::string& folder, const Known& known, const fs::path& file) {
    if (file.empty()) return;
    Stored record{folder, signature_hash(known.top_signature), known.top,
                  known.refs_signature.empty() ? std::string() : signature_hash(known.refs_signature), known.base};
    std::vector<Stored> trees = read_stored(file);
    if (!trees.empty() && trees.front() == record) return;
    std::erase_if(trees, [&](const Stored& tree) { return tree.folder == folder; });
    trees.insert(trees.begin(), std::move(record));
    if (trees.size() > kMostStoredTrees) trees.resize(kMostStoredTrees);
    write_stored(file, trees);
  }
  std::mutex mutex_;
  std::map<std::string, Known> known_;
};

KnownStates& known_states() {
  static KnownStates states;
  return states;
}

}  // namespace

std::optional<std::string> known_top(const std::string& folder, const RepoStateSignature& now,
                                     const fs::path& state_file) {
  return known_states().top(folder, now, state_file);
}
void remember_top(const std::string& folder, const RepoStateSignature& then, std::string top,
                  const fs::path& state_file) {
  known_states().set_top(folder, then, std::move(top), state_file);
}
std::optional<KnownBase> known_base(const std::string& folder, const RepoStateSignature& now,
                                    const fs::path& state_file) {
  return known_states().base(folder, now, state_file);
}
void remember_base(const std::string& folder, const RepoStateSignature& then, KnownBase known,
                   const fs::path& state_file) {
  known_states().set_base(folder, then, std::move(known), state_file);
}
void forget_known_states() { known_states().forget(); }

}  // namespace kelvo_ext_git::git
