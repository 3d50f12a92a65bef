#include "kelvo_ext_git/git/repo_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_ext_git/git/tree_watch.hpp"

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

fs::path relative_to(const fs::path& base, std::string_view text) {
  fs::path named(std::string(kelvo_base::trim(text)));
  return named.is_absolute() ? named : base / named;
}

// A variable of the environment git runs with: the options' own first.
std::optional<std::string> run_variable(const GitRunOptions& options, std::string_view name) {
  for (const auto& [key, value] : options.env) {
    if (key == name) return value;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The configuration files git may read for the repository whose git folder
// is `git_dir` (its shared folder `common`): the repository's, the
// per-work-tree one, the user's and the system's. Where git's choice is not
// plain (GIT_CONFIG_NOSYSTEM set to anything but a plain true) the file is
// listed: one file too many only makes a reading give up.
std::vector<fs::path> config_files(const GitRunOptions& options, const fs::path& git_dir, const fs::path& common) {
  std::vector<fs::path> files{common / "config", git_dir / "config.worktree"};
  const std::string home = run_variable(options, "HOME").value_or("");
  if (auto global = run_variable(options, "GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*global);
  } else if (!home.empty()) {
    files.push_back(fs::path(home) / ".gitconfig");
  }
  const std::string xdg = run_variable(options, "XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) {
    files.push_back(fs::path(xdg) / "git" / "config");
  } else if (!home.empty()) {
    files.push_back(fs::path(home) / ".config" / "git" / "config");
  }
  const std::string nosystem = kelvo_base::to_ascii_lower(run_variable(options, "GIT_CONFIG_NOSYSTEM").value_or(""));
  if (nosystem != "1" && nosystem != "true" && nosystem != "yes" && nosystem != "on") {
    files.emplace_back(run_variable(options, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  }
  return files;
}

}  // namespace

namespace {

std::optional<RepoStateSignature> sign(const fs::path& folder, const GitRunOptions& options) {
  auto env = environment_text(options);
  if (!env) return std::nullopt;
  Signer signer;
  RepoStateSignature sig;
  sig.top = *env;
  // Who asks: git checks ownership against this user, or, run as root under
  // sudo, the invoking one, so what git answered one of them is not another's.
  sig.top += "euid " + std::to_string(::geteuid());
  if (::geteuid() == 0) {
    if (auto sudo = run_variable(options, "SUDO_UID")) sig.top += " SUDO_UID=" + *sudo;
  }
  sig.top += '\n';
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
  for (const fs::path& file : config_files(options, git_dir, common)) signer.entry(sig.top, file);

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

bool is_object_name(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A ref name of the plainest kind: what git writes as a file of that name
// and reads back the same, never a path out of the refs.
bool is_plain_refname(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.back() == '.' || name.ends_with(".lock")) {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
           c == '_' || c == '.';
  });
}

// A name git can only take as a ref: no revision syntax, not an abbreviated
// object name, not a `describe` name ("v1-3-g<hex>").
bool is_only_a_ref_name(std::string_view name) {
  if (!is_plain_refname(name)) return false;
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  return name.find("-g") == std::string_view::npos;
}

enum class RefEntry { Absent, File, Other };

// A plain file, nothing at all, or anything else (a folder, a symlink, an
// entry that cannot be read, or one whose lock a writer holds).
RefEntry ref_entry(const fs::path& path) {
  const auto at = [](const char* where) {
    struct stat st {};
    if (::lstat(where, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? RefEntry::Absent : RefEntry::Other;
    return S_ISREG(st.st_mode) ? RefEntry::File : RefEntry::Other;
  };
  const RefEntry entry = at(path.c_str());
  if (at((path.native() + ".lock").c_str()) != RefEntry::Absent) return RefEntry::Other;
  return entry;
}

// The object name a loose ref file holds; none for a symbolic ref or
// anything git would not read as one object name.
std::optional<std::string> loose_value(const fs::path& file) {
  auto text = kelvo_base::read_file_if_exists(file);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  std::string_view value(*text);
  value.remove_suffix(1);
  if (!is_object_name(value)) return std::nullopt;
  return std::string(value);
}

// packed-refs as ref name → object name: empty when there is none, none
// when it is being rewritten or does not read as git writes it.
std::optional<std::map<std::string, std::string, std::less<>>> read_packed_refs(const fs::path& file) {
  std::map<std::string, std::string, std::less<>> refs;
  const RefEntry entry = ref_entry(file);
  if (entry == RefEntry::Absent) return refs;
  if (entry != RefEntry::File) return std::nullopt;
  auto text = kelvo_base::read_file_if_exists(file);
  if (!text) return refs;
  std::string_view rest(*text);
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first && line.starts_with("# ")) {
      first = false;
      continue;
    }
    first = false;
    if (line.starts_with('^')) {
      if (!is_object_name(line.substr(1))) return std::nullopt;
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !is_object_name(line.substr(0, space))) return std::nullopt;
    refs.emplace(std::string(line.substr(space + 1)), std::string(line.substr(0, space)));
  }
  return refs;
}

// The refs that, when any exists, keep git from shortening the remote
// branch `refs/remotes/<name>` to `name`, strictly or not.
std::vector<std::string> shortening_rivals(const std::string& name) {
  return {name, "refs/" + name, "refs/tags/" + name, "refs/heads/" + name, "refs/remotes/" + name + "/HEAD"};
}

std::optional<RefFacts> read_facts(const fs::path& top, const GitRunOptions& options,
                                   const std::vector<std::string>& names) {
  if (!environment_text(options)) return std::nullopt;
  const fs::path dot_git = top / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  fs::path git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    auto text = kelvo_base::read_file_if_exists(dot_git);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    git_dir = relative_to(top, std::string_view(*text).substr(8));
  } else {
    return std::nullopt;
  }
  // A linked work tree splits its refs between two folders, and a reftable
  // keeps none as files: git answers for those.
  if (ref_entry(git_dir / "commondir") != RefEntry::Absent) return std::nullopt;
  if (::lstat((git_dir / "reftable").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;

  // Loose refs are looked at before packed-refs is read, as git does: a
  // ref packed meanwhile is in packed-refs before its loose file goes.
  RefFacts facts;
  std::optional<std::string> head_in_packed;
  if (ref_entry(git_dir / "HEAD") == RefEntry::File) {
    auto text = kelvo_base::read_file_if_exists(git_dir / "HEAD");
    std::string_view head = text ? std::string_view(*text) : std::string_view();
    if (head.ends_with('\n')) {
      head.remove_suffix(1);
      if (head.starts_with("ref: refs/heads/") && is_plain_refname(head.substr(5))) {
        const std::string target(head.substr(5));
        const RefEntry entry = ref_entry(git_dir / target);
        if (entry == RefEntry::File) {
          facts.head = loose_value(git_dir / target);
        } else if (entry == RefEntry::Absent) {
          head_in_packed = target;
        }
      } else if (is_object_name(head)) {
        facts.head = std::string(head);
      }
    }
  }
  // Where git's name lookup tries a short name, in its order.
  const auto places = [](const std::string& name) {
    return std::vector<std::string>{name,
                                    "refs/" + name,
                                    "refs/tags/" + name,
                                    "refs/heads/" + name,
                                    "refs/remotes/" + name,
                                    "refs/remotes/" + name + "/HEAD"};
  };
  std::vector<bool> loose_absent(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_only_a_ref_name(names[i])) continue;
    const auto tried = places(names[i]);
    loose_absent[i] = std::all_of(tried.begin(), tried.end(),
                                  [&](const std::string& place) { return ref_entry(git_dir / place) == RefEntry::Absent; });
  }
  const fs::path origin_head = git_dir / "refs/remotes/origin/HEAD";
  const RefEntry origin_head_entry = ref_entry(origin_head);
  // Its short name is taken only when no ref of a name git would try before
  // (or, asked strictly, after) the remote's own takes it.
  std::optional<std::string> origin_short;
  std::vector<std::string> taking;
  if (origin_head_entry == RefEntry::File) {
    auto text = kelvo_base::read_file_if_exists(origin_head);
    std::string_view target = text ? std::string_view(*text) : std::string_view();
    constexpr std::string_view kRemote = "ref: refs/remotes/origin/";
    if (target.starts_with(kRemote) && target.ends_with('\n')) {
      target.remove_prefix(kRemote.size() - std::string_view("origin/").size());
      target.remove_suffix(1);
      const std::string name(target);
      if (is_plain_refname(name) && !name.ends_with("/HEAD")) {
        taking = shortening_rivals(name);
        if (std::all_of(taking.begin(), taking.end(),
                        [&](const std::string& place) { return ref_entry(git_dir / place) == RefEntry::Absent; })) {
          origin_short = name;
        }
      }
    }
  }

  facts.resolves_nowhere.assign(names.size(), false);
  facts.names_head.assign(names.size(), false);
  const auto packed = read_packed_refs(git_dir / "packed-refs");
  if (!packed) return facts;
  if (head_in_packed) {
    if (auto found = packed->find(*head_in_packed); found != packed->end()) facts.head = found->second;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!loose_absent[i]) continue;
    const auto tried = places(names[i]);
    facts.resolves_nowhere[i] =
        std::none_of(tried.begin(), tried.end(), [&](const std::string& place) { return packed->count(place) != 0; });
  }
  // The object the first place git's lookup finds holds, each place loose
  // before packed, as git reads a ref; none for anything but a plain value.
  const auto first_found = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& place : places(name)) {
      const RefEntry entry = ref_entry(git_dir / place);
      if (entry == RefEntry::File) return loose_value(git_dir / place);
      if (entry == RefEntry::Other) return std::nullopt;
      if (auto found = packed->find(place); found != packed->end()) return found->second;
    }
    return std::nullopt;
  };
  if (facts.head) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (is_only_a_ref_name(names[i]) && !facts.resolves_nowhere[i]) {
        facts.names_head[i] = first_found(names[i]) == facts.head;
      }
    }
  }
  facts.origin_head_absent =
      origin_head_entry == RefEntry::Absent && packed->count("refs/remotes/origin/HEAD") == 0;
  if (origin_short && std::none_of(taking.begin(), taking.end(),
                                   [&](const std::string& place) { return packed->count(place) != 0; })) {
    facts.origin_head = std::move(origin_short);
  }
  return facts;
}

}  // namespace

