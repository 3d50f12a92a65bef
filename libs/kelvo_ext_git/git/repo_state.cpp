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
    return std::nullopt;
  }
}

namespace {

struct Known {
  std::string top_signature;
  std::optional<std::string> top;
  std::string refs_signature;
  std::optional<KnownBase> base;
};

class KnownStates {
 public:
  std::optional<std::string> top(const std::string& folder, const RepoStateSignature& now) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    if (it == known_.end() || it->second.top_signature != now.top) return std::nullopt;
    return it->second.top;
  }
  std::optional<KnownBase> base(const std::string& folder, const RepoStateSignature& now) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    if (!now.refs || it == known_.end() || it->second.top_signature != now.top ||
        it->second.refs_signature != *now.refs) {
      return std::nullopt;
    }
    return it->second.base;
  }
  void set_top(const std::string& folder, const RepoStateSignature& then, std::string top) {
    std::lock_guard lock(mutex_);
    Known& known = slot(folder, then);
    known.top = std::move(top);
  }
  void set_base(const std::string& folder, const RepoStateSignature& then, KnownBase base) {
    std::lock_guard lock(mutex_);
    if (!then.refs) return;
    Known& known = slot(folder, then);
    known.base = std::move(base);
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
  std::mutex mutex_;
  std::map<std::string, Known> known_;
};

KnownStates& known_states() {
  static KnownStates states;
  return states;
}

}  // namespace

std::optional<std::string> known_top(const std::string& folder, const RepoStateSignature& now) {
  return known_states().top(folder, now);
}
void remember_top(const std::string& folder, const RepoStateSignature& then, std::string top) {
  known_states().set_top(folder, then, std::move(top));
}
std::optional<KnownBase> known_base(const std::string& folder, const RepoStateSignature& now) {
  return known_states().base(folder, now);
}
void remember_base(const std::string& folder, const RepoStateSignature& then, KnownBase known) {
  known_states().set_base(folder, then, std::move(known));
}

}  // namespace kelvo_ext_git::git
