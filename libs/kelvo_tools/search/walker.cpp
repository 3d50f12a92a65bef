/*
 * Walks a folder tree depth first and passes each regular file that the ignore rules do not
 * exclude to a callback. Ignore text is parsed line by line into rules, and each parsed file is
 * asked for a verdict on a path. The walk keeps two stacks of such files, which grow on entering a
 * folder and shrink on leaving it, plus up to two repository-wide or user-wide files read once at
 * the start. These must be loaded before the descent, since every entry is judged against them as
 * it is met.
 */
#include "kelvo_tools/search/walker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/search/glob_matcher.hpp"

namespace kelvo_tools::search {

// One parsed line. A matcher is present exactly when the kind is Glob, and matching dereferences
// it unchecked, so a new way of building rules must keep that pairing.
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

// The backslash counts as syntax because an escaped name has to go through the glob matcher; a
// plain comparison would compare the backslash itself.
bool has_glob_syntax(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

// Turns a line into a rule by peeling off its markers from the outside in: line ending, trailing
// spaces, "!", trailing slash, leading slash. What remains picks the cheapest kind of match. Blank
// lines, comments and unreadable globs give none.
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
  // Tested after the trailing slash is gone but before the leading one is: "build/" matches by
  // name at any depth, while "/build" and "a/b" are tied to the base.
  rule.anchored = line.find('/') != std::string_view::npos;
  if (!line.empty() && line.front() == '/') line.remove_prefix(1);
  // Still reachable after the earlier check: "//" loses one slash as the folder marker and the
  // other here.
  if (line.empty()) return std::nullopt;
  if (!rule.anchored && !has_glob_syntax(line)) {
    rule.kind = IgnoreFile::Rule::Kind::Literal;
    rule.text = std::string(line);
  } else if (!rule.anchored && line.front() == '*' && !has_glob_syntax(line.substr(1))) {
    // "*.log" becomes the suffix ".log", and a lone "*" becomes the empty suffix, which every name
    // ends with.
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

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Climbs one level, giving an empty string above "/" so that loops over ancestors end: "/a/b",
// "/a", "/", then empty.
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
// Looks in `start` itself first, then in each ancestor. A ".git" file without a usable "gitdir:"
// line does not stop the climb.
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
        // A relative target is taken from the folder that holds the ".git" file, not from the
        // process's working directory.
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
      // For "[core]" the bracket is at 5, so 4 characters are taken from position 1. A header with
      // no closing bracket yields an empty name, which leaves the core section.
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
    // Later settings overwrite earlier ones, so the last one in the file wins.
    found = value;
  }
  return found;
}

// The setting in the home folder's ".gitconfig" overrides the one under the config folder. The
// default "git/ignore" is used only when neither sets a path.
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
    // A path set to nothing turns the global file off instead of falling back to the default.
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

// Null stands for both an unreadable file and one without rules, so callers store only files that
// can give a verdict. `base` is separate from `path` because the exclude and global files do not
// lie in the folder their rules apply to.
std::shared_ptr<const IgnoreFile> load_ignore(const std::string& base, const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return nullptr;
  auto file = std::make_shared<const IgnoreFile>(base, *text);
  return file->empty() ? nullptr : file;
}

struct Entry {
  std::string name;
  unsigned char type;
};

class Walk {
 public:
  Walk(const WalkOptions& options, const std::function<void(const std::string&)>& visit)
      : options_(options), visit_(visit) {}

  // Fills the rule stacks from the ancestors, loads the repository and global files, then
  // descends. The root itself is never tested against the rules, so it is walked even if a
  // parent's file ignores it.
  void run(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The ancestors' ignore files count too, shallowest first.
    std::vector<std::string> ancestors;
    for (std::string dir = parent_of(root); !dir.empty(); dir = parent_of(dir)) ancestors.push_back(dir);
    std::reverse(ancestors.begin(), ancestors.end());
    // The ancestors are not listed, so both file names are simply tried. These levels stay on the
    // stacks for the whole walk.
    for (const auto& dir : ancestors) push_level(dir, true, true);
    auto repo = find_repo(root);
    std::string global_base = root;
    if (repo) {
      exclude_ = load_ignore(repo->worktree, join_path(repo->git_dir, "info/exclude"));
      global_base = repo->worktree;
    }
    if (auto global = global_excludes_path()) global_ = load_ignore(global_base, *global);
    walk_dir(root);
  }