std::optional<RefFacts> read_ref_facts(const fs::path& top, const GitRunOptions& options,
                                       const std::vector<std::string>& names) {
  try {
    return read_facts(top, options, names);
  } catch (const std::exception&) {
    return std::nullopt;  // a file that does not read leaves every answer to git
  }
}

namespace {

// Reads characters as git's configuration reader does: "\r\n" is one line
// feed, and the end of the text reads as a last line feed.
class ConfigCursor {
 public:
  explicit ConfigCursor(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  char next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
    return c;
  }
  bool eof() const { return eof_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

bool is_config_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }

// A value after "=", up to the end of its line.
std::optional<std::string> config_value(ConfigCursor& in) {
  std::string value;
  bool quote = false;
  bool comment = false;
  std::size_t space = 0;
  for (;;) {
    char c = in.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (is_config_space(c) && !quote) {
      if (!value.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = in.next();
      if (in.eof()) return std::nullopt;
      switch (c) {
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      value += c;
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += c;
  }
}

}  // namespace

std::optional<std::vector<ConfigEntry>> parse_git_config(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<ConfigEntry> entries;
  ConfigCursor in(text);
  std::string section;
  for (;;) {
    char c = in.next();
    if (in.eof()) return entries;
    if (is_config_space(c)) continue;
    if (c == '#' || c == ';') {
      while (c != '\n') c = in.next();
      continue;
    }
    if (c == '[') {
      section.clear();
      for (;;) {
        c = in.next();
        if (in.eof()) return std::nullopt;
        if (c == ']') break;
        if (is_config_space(c)) {
          // [section "subsection"]: the subsection keeps its case.
          while (is_config_space(c)) {
            if (c == '\n') return std::nullopt;
            c = in.next();
          }
          if (c != '"') return std::nullopt;
          section += '.';
          for (;;) {
            c = in.next();
            if (c == '\n') return std::nullopt;
            if (c == '"') break;
            if (c == '\\') {
              c = in.next();
              if (c == '\n') return std::nullopt;
            }
            section += c;
          }
          if (in.next() != ']') return std::nullopt;
          break;
        }
        if (!is_key_char(c) && c != '.') return std::nullopt;
        section += kelvo_base::ascii_lower(c);
      }
      if (section.empty() || section.front() == '.') return std::nullopt;
      continue;
    }
    if (!is_alpha(c) || section.empty()) return std::nullopt;
    ConfigEntry entry;
    entry.key = section + '.';
    entry.key += kelvo_base::ascii_lower(c);
    for (c = in.next(); !in.eof() && is_key_char(c); c = in.next()) entry.key += kelvo_base::ascii_lower(c);
    while (c == ' ' || c == '\t') c = in.next();
    if (c != '\n') {
      if (c != '=') return std::nullopt;
      auto value = config_value(in);
      if (!value) return std::nullopt;
      entry.value = std::move(*value);
    }
    entries.push_back(std::move(entry));
    if (in.eof()) return entries;
  }
}

namespace {

// The settings of every configuration file git may read for this git
// folder; none when one does not read plainly, includes another file (whose
// name may depend on where git runs), or git takes settings from its
// environment as well.
std::optional<std::vector<ConfigEntry>> read_config(const GitRunOptions& options, const fs::path& git_dir,
                                                    const fs::path& common) {
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    if (run_variable(options, name)) return std::nullopt;
  }
  std::vector<ConfigEntry> all;
  for (const fs::path& file : config_files(options, git_dir, common)) {
    auto text = kelvo_base::read_file_if_exists(file);
    if (!text) continue;
    auto entries = parse_git_config(*text);
    if (!entries) return std::nullopt;
    for (auto& entry : *entries) {
      if (entry.key.starts_with("include.") || entry.key.starts_with("includeif.")) return std::nullopt;
      all.push_back(std::move(entry));
    }
  }
  return all;
}

struct GitFolders {
  fs::path git_dir;
  fs::path common;
  bool gitfile = false;  // ".git" is a file naming the git folder
};

// The git folder `folder`'s own ".git" names: a folder, or a "gitdir: "
// file; a "commondir" there names the shared folder.
std::optional<GitFolders> git_folders(const fs::path& folder) {
  const fs::path dot_git = folder / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  GitFolders found;
  if (S_ISDIR(st.st_mode)) {
    found.git_dir = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    auto text = kelvo_base::read_file_if_exists(dot_git);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    found.git_dir = relative_to(folder, std::string_view(*text).substr(8));
    found.gitfile = true;
  } else {
    return std::nullopt;
  }
  found.common = found.git_dir;
  if (auto named = kelvo_base::read_file_if_exists(found.git_dir / "commondir")) {
    found.common = relative_to(found.git_dir, *named);
  }
  return found;
}

// GIT_ variables that have no say in where the work tree is.
bool leaves_discovery_alone(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"GIT_TERMINAL_PROMPT", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
                                                   "GIT_CONFIG_NOSYSTEM", "GIT_OPTIONAL_LOCKS", "GIT_AUTHOR_",
                                                   "GIT_COMMITTER_", "GIT_TRACE", "GIT_EDITOR", "GIT_PAGER",
                                                   "GIT_ASKPASS", "GIT_SSH", "GIT_FLUSH", "GIT_SSL_",
                                                   "GIT_HTTP_", "GIT_CURL_", "GIT_PROXY_"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool owned_by_us(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// What git's discovery takes for a git folder: a HEAD that names a ref or
// holds an object name, and objects and refs folders it may enter.
bool looks_like_git_folder(const GitFolders& folders) {
  struct stat st {};
  const fs::path head = folders.git_dir / "HEAD";
  if (::lstat(head.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = kelvo_base::read_file_if_exists(head);
  if (!text) return false;
  const bool names_ref = text->starts_with("ref: refs/");
  const bool detached = text->size() > 40 && is_object_name(std::string_view(*text).substr(0, 40));
  if (!names_ref && !detached) return false;
  return ::access((folders.common / "objects").c_str(), X_OK) == 0 &&
         ::access((folders.common / "refs").c_str(), X_OK) == 0;
}

// The program named git that would be started: the first on PATH.
std::optional<fs::path> git_program(const GitRunOptions& options) {
  const auto path = run_variable(options, "PATH");
  if (!path) return std::nullopt;
  for (auto folder : kelvo_base::split(*path, ":")) {
    if (folder.empty()) continue;
    fs::path program = fs::path(std::string(folder)) / "git";
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0) {
      return program;
    }
  }
  return std::nullopt;
}

// Whether a program named git is there to be started: without one, no
// folder is a work tree, however its files read.
bool git_on_path(const GitRunOptions& options) { return git_program(options).has_value(); }

std::optional<fs::path> plain_top(const fs::path& folder, const GitRunOptions& options) {
  auto env = environment_text(options);
  if (!env || !git_on_path(options)) return std::nullopt;
  for (auto line : kelvo_base::split_lines(*env)) {
    if (!line.empty() && !leaves_discovery_alone(line.substr(0, line.find('=')))) return std::nullopt;
  }
  // Run as root under sudo, git checks ownership against the invoking user.
  if (::geteuid() == 0 && run_variable(options, "SUDO_UID")) return std::nullopt;
  // git names the top as the system names its working folder: links resolved.
  std::error_code ec;
  const fs::path top = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(top, ec)) return std::nullopt;
  auto folders = git_folders(top);
  if (!folders || !looks_like_git_folder(*folders)) return std::nullopt;
  // Owned by someone else, safe.directory decides: git's call.
  if (!owned_by_us(top) || !owned_by_us(top / ".git") || !owned_by_us(folders->git_dir)) return std::nullopt;
  auto config = read_config(options, folders->git_dir, folders->common);
  if (!config) return std::nullopt;
  for (const auto& [key, value] : *config) {
    // A work tree elsewhere, a bare repository, a format or extension git may refuse.
    if (key == "core.worktree" || key.starts_with("extensions.")) return std::nullopt;
    if (key == "core.bare") {
      const std::string said = kelvo_base::to_ascii_lower(value.value_or("true"));
      if (said != "false" && said != "no" && said != "off" && said != "0" && !said.empty()) return std::nullopt;
    }
    if (key == "core.repositoryformatversion" && value != "0" && value != "1") return std::nullopt;
  }
  return top;
}

}  // namespace

std::optional<fs::path> read_plain_top(const fs::path& folder, const GitRunOptions& options) {
  try {
    return plain_top(folder, options);
  } catch (const std::exception&) {
    return std::nullopt;  // a file that does not read leaves the answer to git
  }
}

namespace {

// One answer per folder, kept under the signature of the files it was read
// from: found only while the signature is the same.
template <typename Answer>
class SignedAnswers {
 public:
  std::optional<Answer> get(const std::string& folder, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(folder);
    if (it == known_.end() || it->second.first != key) return std::nullopt;
    return it->second.second;
  }
  void set(const std::string& folder, std::string key, Answer answer) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= 256 && known_.count(folder) == 0) known_.clear();
    known_.insert_or_assign(folder, std::make_pair(std::move(key), std::move(answer)));
  }
  void forget() {
    std::lock_guard lock(mutex_);
    known_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, Answer>> known_;
};

// The plain top last read per folder, under the signature it was read with
// (and whether git's ownership check is the invoking user's): every change
// check asks, and the configuration it parses is signed.
using PlainTops = SignedAnswers<fs::path>;

PlainTops& plain_tops() {
  static PlainTops tops;
  return tops;
}

}  // namespace

std::optional<fs::path> read_plain_top(const fs::path& folder, const GitRunOptions& options,
                                       const std::optional<RepoStateSignature>& signature) {
  if (!signature || !signature->refs) return read_plain_top(folder, options);
  std::string key = signature->top;
  key += '\0';
  key += *signature->refs;
  // A literal's own NUL would end it: the separator is appended by length.
  key.append(::geteuid() == 0 && run_variable(options, "SUDO_UID") ? std::string_view("\0sudo", 5)
                                                                     : std::string_view("\0", 1));
  // Whether git is there to be started is not signed: looked at each time.
  if (auto kept = plain_tops().get(folder.native(), key)) {
    if (git_on_path(options)) return kept;
  }
  auto top = read_plain_top(folder, options);
  if (top) plain_tops().set(folder.native(), std::move(key), *top);
  return top;
}

namespace {

std::optional<UpstreamFact> upstream_of(const fs::path& top, const GitRunOptions& options) {
  if (!environment_text(options)) return std::nullopt;
  auto folders = git_folders(top);
  // A linked work tree splits its refs, a reftable keeps none as files.
  if (!folders || folders->common != folders->git_dir || !looks_like_git_folder(*folders)) return std::nullopt;
  struct stat st {};
  if (::lstat((folders->git_dir / "reftable").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  const fs::path& git_dir = folders->git_dir;
  if (ref_entry(git_dir / "HEAD") != RefEntry::File) return std::nullopt;
  auto head = kelvo_base::read_file_if_exists(git_dir / "HEAD");
  constexpr std::string_view kBranch = "ref: refs/heads/";
  if (!head || !head->starts_with(kBranch) || !head->ends_with('\n')) return std::nullopt;
  const std::string branch = head->substr(kBranch.size(), head->size() - kBranch.size() - 1);
  if (!is_plain_refname("heads/" + branch)) return std::nullopt;
  auto config = read_config(options, folders->git_dir, folders->common);
  if (!config) return std::nullopt;
  std::vector<std::string> merges;
  std::optional<std::string> remote;
  for (const auto& [key, value] : *config) {
    const bool is_merge = key == "branch." + branch + ".merge";
    if (!is_merge && key != "branch." + branch + ".remote") continue;
    if (!value) return std::nullopt;  // git refuses a name without a value here
    if (is_merge) {
      merges.push_back(*value);
    } else {
      remote = *value;  // the last one counts
    }
  }
  // No merge for this branch: "no upstream configured".
  if (merges.empty()) return UpstreamFact{};
  constexpr std::string_view kHeads = "refs/heads/";
  const std::string& merge = merges.front();
  if (!remote || !merge.starts_with(kHeads) || !is_plain_refname(merge)) return std::nullopt;
  const std::string branch_merged = merge.substr(kHeads.size());
  // The ref the upstream is, its short name, and the refs that would keep
  // git from shortening it so.
  std::string tracking;
  std::string name;
  std::vector<std::string> rivals;
  if (*remote == ".") {
    // A local branch: the merge ref itself.
    tracking = merge;
    name = branch_merged;
    rivals = {name, "refs/" + name, "refs/tags/" + name, "refs/remotes/" + name, "refs/remotes/" + name + "/HEAD"};
  } else {
    // Only a named remote with the usual fetch mapping is read; a legacy
    // remotes file or any other mapping is git's.
    if (!is_plain_refname(*remote) || remote->find('/') != std::string::npos) return std::nullopt;
    for (const char* legacy : {"remotes", "branches"}) {
      if (ref_entry(git_dir / legacy / *remote) != RefEntry::Absent) return std::nullopt;
    }
    std::vector<std::string> fetches;
    for (const auto& [key, value] : *config) {
      if (key == "remote." + *remote + ".fetch") fetches.push_back(value.value_or(""));
    }
    const std::string mapping = "refs/heads/*:refs/remotes/" + *remote + "/*";
    if (fetches.size() != 1 || (fetches[0] != mapping && fetches[0] != "+" + mapping)) return std::nullopt;
    name = *remote + "/" + branch_merged;
    tracking = "refs/remotes/" + name;
    rivals = shortening_rivals(name);
  }
  if (name.ends_with("/HEAD") || name == "HEAD") return std::nullopt;
  // Loose refs before packed-refs, as git reads them.
  const RefEntry entry = ref_entry(git_dir / tracking);
  if (entry == RefEntry::Other) return std::nullopt;
  std::optional<std::string> value;
  if (entry == RefEntry::File) {
    value = loose_value(git_dir / tracking);
    if (!value) return std::nullopt;
  }
  if (!std::all_of(rivals.begin(), rivals.end(),
                   [&](const std::string& place) { return ref_entry(git_dir / place) == RefEntry::Absent; })) {
    return std::nullopt;
  }
  const auto packed = read_packed_refs(git_dir / "packed-refs");
  if (!packed) return std::nullopt;
  if (!value) {
    auto found = packed->find(tracking);
    if (found == packed->end()) {
      // A remote branch not fetched yet: git names no upstream. A missing
      // local branch git looks up further: its answer.
      if (*remote == ".") return std::nullopt;
      return UpstreamFact{};
    }
    value = found->second;
  }
  if (std::any_of(rivals.begin(), rivals.end(), [&](const std::string& place) { return packed->count(place) != 0; })) {
    return std::nullopt;
  }
  return UpstreamFact{name, *value};
}

}  // namespace

std::optional<UpstreamFact> read_upstream(const fs::path& top, const GitRunOptions& options) {
  try {
    if (upstream_certainly_absent(top, options)) return UpstreamFact{};
    return upstream_of(top, options);
  } catch (const std::exception&) {
    // Not read plainly: git is asked instead.
    return std::nullopt;
  }
}

bool untracked_listed_apart(const fs::path& top, const GitRunOptions& options) {
  try {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"}) {
      if (run_variable(options, name)) return false;
    }
    auto folders = git_folders(top);
    if (!folders) return false;
    auto config = read_config(options, folders->git_dir, folders->common);
    if (!config) return false;
    for (const auto& entry : *config) {
      if (entry.key == "core.untrackedcache" || entry.key == "feature.manyfiles" || entry.key == "index.sparse" ||
          entry.key == "core.sparsecheckout" || entry.key == "core.splitindex") {
        return false;
      }
    }
    // The cache is an index extension named by these four bytes; a path
    // that holds them only keeps the status's own listing.
    auto index = kelvo_base::read_file_if_exists(folders->git_dir / "index");
    return !index || index->find("UNTR") == std::string::npos;
  } catch (const std::exception&) {
    return false;  // the status lists them, as it always may
  }
}

bool upstream_certainly_absent(const fs::path& top, const GitRunOptions& options) {
  try {
    if (!environment_text(options)) return false;
    auto folders = git_folders(top);
    if (!folders || !looks_like_git_folder(*folders)) return false;
    auto config = read_config(options, folders->git_dir, folders->common);
    if (!config) return false;
    // An upstream is a branch's "merge" setting; with none anywhere, no branch has one.
    return std::none_of(config->begin(), config->end(), [](const ConfigEntry& entry) {
      return entry.key.starts_with("branch.") && entry.key.ends_with(".merge");
    });
  } catch (const std::exception&) {
    // Not read plainly: not certain, so git is asked.
    return false;
  }
}

namespace {

// More entries than this in a work tree (build output included): walking it
// for every listing would cost about what git's own listing does.
constexpr std::size_t kMostTreeEntries = 8192;
// A tree found too large is not walked again for this many listings.
constexpr int kLargeTreeRest = 32;

std::atomic<long long> settled_clock_for_testing{0};

std::string signature_hash(std::string_view signature);

long long nanos_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

long long settled_clock_now() {
  if (long long fake = settled_clock_for_testing.load(); fake != 0) return fake;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends entries to a snapshot's text, noting the newest time seen: both
// times count, as a write that restores the modification time still moves
// the change time.
class TreeText {
 public:
  explicit TreeText(std::string& out) : out_(out) {}
  void add(std::string_view name, const struct stat& st) {
    out_ += name;
    out_ += '\0';  // the one byte no name holds
    for (auto number : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                        static_cast<long long>(st.st_mode), static_cast<long long>(st.st_uid),
                        static_cast<long long>(st.st_size), nanos_of(st.st_mtim), nanos_of(st.st_ctim)}) {
      out_ += std::to_string(number);
      out_ += ' ';
    }
    out_ += '\n';
    newest_ = std::max({newest_, nanos_of(st.st_mtim), nanos_of(st.st_ctim)});
    ++entries_;
  }
  // A file outside the work tree that git reads when it is there; false
  // when it is there but cannot be looked at.
  bool file(const fs::path& path, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
      add(path.native(), st);
      return true;
    }
    out_ += path.native();
    out_ += std::string_view("\0-\n", 3);
    return errno == ENOENT || errno == ENOTDIR;
  }
  long long newest() const { return newest_; }
  std::size_t entries() const { return entries_; }
  // What another text over the same output stated.
  void include(const TreeText& other) {
    newest_ = std::max(newest_, other.newest_);
    entries_ += other.entries_;
  }

 private:
  std::string& out_;
  long long newest_ = 0;
  std::size_t entries_ = 0;
};

enum class Walk { Read, Unread, TooLarge };

// The names in one folder, sorted, each with whether it was a folder when read.
using FolderNames = std::vector<std::pair<std::string, bool>>;

// The names of every folder below `top` but its own .git, by the folder's
// path from the top, read before anything is stated: a tree too large to
// snapshot is told by its folders' reads alone, however many entries it
// holds beyond the limit. Unread as walk_tree().
Walk read_folders(const fs::path& top, std::unordered_map<std::string, FolderNames>& folders) {
  std::vector<std::string> pending{std::string()};
  std::size_t entries = 0;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    const fs::path at = folder.empty() ? top : top / folder;
    DIR* dir = ::opendir(at.c_str());
    if (dir == nullptr) return Walk::Unread;
    FolderNames names;
    Walk walk = Walk::Read;
    while (const dirent* item = ::readdir(dir)) {
      std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (folder.empty()) continue;
        walk = Walk::Unread;
        break;
      }
      // Counted as read: one huge folder is not read whole first.
      if (entries + names.size() >= kMostTreeEntries) {
        walk = Walk::TooLarge;
        break;
      }
      bool is_folder = item->d_type == DT_DIR;
      if (item->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          walk = Walk::Unread;
          break;
        }
        is_folder = S_ISDIR(st.st_mode);
      }
      names.emplace_back(name, is_folder);
    }
    ::closedir(dir);
    if (walk != Walk::Read) return walk;
    entries += names.size();
    for (const auto& [name, is_folder] : names) {
      if (is_folder) pending.push_back(folder.empty() ? name : folder + '/' + name);
    }
    std::sort(names.begin(), names.end());
    folders.emplace(std::move(folder), std::move(names));
  }
  return Walk::Read;
}

// Every entry below `top` but its own .git, in a fixed order; unread when a
// folder or an entry does not read, or a nested repository or an
// initialized submodule is found (its commits are in files of its own), or
// an entry changed between its folder's read and its stat.
Walk walk_tree(const fs::path& top, TreeText& text) {
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Walk::Unread;
  std::unordered_map<std::string, FolderNames> folders;
  if (const Walk read = read_folders(top, folders); read != Walk::Read) return read;
  text.add("", st);
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const auto names = folders.find(folder);
    if (names == folders.end()) return Walk::Unread;
    const fs::path at = folder.empty() ? top : top / folder;
    const kelvo_base::UniqueFd dir(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Walk::Unread;
    for (const auto& [name, is_folder] : names->second) {
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) != is_folder) {
        return Walk::Unread;
      }
      std::string path = folder.empty() ? name : folder + '/' + name;
      text.add(path, st);
      if (is_folder) pending.push_back(std::move(path));
    }
  }
  return Walk::Read;
}

class LargeTrees {
 public:
  bool resting(const std::string& top) {
    std::lock_guard lock(mutex_);
    auto it = rest_.find(top);
    if (it == rest_.end()) return false;
    if (--it->second <= 0) rest_.erase(it);
    return true;
  }
  void found(const std::string& top) {
    std::lock_guard lock(mutex_);
    if (rest_.size() >= 256) rest_.clear();
    rest_[top] = kLargeTreeRest;
  }
  // Whether the tree was found too large lately, without counting a rest.
  bool known(const std::string& top) {
    std::lock_guard lock(mutex_);
    return rest_.count(top) != 0;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    rest_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> rest_;
};

LargeTrees& large_trees() {
  static LargeTrees trees;
  return trees;
}

// At most this many entries stated (the tree and what it signs around it):
// the snapshot takes less time than handing it to another thread and back.
constexpr std::size_t kMostSmallTreeEntries = 256;

// The trees whose last snapshot was small, so the next is taken in place.
// Only a guess at the next one's size: a tree that grew costs one walk on
// the caller's thread, bounded as every walk is.
class SmallTrees {
 public:
  bool small(const std::string& top) {
    std::lock_guard lock(mutex_);
    return small_.count(top) != 0;
  }
  void walked(const std::string& top, bool small) {
    std::lock_guard lock(mutex_);
    if (!small) {
      small_.erase(top);
      return;
    }
    if (small_.size() >= 256) small_.clear();
    small_.insert(top);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    small_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<std::string> small_;
};

SmallTrees& small_trees() {
  static SmallTrees trees;
  return trees;
}

// A tree too large to be small but small enough to walk is walked this
// many times in a process before it is watched.
constexpr int kWalksBeforeWatching = 3;

// How many times each tree too large to be small was walked unwatched.
class WalkedTrees {
 public:
  int count(const std::string& top) {
    std::lock_guard lock(mutex_);
    auto it = walks_.find(top);
    return it == walks_.end() ? 0 : it->second;
  }
  void walked(const std::string& top) {
    std::lock_guard lock(mutex_);
    if (walks_.size() >= 256 && walks_.count(top) == 0) walks_.clear();
    ++walks_[top];
  }
  void forget() {
    std::lock_guard lock(mutex_);
    walks_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> walks_;
};

WalkedTrees& walked_trees() {
  static WalkedTrees trees;
  return trees;
}

// Whether git's listing of the work tree at `top` can be told from its
// files at all: a plain repository whose configuration runs no program of
// its own and names no file elsewhere.
bool tree_signable(const fs::path& top, const GitRunOptions& options, GitFolders& folders) {
  auto found = git_folders(top);
  if (!found || found->gitfile || found->common != found->git_dir) return false;
  auto config = read_config(options, found->git_dir, found->common);
  if (!config) return false;
  for (const auto& [key, value] : *config) {
    // Programs whose answers are theirs (filters, a file-system monitor),
    // files named elsewhere, and a work tree or a format read otherwise.
    if (key.starts_with("filter.") || key.starts_with("extensions.") ||
        key == "core.fsmonitor" || key == "core.excludesfile" || key == "core.attributesfile" ||
        key == "core.worktree" || key == "diff.external") {
      return false;
    }
  }
  folders = std::move(*found);
  return true;
}

// tree_signable's answers, each under the signature of the tree it was read
// with: that signature holds every file it reads (the .git entry, the
// commondir, each configuration file) and git's environment, so while it is
// the same, so is the answer. Every snapshot asks, before and after each
// command.
SignedAnswers<std::optional<GitFolders>>& signable_trees() {
  static SignedAnswers<std::optional<GitFolders>> trees;
  return trees;
}

// tree_signable() for the tree `sig` was just read for.
bool tree_signable(const fs::path& top, const GitRunOptions& options, const RepoStateSignature& sig,
                   GitFolders& folders) {
  if (auto known = signable_trees().get(top.native(), sig.top)) {
    if (!*known) return false;
    folders = std::move(**known);
    return true;
  }
  GitFolders found;
  const bool signable = tree_signable(top, options, found);
  signable_trees().set(top.native(), sig.top, signable ? std::optional<GitFolders>(found) : std::nullopt);
  if (signable) folders = std::move(found);
  return signable;
}

// Signs what every listing of the tree reads beside its entries: the git
// program and its environment, the index, and the exclude and attribute
// files outside the tree; false when one of them cannot be looked at.
// `outside_newest`: the newest time of those outside the git folder (which
// a watch of the tree does not cover).
bool sign_tree_surroundings(const GitFolders& folders, const GitRunOptions& options, TreeText& text,
                            std::string& key, long long& outside_newest) {
  auto program = git_program(options);
  if (!program) return false;
  key += "euid " + std::to_string(::geteuid()) + "\nPATH=" + run_variable(options, "PATH").value_or("") + '\n';
  TreeText outside(key);
  if (!outside.file(*program, true)) return false;
  for (const char* name : {"index", "info/exclude", "info/attributes", "info/sparse-checkout"}) {
    if (!text.file(folders.git_dir / name)) return false;
  }
  const std::string xdg = run_variable(options, "XDG_CONFIG_HOME").value_or("");
  const std::string home = run_variable(options, "HOME").value_or("");
  if (!xdg.empty() || !home.empty()) {
    const fs::path user = !xdg.empty() ? fs::path(xdg) / "git" : fs::path(home) / ".config" / "git";
    if (!outside.file(user / "ignore") || !outside.file(user / "attributes")) return false;
  }
  outside_newest = outside.newest();
  text.include(outside);
  return true;
}

// A snapshot is the hash of a walk of every entry, or the hash of what a
// watch of the tree says ("w" and the hash), or both, blank-separated (the
// watch's first), as a check that set the watch up also walked the tree.
// A walk's hash alone is what the state file keeps: another process's
// watch is none of this one's.
struct SnapshotParts {
  std::string_view watched;
  std::string_view walked;
};

SnapshotParts parts_of(std::string_view snapshot) {
  if (!snapshot.starts_with('w')) return {{}, snapshot};
  const std::size_t blank = snapshot.find(' ');
  if (blank == std::string_view::npos) return {snapshot, {}};
  return {snapshot.substr(0, blank), snapshot.substr(blank + 1)};
}

// Whether two snapshots show the same tree: by their walks when both
// walked it (every entry's times, as before any watch), else by the watch.
bool same_snapshot(std::string_view a, std::string_view b) {
  const SnapshotParts x = parts_of(a);
  const SnapshotParts y = parts_of(b);
  if (!x.walked.empty() && !y.walked.empty()) return x.walked == y.walked;
  return !x.watched.empty() && x.watched == y.watched;
}

std::optional<std::string> snapshot_of(const fs::path& top, const GitRunOptions& options,
                                       const std::optional<RepoStateSignature>& sig) {
  const long long started = settled_clock_now();
  if (!sig || !sig->refs) return std::nullopt;
  GitFolders folders;
  if (!tree_signable(top, options, *sig, folders)) return std::nullopt;

  std::string key = "tree 1\n" + sig->top + *sig->refs;
  TreeText text(key);
  long long outside_newest = 0;
  if (!sign_tree_surroundings(folders, options, text, key, outside_newest)) return std::nullopt;
  const long long settled_before = started - std::chrono::duration_cast<std::chrono::nanoseconds>(kSettled).count();
  // A tree past the few entries a walk states quickly is watched: a check
  // then costs the events since the last, however large the tree. One a
  // walk states in milliseconds is walked for its first checks (a process
  // whose turn makes one shell call, checked three times with the planner's
  // status, needs no watch, whose set-up and teardown cost about as much as
  // its walks) and watched from its fourth on.
  const auto look = [&](std::string_view signed_so_far) -> std::pair<std::optional<std::string>, TreeWatchLook> {
    TreeWatchLook seen = look_at_tree(top, folders.git_dir, kMostSmallTreeEntries);
    if (!seen.token || outside_newest >= settled_before) return {std::nullopt, seen};
    return {'w' + signature_hash(std::string(signed_so_far) + "\nwatched " + *seen.token), seen};
  };
  std::optional<std::string> watched;
  bool found_small = false;
  if (!small_trees().small(top.native()) &&
      (tree_watch_kept(top) || large_trees().known(top.native()) || walked_trees().count(top.native()) >= kWalksBeforeWatching)) {
    auto [token, seen] = look(key);
    watched = std::move(token);
    found_small = !seen.token && seen.entries;
    // Walked besides only as the watch is set up, for what the state file
    // keeps from another process; a tree too large to walk is watched alone.
    // The watch's word comes before the walk's, so that a listing kept under
    // the walk holds for the watch as well.
    if (watched && !(seen.entries && *seen.entries < kMostTreeEntries)) return watched;
  }
  if (!watched && large_trees().resting(top.native())) return std::nullopt;
  const std::string surroundings = key;
  const Walk walked = walk_tree(top, text);
  // Only the size is remembered: anything else may clear by the next call.
  if (walked == Walk::TooLarge) {
    large_trees().found(top.native());
    // Nothing walked counts: the watch alone tells, from now on.
    if (!watched) watched = look(surroundings).first;
    return watched;
  }
  const bool small = walked == Walk::Read && (found_small || text.entries() <= kMostSmallTreeEntries);
  small_trees().walked(top.native(), small);
  if (walked == Walk::Read && !small && !watched) walked_trees().walked(top.native());
  if (walked != Walk::Read || text.newest() >= settled_before) return watched;
  if (watched) return *watched + ' ' + signature_hash(key);
  return signature_hash(key);
}

}  // namespace

void prepare_work_tree_snapshot(const fs::path& top, const GitRunOptions& options,
                                const std::optional<RepoStateSignature>& signature) {
  try {
    if (small_trees().small(top.native()) || tree_watch_kept(top)) return;
    if (!signature || !signature->refs) return;
    GitFolders folders;
    if (!tree_signable(top, options, *signature, folders)) return;
    if (!large_trees().known(top.native())) {
      // As the first snapshot finds it: read to the walk's limit at most.
      std::unordered_map<std::string, FolderNames> read;
      if (read_folders(top, read) != Walk::TooLarge) return;
      large_trees().found(top.native());
    }
    (void)look_at_tree(top, folders.git_dir, kMostSmallTreeEntries);
  } catch (const std::exception&) {
    // Unprepared: the first snapshot sets the watch up itself.
  }
}

bool work_tree_snapshot_small(const fs::path& top) { return small_trees().small(top.native()) || tree_watched(top); }

std::optional<std::string> work_tree_snapshot(const fs::path& top, const GitRunOptions& options) {
  return work_tree_snapshot(top, options, repo_state_signature(top, options));
}

std::optional<std::string> work_tree_snapshot(const fs::path& top, const GitRunOptions& options,
                                              const std::optional<RepoStateSignature>& signature) {
  try {
    return snapshot_of(top, options, signature);
  } catch (const std::exception&) {
    return std::nullopt;  // git lists the changes, and reports its own errors
  }
}

namespace {

// More than this many entries or folders in a work tree (ignored ones
// included): its folders are not worth reading for the untracked listing,
// and git lists each time. A tree found so is not read again for a while.
constexpr std::size_t kMostListingEntries = std::size_t{1} << 18;
constexpr std::size_t kMostListingFolders = std::size_t{1} << 15;

// Trees too large to read for the untracked listing, resting as the
// snapshot's large trees do.
LargeTrees& listing_too_large() {
  static LargeTrees trees;
  return trees;
}

// Every folder below `top` (itself first, as ""), each with whether it holds
// a .gitignore, in the order read; none when a folder does not read, holds a
// repository of its own, or the tree is too large.
std::optional<std::vector<UntrackedFolder>> read_listing_folders(const fs::path& top) {
  std::vector<UntrackedFolder> folders;
  folders.push_back(UntrackedFolder{std::string(), false});
  std::size_t entries = 0;
  for (std::size_t next = 0; next < folders.size(); ++next) {
    const std::string folder = folders[next].path;
    const fs::path at = folder.empty() ? top : top / folder;
    DIR* dir = ::opendir(at.c_str());
    if (dir == nullptr) return std::nullopt;
    bool read = true;
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (folder.empty()) continue;
        read = false;
        break;
      }
      if (++entries > kMostListingEntries) {
        listing_too_large().found(top.native());
        read = false;
        break;
      }
      if (name == ".gitignore") folders[next].has_gitignore = true;
      bool is_folder = item->d_type == DT_DIR;
      if (item->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          read = false;
          break;
        }
        is_folder = S_ISDIR(st.st_mode);
      }
      if (!is_folder) continue;
      if (folders.size() >= kMostListingFolders) {
        listing_too_large().found(top.native());
        read = false;
        break;
      }
      folders.push_back(UntrackedFolder{folder.empty() ? std::string(name) : folder + '/' + std::string(name), false});
    }
    ::closedir(dir);
    if (!read) return std::nullopt;
  }
  return folders;
}