 private:
  void push_level(const std::string& dir, bool has_ignore, bool has_gitignore) {
    if (has_ignore) {
      if (auto file = load_ignore(dir, join_path(dir, ".ignore"))) ignores_.push_back(file);
    }
    if (has_gitignore) {
      if (auto file = load_ignore(dir, join_path(dir, ".gitignore"))) gitignores_.push_back(file);
    }
  }

  // The first verdict other than None decides, and Keep ends the search just as Ignore does. The
  // whole ".ignore" stack is asked before any ".gitignore", so "!gen" in a parent's ".ignore"
  // beats "gen" in a deeper ".gitignore". Reverse iteration puts the deepest folder first.
  bool ignored(const std::string& path, std::string_view name, bool dir) const {
    for (const auto* chain : {&ignores_, &gitignores_}) {
      for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        IgnoreVerdict verdict = (*it)->match(path, name, dir);
        if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignore;
      }
    }
    for (const auto* file : {exclude_.get(), global_.get()}) {
      if (file == nullptr) continue;
      IgnoreVerdict verdict = file->match(path, name, dir);
      if (verdict != IgnoreVerdict::None) return verdict == IgnoreVerdict::Ignore;
    }
    return false;
  }

  // Reads the complete listing before judging any entry, so that the folder's own ignore files are
  // in force for all of them. It also closes the handle before recursing, so deep trees do not
  // hold one open per level.
  void walk_dir(const std::string& dir) {
    std::vector<Entry> entries;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      throw kelvo_base::Error("failed to read directory " + kelvo_base::from_utf8_lossy(dir) + ": " +
                              kelvo_base::os_error_message(errno));
    }
    bool has_ignore = false;
    bool has_gitignore = false;
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    while (struct dirent* entry = ::readdir(handle)) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".ignore") has_ignore = true;
      if (name == ".gitignore") has_gitignore = true;
      entries.push_back(Entry{std::string(name), entry->d_type});
    }
    // Saved at once because closedir may overwrite errno.
    int read_error = errno;
    ::closedir(handle);
    if (read_error != 0) {
      throw kelvo_base::Error("failed to read directory " + kelvo_base::from_utf8_lossy(dir) + ": " +
                              kelvo_base::os_error_message(read_error));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    // The stack sizes on entry mark what belongs to outer folders; cutting back to them at the end
    // keeps this folder's rules from reaching its siblings.
    std::size_t ignores_before = ignores_.size();
    std::size_t gitignores_before = gitignores_.size();
    push_level(dir, has_ignore, has_gitignore);
    for (const auto& entry : entries) {
      // Runs before the ignore rules, so no "!" rule can bring back a name pruned here.
      if (options_.skip_name && options_.skip_name(entry.name)) continue;
      std::string path = join_path(dir, entry.name);
      unsigned char type = entry.type;
      // Some file systems do not report a type in the listing. lstat is used so that a link is
      // seen as a link and not as its target.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // vanished since the listing
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        // An ignored folder is not entered, so a "!" rule for something inside it has no effect.
        if (ignored(path, entry.name, true)) continue;
        walk_dir(path);
      } else if (type == DT_REG) {
        if (ignored(path, entry.name, false)) continue;
        visit_(path);
      }
      // Symbolic links and special files are never followed or visited.
    }
    ignores_.resize(ignores_before);
    gitignores_.resize(gitignores_before);
  }

  // Both references must outlive the walk; the object is meant to live only for one call.
  const WalkOptions& options_;
  const std::function<void(const std::string&)>& visit_;
  // Shallowest folder first, with no null entries; lookups dereference them unchecked.
  std::vector<std::shared_ptr<const IgnoreFile>> ignores_;
  std::vector<std::shared_ptr<const IgnoreFile>> gitignores_;
  std::shared_ptr<const IgnoreFile> exclude_;
  std::shared_ptr<const IgnoreFile> global_;
};

}  // namespace

IgnoreFile::IgnoreFile(std::string base, std::string_view text) : base_(std::move(base)) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  std::size_t start = 0;
  // The bound includes the end of the text, so text ending in a newline yields one last empty
  // line, which parses to no rule.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (auto rule = parse_rule(line)) rules_.push_back(std::make_shared<const Rule>(std::move(*rule)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

// Rules are tried from last to first, so the later line wins: with "*.log" followed by
// "!keep.log", "keep.log" is kept and "a.log" ignored.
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
            // With base "/w", 3 characters are skipped and "/w/src/a.c" becomes "src/a.c". The
            // base "/" already ends in the separator, so only 1 is skipped. The result is worked
            // out at most once per call, when the first anchored rule needs it.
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

}  // namespace kelvo_tools::search