// The signature of what git's untracked listing of `top` reads: the tree's
// surroundings (as a snapshot signs them), each of `folders` and each
// .gitignore they hold. A folder's times move whenever a name in it comes,
// goes or is renamed, so while every folder signs the same, the names below
// them, and the rules that pick among them, are what they were. None when
// something does not state as listed or changed too recently to tell the
// next change (`unsettled` then says which).
struct FolderSigning {
  std::optional<std::string> signature;
  bool unsettled = false;
};
// `started`: a time before anything it signs was read for the listing.
FolderSigning sign_listing_folders(const fs::path& top, const GitRunOptions& options,
                                   const std::vector<UntrackedFolder>& folders, long long started) {
  auto sig = repo_state_signature(top, options);
  if (!sig) return {};
  GitFolders git;
  if (!tree_signable(top, options, *sig, git)) return {};
  std::string key = "untracked 1\n" + sig->top;
  TreeText text(key);
  long long outside_newest = 0;
  if (!sign_tree_surroundings(git, options, text, key, outside_newest)) return {};
  std::string path;
  for (const auto& folder : folders) {
    struct stat st {};
    path.assign(top.native());
    if (!folder.path.empty()) {
      path += '/';
      path += folder.path;
    }
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    text.add(folder.path, st);
    if (!folder.has_gitignore) continue;
    path += "/.gitignore";
    // A link's target could change unseen: only a plain file is signed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    text.add(path, st);
  }
  if (text.newest() >= started - std::chrono::duration_cast<std::chrono::nanoseconds>(kSettled).count()) {
    return FolderSigning{std::nullopt, true};
  }
  return FolderSigning{signature_hash(key), false};
}

constexpr std::string_view kListingMagic{"kelvo untracked listing 1\n"};

// A relative path with no ".." and no empty component.
bool inside_tree(std::string_view path) {
  if (path.empty()) return true;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Where the untracked listing of `top` is kept: beside the state file,
// named by the tree's path, as its line counts are.
std::optional<fs::path> untracked_listing_store(const fs::path& top, const fs::path& state_file) {
  if (state_file.empty()) return std::nullopt;
  return state_file.parent_path() / "git-untracked" / (signature_hash(top.native()) + ".listing");
}

// The stored form: the magic, the tree, the signature, the folders (each a
// flag byte and a NUL-ended path) and an empty path, then git's output.
std::string listing_text(const fs::path& top, const KeptUntrackedListing& kept) {
  std::string text(kListingMagic);
  text += top.native();
  text += '\0';
  text += kept.signature;
  text += '\0';
  for (const auto& folder : *kept.folders) {
    text += folder.has_gitignore ? 'i' : '-';
    text += folder.path;
    text += '\0';
  }
  text += '\0';
  text += *kept.listed;
  return text;
}

std::optional<KeptUntrackedListing> parse_listing(std::string_view text, const fs::path& top) {
  if (!text.starts_with(kListingMagic)) return std::nullopt;
  text.remove_prefix(kListingMagic.size());
  const auto field = [&text]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view got = text.substr(0, end);
    text.remove_prefix(end + 1);
    return got;
  };
  const auto root = field();
  const auto signature = field();
  if (!root || *root != top.native() || !signature || signature->empty()) return std::nullopt;
  auto folders = std::make_shared<std::vector<UntrackedFolder>>();
  while (true) {
    const auto entry = field();
    if (!entry) return std::nullopt;
    if (entry->empty()) break;
    if (entry->front() != 'i' && entry->front() != '-') return std::nullopt;
    const std::string_view path = entry->substr(1);
    // The top first, then folders inside the tree only.
    if (folders->empty() != path.empty() || !inside_tree(path)) return std::nullopt;
    folders->push_back(UntrackedFolder{std::string(path), entry->front() == 'i'});
  }
  if (folders->empty()) return std::nullopt;
  return KeptUntrackedListing{std::string(*signature), std::move(folders),
                              std::make_shared<const std::string>(text)};
}

// The last untracked listing per tree in this process.
class KeptListings {
 public:
  std::optional<KeptUntrackedListing> get(const std::string& top) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(top);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& top, KeptUntrackedListing kept) {
    std::lock_guard lock(mutex_);
    // Bounded: a server seeing many trees forgets them all at once.
    if (kept_.size() >= 16 && kept_.find(top) == kept_.end()) kept_.clear();
    kept_.insert_or_assign(top, std::move(kept));
  }
  void forget() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, KeptUntrackedListing> kept_;
};

KeptListings& kept_listings() {
  static KeptListings kept;
  return kept;
}

// Trees whose listings are stored at once: the least recently stored goes.
constexpr std::size_t kMostStoredListings = 8;

}  // namespace

void make_room_among_stores(const fs::path& store, std::size_t most) {
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, fs::path>> others;
  for (const auto& entry : fs::directory_iterator(store.parent_path(), error)) {
    if (entry.path() == store || entry.path().extension() != store.extension()) continue;
    std::error_code ignored;
    others.emplace_back(entry.last_write_time(ignored), entry.path());
  }
  if (others.size() < most) return;
  std::sort(others.begin(), others.end());
  for (std::size_t i = 0; i + most <= others.size(); ++i) {
    std::error_code ignored;
    fs::remove(others[i].second, ignored);
  }
}

UntrackedListingCheck check_untracked_listing(const fs::path& top, const GitRunOptions& options) {
  UntrackedListingCheck check;
  try {
    check.started = settled_clock_now();
    auto kept = kept_listings().get(top.native());
    if (!kept) {
      if (auto store = untracked_listing_store(top, options.state_file)) {
        if (auto read = kelvo_base::read_regular_file(*store)) kept = parse_listing(*read, top);
      }
    }
    if (kept) {
      const FolderSigning now = sign_listing_folders(top, options, *kept->folders, check.started);
      if (kept->listed && now.signature == kept->signature) {
        kept_listings().set(top.native(), *kept);
        check.listed = kept->listed;
        return check;
      }
      // A folder known changed a moment ago: a listing now could not be
      // kept either, so the tree is not read for one.
      if (now.unsettled) return check;
    }
    check.worth_reading = !listing_too_large().resting(top.native());
  } catch (const std::exception&) {
    // git lists them, as it always may.
    check = {};
  }
  return check;
}

std::optional<UntrackedFolders> read_untracked_folders(const fs::path& top, const GitRunOptions& options,
                                                       const UntrackedListingCheck& check) {
  if (!check.worth_reading) return std::nullopt;
  try {
    // Read while git lists, each folder stated after its names were read:
    // a folder that changed since the check began shows it has not
    // settled, and one that changes after its stat moves away from the
    // signature, so a listing is never kept under a state other than the
    // one git read.
    auto folders = read_listing_folders(top);
    if (!folders) return std::nullopt;
    auto shared = std::make_shared<const std::vector<UntrackedFolder>>(std::move(*folders));
    FolderSigning signing = sign_listing_folders(top, options, *shared, check.started);
    if (signing.unsettled) {
      // The folders alone, to tell the next checks that they still change.
      kept_listings().set(top.native(), KeptUntrackedListing{std::string(), shared, nullptr});
    }
    if (!signing.signature) return std::nullopt;
    return UntrackedFolders{std::move(*signing.signature), std::move(shared)};
  } catch (const std::exception&) {
    return std::nullopt;  // not kept: the next check has git list them
  }
}

void keep_untracked_listing(const fs::path& top, const GitRunOptions& options, const UntrackedFolders& folders,
                            std::string listed) {
  KeptUntrackedListing kept{folders.signature, folders.folders, std::make_shared<const std::string>(std::move(listed))};
  kept_listings().set(top.native(), kept);
  try {
    auto store = untracked_listing_store(top, options.state_file);
    if (!store) return;
    std::error_code ignored;
    kelvo_base::create_private_directories(store->parent_path(), ignored);
    make_room_among_stores(*store, kMostStoredListings);
    // Unsynced: a listing lost to a power cut only has git list again.
    kelvo_base::write_file_atomic(*store, listing_text(top, kept), 0600, kelvo_base::FileSync::Unsynced);
  } catch (const std::exception&) {
    // Not stored: the next process has git list them.
  }
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                      static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

long long settled_before_nanoseconds() {
  return settled_clock_now() - std::chrono::duration_cast<std::chrono::nanoseconds>(kSettled).count();
}

void set_settled_clock_for_testing(std::chrono::system_clock::time_point now) {
  settled_clock_for_testing.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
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
  // The committed paths last listed here, under the hash of what they
  // are remembered under (committed_key); empty when none are kept.
  std::string committed_hash;
  std::optional<KnownCommitted> committed;
  // git's answers to the last change listing here, under the work tree's
  // snapshot (work_tree_snapshot); empty when none are kept.
  std::string listing_snapshot;
  std::optional<KnownListing> listing;
  // And git's last short status here, likewise.
  std::string short_snapshot;
  std::optional<std::string> short_status;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Committed paths beyond this many bytes are remembered in the process only:
// the state file is read whole at every look-up.
constexpr std::size_t kMostStoredCommittedBytes = 32 * 1024;
// Likewise a change listing's answers; and all of them together, the
// oldest trees' dropped first.
constexpr std::size_t kMostStoredListingBytes = 16 * 1024;
constexpr std::size_t kMostStoredListingsBytes = 64 * 1024;

// The most recent work trees first; a folder seeing more forgets the oldest.
constexpr std::size_t kMostStoredTrees = 64;
constexpr int kStateVersion = 1;

std::optional<std::string> text_member(const kelvo_base::Json& object, std::string_view key) {
  const kelvo_base::Json* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_string();
}

// A member holding a list of texts; none when absent or when any entry is
// not a text (a record is taken whole or not at all).
std::optional<std::vector<std::string>> texts_member(const kelvo_base::Json& object, std::string_view key) {
  const kelvo_base::Json* value = object.find(key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const kelvo_base::Json& entry : value->get_array()) {
    if (!entry.is_string()) return std::nullopt;
    texts.push_back(entry.get_string());
  }
  return texts;
}

kelvo_base::Json texts_json(const std::vector<std::string>& texts) {
  kelvo_base::JsonArray array;
  for (const auto& text : texts) array.push_back(kelvo_base::Json(text));
  return kelvo_base::Json(std::move(array));
}

// The file's whole text and the identity of the file it came from; none
// when it does not open.
std::optional<std::pair<std::string, FileIdentity>> read_with_identity(const fs::path& file) {
  int error = 0;
  const kelvo_base::UniqueFd fd(kelvo_base::open_regular_file(file, error));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  try {
    return std::pair{kelvo_base::read_to_end(fd.get()), identity_of(st)};
  } catch (const kelvo_base::Error&) {
    return std::nullopt;
  }
}

std::vector<Stored> parse_stored(const std::string& text);

// The state file as last parsed, kept while the path still names the file
// it came from: a check looks its records up several times, and the file
// changes only when an answer is remembered.
class ParsedStateFile {
 public:
  std::vector<Stored> read(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    {
      std::lock_guard lock(mutex_);
      if (path_ == file && identity_ == identity_of(st)) return trees_;
    }
    auto read = read_with_identity(file);
    if (!read) return {};
    std::vector<Stored> trees = parse_stored(read->first);
    std::lock_guard lock(mutex_);
    path_ = file;
    identity_ = read->second;
    trees_ = trees;
    return trees;
  }

 private:
  std::mutex mutex_;
  fs::path path_;
  FileIdentity identity_;
  std::vector<Stored> trees_;
};

ParsedStateFile& parsed_state_file() {
  static ParsedStateFile parsed;
  return parsed;
}

// Whatever the file holds that reads as records; nothing for a missing,
// unreadable or foreign file.
std::vector<Stored> read_stored(const fs::path& file) { return parsed_state_file().read(file); }

std::vector<Stored> parse_stored(const std::string& text) {
  std::vector<Stored> trees;
  try {
    const kelvo_base::Json root = kelvo_base::parse_json(text);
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
      auto committed_hash = text_member(item, "committedKey");
      auto committed_head = text_member(item, "committedHead");
      auto paths = texts_member(item, "committedPaths");
      if (committed_hash && committed_head && paths) {
        tree.committed_hash = std::move(*committed_hash);
        tree.committed = KnownCommitted{std::move(*committed_head), std::move(*paths)};
      }
      auto snapshot = text_member(item, "listingSnapshot");
      auto listing_base = text_member(item, "listingBase");
      auto listing_status = text_member(item, "listingStatus");
      auto listing_diff = text_member(item, "listingDiff");
      auto listing_committed = texts_member(item, "listingCommitted");
      if (snapshot && listing_base && listing_status && listing_diff && listing_committed) {
        tree.listing_snapshot = std::move(*snapshot);
        tree.listing = KnownListing{std::move(*listing_base), std::move(*listing_status), std::move(*listing_diff),
                                    std::move(*listing_committed)};
      }
      auto short_snapshot = text_member(item, "shortSnapshot");
      auto short_status = text_member(item, "shortStatus");
      if (short_snapshot && short_status) {
        tree.short_snapshot = std::move(*short_snapshot);
        tree.short_status = std::move(*short_status);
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
    if (tree.committed && !tree.committed_hash.empty()) {
      item.insert_or_assign("committedKey", kelvo_base::Json(tree.committed_hash));
      item.insert_or_assign("committedHead", kelvo_base::Json(tree.committed->head));
      item.insert_or_assign("committedPaths", texts_json(tree.committed->paths));
    }
    if (tree.listing && !tree.listing_snapshot.empty()) {
      item.insert_or_assign("listingSnapshot", kelvo_base::Json(tree.listing_snapshot));
      item.insert_or_assign("listingBase", kelvo_base::Json(tree.listing->base_sha));
      item.insert_or_assign("listingStatus", kelvo_base::Json(tree.listing->status));
      item.insert_or_assign("listingDiff", kelvo_base::Json(tree.listing->diff));
      item.insert_or_assign("listingCommitted", texts_json(tree.listing->committed));
    }
    if (tree.short_status && !tree.short_snapshot.empty()) {
      item.insert_or_assign("shortSnapshot", kelvo_base::Json(tree.short_snapshot));
      item.insert_or_assign("shortStatus", kelvo_base::Json(*tree.short_status));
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

std::size_t listing_bytes(const KnownListing& listing) {
  std::size_t bytes = listing.base_sha.size() + listing.status.size() + listing.diff.size();
  for (const auto& path : listing.committed) bytes += path.size() + 8;
  return bytes;
}
// What a tree's kept answers weigh against the state file's budget.
std::size_t answers_bytes(const Stored& tree) {
  return (tree.listing ? listing_bytes(*tree.listing) : 0) + (tree.short_status ? tree.short_status->size() : 0);
}
void drop_answers(Stored& tree) {
  tree.listing_snapshot.clear();
  tree.listing.reset();
  tree.short_snapshot.clear();
  tree.short_status.reset();
}
// Drops the oldest trees' answers, other than `folder`'s, until all of them
// fit the budget.
void fit_answers(std::vector<Stored>& trees, const std::string& folder) {
  std::size_t total = 0;
  for (const Stored& tree : trees) total += answers_bytes(tree);
  for (auto old = trees.rbegin(); total > kMostStoredListingsBytes && old != trees.rend(); ++old) {
    if (old->folder == folder) continue;
    total -= answers_bytes(*old);
    drop_answers(*old);
  }
}

// The short status this process keeps for `folder` and the snapshot it was
// taken for, if any.
std::optional<std::pair<std::string, std::string>> process_short_status(const std::string& folder);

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
  // The committed paths the file keeps for `folder` under `key_hash`.
  std::optional<KnownCommitted> stored_committed(const std::string& folder, const std::string& key_hash,
                                                 const fs::path& file) {
    return stored_answer(folder, key_hash, file, &Stored::committed_hash, &Stored::committed);
  }
  // Kept in the folder's record, which the top or the base made before.
  void store_committed(const std::string& folder, const std::string& key_hash, const KnownCommitted& committed,
                       const fs::path& file) {
    std::size_t bytes = 0;
    for (const auto& path : committed.paths) bytes += path.size() + 8;
    store_answer(folder, key_hash, committed, bytes > kMostStoredCommittedBytes, false, file, &Stored::committed_hash,
                 &Stored::committed);
  }
  // The change listing the file keeps for `folder` under `snapshot`.
  std::optional<KnownListing> stored_listing(const std::string& folder, const std::string& snapshot,
                                             const fs::path& file) {
    return stored_answer(folder, snapshot, file, &Stored::listing_snapshot, &Stored::listing);
  }
  void store_listing(const std::string& folder, const std::string& snapshot, const KnownListing& listing,
                     const fs::path& file) {
    store_answer(folder, snapshot, listing, listing_bytes(listing) > kMostStoredListingBytes, true, file,
                 &Stored::listing_snapshot, &Stored::listing);
  }
  std::optional<std::string> stored_short_status(const std::string& folder, const std::string& snapshot,
                                                 const fs::path& file) {
    return stored_answer(folder, snapshot, file, &Stored::short_snapshot, &Stored::short_status);
  }
  void store_short_status(const std::string& folder, const std::string& snapshot, const std::string& status,
                          const fs::path& file) {
    store_answer(folder, snapshot, status, status.size() > kMostStoredListingBytes, true, file,
                 &Stored::short_snapshot, &Stored::short_status);
  }

 private:
  // An answer the file keeps in `folder`'s record under `key` (in the
  // record's `key_of`, the answer in its `answer_of`).
  template <typename Answer>
  std::optional<Answer> stored_answer(const std::string& folder, const std::string& key, const fs::path& file,
                                      std::string Stored::*key_of, std::optional<Answer> Stored::*answer_of) {
    if (file.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (Stored& tree : read_stored(file)) {
      if (tree.folder != folder) continue;
      if (tree.*key_of == key) return std::move(tree.*answer_of);
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Kept in the folder's record, which the top or the base made before; an
  // answer too large for the file only takes an older one out. `fit`: the
  // file's answers are then cut to their room.
  template <typename Answer>
  void store_answer(const std::string& folder, const std::string& key, const Answer& answer, bool too_large,
                    bool fit, const fs::path& file, std::string Stored::*key_of,
                    std::optional<Answer> Stored::*answer_of) {
    if (file.empty()) return;
    std::lock_guard lock(mutex_);
    std::vector<Stored> trees = read_stored(file);
    auto it = std::find_if(trees.begin(), trees.end(), [&](const Stored& tree) { return tree.folder == folder; });
    if (it == trees.end()) return;
    Stored& tree = *it;
    if (too_large) {
      if (!(tree.*answer_of)) return;
      (tree.*key_of).clear();  // an older answer, no longer the last
      (tree.*answer_of).reset();
    } else {
      if (tree.*key_of == key && tree.*answer_of == answer) return;
      tree.*key_of = key;
      tree.*answer_of = answer;
      if (fit) fit_answers(trees, folder);
    }
    write_stored(file, trees);
  }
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
                  known.refs_signature.empty() ? std::string() : signature_hash(known.refs_signature), known.base,
                  {}, std::nullopt, {}, std::nullopt, {}, std::nullopt};
    std::vector<Stored> trees = read_stored(file);
    // The committed paths and the listing kept for the folder stay: they
    // carry their own keys.
    for (const Stored& tree : trees) {
      if (tree.folder == folder) {
        record.committed_hash = tree.committed_hash;
        record.committed = tree.committed;
        record.listing_snapshot = tree.listing_snapshot;
        record.listing = tree.listing;
        record.short_snapshot = tree.short_snapshot;
        record.short_status = tree.short_status;
        break;
      }
    }
    // A short status asked for before the tree had a record here (the
    // planner's, at a new data folder's first turn) goes in with it.
    if (!record.short_status) {
      if (auto kept = process_short_status(folder); kept && kept->second.size() <= kMostStoredListingBytes &&
                                                   !parts_of(kept->first).walked.empty()) {
        record.short_snapshot = std::string(parts_of(kept->first).walked);
        record.short_status = std::move(kept->second);
      }
    }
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
namespace {

// A process-wide memory of answers by key, bounded: a process seeing many
// keys (bases, work trees) forgets them all at once.
template <typename Value>
class BoundedMemory {
 public:
  std::optional<Value> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(key);
    if (it == known_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string key, Value value) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= 64 && known_.count(key) == 0) known_.clear();
    known_.insert_or_assign(std::move(key), std::move(value));
  }
  void forget() {
    std::lock_guard lock(mutex_);
    known_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Value> known_;
};

using CommittedPaths = BoundedMemory<KnownCommitted>;

CommittedPaths& committed_paths() {
  static CommittedPaths paths;
  return paths;
}

// What the committed paths of `base_sha` are remembered under; none while
// the refs or .gitmodules (whose settings can hide a submodule's change)
// changed too recently to tell the next change.
std::optional<std::string> committed_key(const std::string& folder, const RepoStateSignature& sig,
                                         const std::string& base_sha) {
  if (!sig.refs) return std::nullopt;
  Signer signer;
  std::string key = folder + '\n' + base_sha + '\n';
  signer.entry(key, fs::path(folder) / ".gitmodules");
  if (!signer.settled()) return std::nullopt;
  key += sig.top;
  key += *sig.refs;
  return key;
}

}  // namespace

std::optional<KnownCommitted> known_committed(const std::string& folder, const RepoStateSignature& now,
                                              const std::string& base_sha, const fs::path& state_file) {
  auto key = committed_key(folder, now, base_sha);
  if (!key) return std::nullopt;
  if (auto known = committed_paths().get(*key)) return known;
  auto stored = known_states().stored_committed(folder, signature_hash(*key), state_file);
  if (stored) committed_paths().set(std::move(*key), *stored);
  return stored;
}
void remember_committed(const std::string& folder, const RepoStateSignature& then, const std::string& base_sha,
                        KnownCommitted known, const fs::path& state_file) {
  auto key = committed_key(folder, then, base_sha);
  if (!key) return;
  const std::string hash = signature_hash(*key);
  committed_paths().set(std::move(*key), known);
  known_states().store_committed(folder, hash, std::move(known), state_file);
}
namespace {

// Answers per folder, each under the snapshot it was taken for.
template <typename Answer>
class KnownAnswers {
 public:
  std::optional<Answer> get(const std::string& folder, const std::string& snapshot) {
    auto kept = memory_.get(folder);
    if (!kept || !same_snapshot(kept->first, snapshot)) return std::nullopt;
    // Kept under a walk and found by a check that set a watch up too: kept
    // under both from now on, so that the watch alone finds it next.
    if (kept->first != snapshot && !parts_of(snapshot).watched.empty()) memory_.set(folder, {snapshot, kept->second});
    return std::move(kept->second);
  }
  void set(const std::string& folder, const std::string& snapshot, Answer answer) {
    memory_.set(folder, std::make_pair(snapshot, std::move(answer)));
  }
  std::optional<std::pair<std::string, Answer>> any(const std::string& folder) { return memory_.get(folder); }
  void forget() { memory_.forget(); }

 private:
  BoundedMemory<std::pair<std::string, Answer>> memory_;
};

KnownAnswers<KnownListing>& known_listings() {
  static KnownAnswers<KnownListing> listings;
  return listings;
}
constexpr std::size_t kMostRememberedChanges = 512;

struct ReadChanges {
  std::string snapshot;
  KnownListing answers;
  std::vector<kelvo_api::version_control::VcsChangedFile> changes;
};

BoundedMemory<ReadChanges>& read_changes() {
  static BoundedMemory<ReadChanges> changes;
  return changes;
}

KnownAnswers<std::string>& known_short_statuses() {
  static KnownAnswers<std::string> statuses;
  return statuses;
}

std::optional<std::pair<std::string, std::string>> process_short_status(const std::string& folder) {
  return known_short_statuses().any(folder);
}

}  // namespace

std::optional<KnownListing> known_listing(const std::string& folder, const std::string& snapshot,
                                          const fs::path& state_file) {
  if (auto known = known_listings().get(folder, snapshot)) return known;
  const std::string_view walked = parts_of(snapshot).walked;
  if (walked.empty()) return std::nullopt;
  auto stored = known_states().stored_listing(folder, std::string(walked), state_file);
  if (stored) known_listings().set(folder, snapshot, *stored);
  return stored;
}
void remember_listing(const std::string& folder, const std::string& snapshot, KnownListing listing,
                      const fs::path& state_file) {
  known_listings().set(folder, snapshot, listing);
  const std::string_view walked = parts_of(snapshot).walked;
  if (!walked.empty()) known_states().store_listing(folder, std::string(walked), listing, state_file);
}
std::optional<std::vector<kelvo_api::version_control::VcsChangedFile>> known_changes(const std::string& folder,
                                                                                   const std::string& snapshot,
                                                                                   const KnownListing& answers) {
  auto known = read_changes().get(folder);
  if (!known || !same_snapshot(known->snapshot, snapshot) || known->answers != answers) return std::nullopt;
  if (known->snapshot != snapshot && !parts_of(snapshot).watched.empty()) {
    read_changes().set(folder, ReadChanges{snapshot, known->answers, known->changes});
  }
  return std::move(known->changes);
}
void remember_changes(const std::string& folder, const std::string& snapshot, KnownListing answers,
                      std::vector<kelvo_api::version_control::VcsChangedFile> changes) {
  // Kept for as many work trees as the answers are: a long list is not
  // worth its memory there.
  if (changes.size() > kMostRememberedChanges) return;
  read_changes().set(folder, ReadChanges{snapshot, std::move(answers), std::move(changes)});
}
std::optional<std::string> known_short_status(const std::string& folder, const std::string& snapshot,
                                              const fs::path& state_file) {
  if (auto known = known_short_statuses().get(folder, snapshot)) return known;
  const std::string_view walked = parts_of(snapshot).walked;
  if (walked.empty()) return std::nullopt;
  auto stored = known_states().stored_short_status(folder, std::string(walked), state_file);
  if (stored) known_short_statuses().set(folder, snapshot, *stored);
  return stored;
}
void remember_short_status(const std::string& folder, const std::string& snapshot, std::string status,
                           const fs::path& state_file) {
  const std::string_view walked = parts_of(snapshot).walked;
  if (!walked.empty()) known_states().store_short_status(folder, std::string(walked), status, state_file);
  known_short_statuses().set(folder, snapshot, std::move(status));
}
void forget_known_states() {
  known_states().forget();
  forget_untracked_counts();
  committed_paths().forget();
  known_listings().forget();
  read_changes().forget();
  known_short_statuses().forget();
  large_trees().forget();
  small_trees().forget();
  walked_trees().forget();
  signable_trees().forget();
  listing_too_large().forget();
  kept_listings().forget();
  plain_tops().forget();
  forget_tree_watches();
  // The state file's last parsing stays: it is read again once the file
  // changed, and a new process would parse the same records.
}

}  // namespace kelvo_ext_git::git
