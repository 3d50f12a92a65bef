#include "kelvo_ext_git/git/repository_programs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/shell_quote.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/hooks/trust.hpp"

namespace kelvo_ext_git::git {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const GitRunOptions& options, std::string_view name) {
  for (const auto& [key, value] : options.env) {
    if (key == name) return value;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path named_by(const fs::path& base, std::string_view text) {
  fs::path named(std::string(kelvo_base::trim(text)));
  return named.is_absolute() ? named : base / named;
}

// What a configuration file of the repository holds, lowered; nothing when
// it does not read plainly (then git is asked).
std::optional<std::string> lowered_text(const fs::path& file) {
  try {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::string();
    auto text = kelvo_base::read_regular_file(file, kelvo_base::kMaxHandWrittenFileBytes);
    if (!text) return std::nullopt;
    return kelvo_base::to_ascii_lower(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The repository's own configuration files for git run in `cwd`, and the
// folder holding its ".git"; nothing when they cannot be told plainly.
struct RepositoryFiles {
  fs::path top;
  std::vector<fs::path> files;
  // Where git keeps the repository's submodules' own folders; empty when
  // there is no repository.
  fs::path common;
};

std::optional<fs::path> common_of(const fs::path& git_dir) {
  try {
    if (auto named = kelvo_base::read_regular_file(git_dir / "commondir", 4096)) return named_by(git_dir, *named);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return git_dir;
}

std::optional<RepositoryFiles> repository_files(const fs::path& cwd, const GitRunOptions& options) {
  std::error_code error;
  fs::path folder = fs::absolute(cwd, error).lexically_normal();
  if (error) return std::nullopt;
  if (auto named = variable(options, "GIT_DIR")) {
    const fs::path git_dir = named_by(folder, *named);
    auto common = common_of(git_dir);
    if (auto shared = variable(options, "GIT_COMMON_DIR")) common = named_by(folder, *shared);
    if (!common) return std::nullopt;
    return RepositoryFiles{fs::path("/"), {*common / "config", git_dir / "config.worktree"}, *common};
  }
  for (;;) {
    const fs::path dot_git = folder / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) == 0) {
      fs::path git_dir = dot_git;
      if (S_ISREG(st.st_mode)) {
        std::optional<std::string> text;
        try {
          text = kelvo_base::read_regular_file(dot_git, 4096);
        } catch (const std::exception&) {
          return std::nullopt;
        }
        if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
        git_dir = named_by(folder, std::string_view(*text).substr(8));
      } else if (!S_ISDIR(st.st_mode)) {
        return std::nullopt;
      }
      auto common = common_of(git_dir);
      if (!common) return std::nullopt;
      return RepositoryFiles{folder, {*common / "config", git_dir / "config.worktree"}, *common};
    }
    if (!folder.has_relative_path()) return RepositoryFiles{};
    folder = folder.parent_path();
  }
}

// Whether a repository configuration file may name such a setting: each
// one's section or variable name holds one of these words (a name is
// written out in full, in any case), and an include may bring one in.
bool mentions_programs(const std::vector<fs::path>& files) {
  static constexpr std::string_view kWords[] = {
      "filter", "textconv", "hookspath", "include", "command", "program", "editor",   "pager",    "driver",
      "cmd",    "helper",   "askpass",   "pack",    "proxy",   "alias",   "external", "gpg",      "submodule",
      "protocol"};
  for (const fs::path& file : files) {
    auto text = lowered_text(file);
    if (!text) return true;
    for (std::string_view word : kWords) {
      if (text->find(word) != std::string::npos) return true;
    }
  }
  return false;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The submodules' own repository folders below `folder` (the "modules"
// folder of a repository), nested submodules' too, whose configuration may
// name such a setting. A status or a diff in the superproject runs git in
// each changed submodule, which reads that folder's configuration; the
// superproject's "-c" settings reach it too. A submodule's name may hold
// "/", so a folder that is no repository is looked into; a repository's
// own folders are not, but for its "modules".
void program_naming_submodules(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  if (depth > 16 || out.size() > 4096) return;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    if (!is_folder(entry)) continue;
    if (struct stat st {}; ::lstat((entry / "HEAD").c_str(), &st) == 0) {
      if (mentions_programs({entry / "config", entry / "config.worktree"})) out.push_back(entry);
      program_naming_submodules(entry / "modules", depth + 1, out);
    } else {
      program_naming_submodules(entry, depth + 1, out);
    }
  }
}

// The paths of the submodules (gitlinks) a repository's index lists; nothing
// when the index does not read plainly (a split index, a format not known).
// An index is read once for each of its versions (size, times, inode).
std::optional<std::vector<std::string>> index_gitlinks(const fs::path& git_dir) {
  const fs::path index = git_dir / "index";
  const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};  // no index yet: no submodule
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string stamp = std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, std::optional<std::vector<std::string>>>> read;
  {
    std::lock_guard lock(mutex);
    if (auto found = read.find(index.native()); found != read.end() && found->second.first == stamp) {
      ::close(fd);
      return found->second.second;
    }
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  const std::string_view bytes(static_cast<const char*>(mapped), size);
  // A repository of SHA-256 object names says so in its configuration.
  const auto config = lowered_text(common_of(git_dir).value_or(git_dir) / "config");
  const bool sha256 = config && config->find("objectformat") != std::string::npos &&
                      config->find("sha256") != std::string::npos;
  const std::size_t hash_bytes = sha256 ? 32 : 20;
  const auto number = [&](std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  std::optional<std::vector<std::string>> links;
  const std::uint32_t version = number(4, 4);
  if (bytes.substr(0, 4) == "DIRC" && version >= 2 && version <= 4) {
    links.emplace();
    const std::uint32_t count = number(8, 4);
    std::size_t at = 12;
    std::string name;
    const std::size_t fixed = 40 + hash_bytes + 2;  // times, ids, mode, size, object name, flags
    for (std::uint32_t i = 0; links && i < count; ++i) {
      if (bytes.size() - at < fixed) {
        links.reset();
        break;
      }
      const std::uint32_t mode = number(at + 24, 4);
      const std::uint32_t flags = number(at + 40 + hash_bytes, 2);
      std::size_t name_at = at + fixed + (version >= 3 && (flags & 0x4000) != 0 ? 2 : 0);
      if (version == 4) {
        // The name is the last one less some bytes, then a suffix; the
        // count is git's offset varint.
        if (name_at >= bytes.size()) {
          links.reset();
          break;
        }
        auto c = static_cast<unsigned char>(bytes[name_at++]);
        std::size_t strip = c & 127;
        while ((c & 128) != 0 && name_at < bytes.size()) {
          c = static_cast<unsigned char>(bytes[name_at++]);
          strip = ((strip + 1) << 7) | (c & 127);
        }
        if (strip > name.size()) {
          links.reset();
          break;
        }
        name.resize(name.size() - strip);
      } else {
        name.clear();
      }
      const std::size_t end = bytes.find('\0', name_at);
      if (end == std::string_view::npos) {
        links.reset();
        break;
      }
      name.append(bytes.substr(name_at, end - name_at));
      at = version == 4 ? end + 1 : at + ((end - at + 8) & ~std::size_t{7});
      if ((mode & 0170000) == 0160000) links->push_back(name);
    }
    // Another index may hold entries of this one: a split index.
    while (links && bytes.size() - std::min(at, bytes.size()) >= 8 + hash_bytes) {
      const std::string_view signature = bytes.substr(at, 4);
      if (signature == "link") links.reset();
      const std::uint32_t length = number(at + 4, 4);
      if (bytes.size() - at - 8 < length) break;
      at += 8 + length;
    }
  }
  ::munmap(mapped, size);
  std::lock_guard lock(mutex);
  if (read.size() > 256) read.clear();
  read[index.native()] = {stamp, links};
  return links;
}

// The repository folder of a work tree's ".git" (a folder, or a file naming
// one); nothing when there is none.
std::optional<fs::path> git_dir_in(const fs::path& work_tree) {
  const fs::path dot_git = work_tree / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  try {
    auto text = kelvo_base::read_regular_file(dot_git, 4096);
    if (text && text->starts_with("gitdir: ")) return named_by(work_tree, std::string_view(*text).substr(8));
  } catch (const std::exception&) {
    // no repository to look into
  }
  return std::nullopt;
}

// The repository folders of the submodules checked out below `work_tree`
// (those its index lists, which a status or a diff runs git in, whatever
// holds their ".git"), nested ones too, whose configuration may name such a
// setting. False when an index does not read plainly.
bool program_naming_checkouts(const fs::path& work_tree, const fs::path& git_dir, int depth,
                              std::vector<fs::path>& out) {
  if (depth > 8 || out.size() > 4096) return true;
  const auto links = index_gitlinks(git_dir);
  if (!links) return false;
  bool plain = true;
  for (const std::string& link : *links) {
    const fs::path checkout = work_tree / link;
    const auto sub = git_dir_in(checkout);
    if (!sub) continue;
    if (std::find(out.begin(), out.end(), *sub) == out.end() &&
        mentions_programs({*sub / "config", *sub / "config.worktree"})) {
      out.push_back(*sub);
    }
    plain = program_naming_checkouts(checkout, *sub, depth + 1, out) && plain;
  }
  return plain;
}

bool trusted_between(fs::path folder, const fs::path& top) {
  std::error_code error;
  folder = fs::absolute(folder, error).lexically_normal();
  if (error) return false;
  for (;;) {
    if (kelvo_core::hooks::workspace_trusted(folder)) return true;
    if (folder == top || !folder.has_relative_path()) return false;
    folder = folder.parent_path();
  }
}

bool user_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

std::string listing_failure(const std::string& stderr_text, bool timed_out, std::optional<int> code) {
  if (timed_out) return "timed out";
  std::string message(kelvo_base::trim(kelvo_base::from_utf8_lossy(stderr_text)));
  if (message.empty()) message = code ? "exit code " + std::to_string(*code) : "ended by a signal";
  return message;
}

[[noreturn]] void fail_listing(std::string message) {
  throw kelvo_base::Error(command_text(repository_program_listing_args()) + " failed: " + std::move(message));
}

RepositoryProgramSettings settings_or_fail(std::string_view listing, const GitRunOptions& options) {
  auto settings =
      repository_program_settings_of(listing, [&](std::string_view name) { return variable(options, name); });
  if (!settings) fail_listing("a setting that names a program cannot be overridden");
  return std::move(*settings);
}

bool matches(std::string_view key, std::string_view prefix, std::string_view suffix) {
  return key.size() > prefix.size() + suffix.size() && key.starts_with(prefix) && key.ends_with(suffix);
}

// The value a repository's own `key` is given when the user's configuration
// has none: git's own default where one runs nothing of the repository's,
// else a value that runs nothing. None: `key` names no program.
std::optional<std::string> neutral_value(const std::string& key, const std::map<std::string, std::string, std::less<>>& user,
                                         const EnvironmentLookup& environment) {
  const auto user_value = [&](std::string_view name) -> std::optional<std::string> {
    if (auto found = user.find(name); found != user.end()) return found->second;
    return std::nullopt;
  };
  if (matches(key, "filter.", ".required")) return "false";
  if (matches(key, "filter.", ".clean") || matches(key, "filter.", ".smudge") || matches(key, "filter.", ".process") ||
      matches(key, "diff.", ".textconv")) {
    return "";
  }
  // A driver's command comes before diff.external: the user's external
  // diff stays the one that runs. "true" shows no difference, where an
  // empty command would fail the diff.
  if (matches(key, "diff.", ".command") || key == "diff.external") return user_value("diff.external").value_or("true");
  if (matches(key, "merge.", ".driver") || matches(key, "mergetool.", ".cmd") || matches(key, "difftool.", ".cmd")) {
    return "false";  // a conflict, never a merge taken as done
  }
  if (key == "core.sshcommand") {
    // Below core.sshCommand git would take GIT_SSH, then ssh.
    if (auto program = environment("GIT_SSH"); program && !program->empty()) return kelvo_base::shell_quote(*program);
    return "ssh";
  }
  // Below core.askPass git would take SSH_ASKPASS; an empty one asks nobody.
  if (key == "core.askpass") return environment("SSH_ASKPASS").value_or("");
  if (key == "core.editor" || key == "sequence.editor") return ":";  // git's "no editor"
  if (key == "core.pager") return "cat";
  if (key.starts_with("pager.")) return "false";
  if (key == "core.alternaterefscommand") return "true";  // no alternate's refs: only more to fetch
  if (key == "gpg.program" || key == "gpg.openpgp.program") return "gpg";
  if (key == "gpg.x509.program") return "gpgsm";
  if (key == "gpg.ssh.program") return "ssh-keygen";
  if (matches(key, "gpg.", ".program") || key == "gpg.ssh.defaultkeycommand") return "";
  if (key == "commit.gpgsign" || key == "tag.gpgsign" || key == "push.gpgsign") return "false";
  if (matches(key, "trailer.", ".cmd") || matches(key, "trailer.", ".command")) return "";
  return std::nullopt;
}

bool is_credential_helper(std::string_view key) {
  return key == "credential.helper" || matches(key, "credential.", ".helper");
}

}  // namespace

namespace {

struct ProgramPlan {
  // A folder from `cwd` up to the work tree's top is trusted.
  bool trusted = false;
  // The repositories whose own configuration git run in `cwd` may take such
  // a setting from while the folder is not trusted: "" for the one of
  // `cwd`, and each submodule's folder; none once trusted.
  std::vector<fs::path> sources;
};

std::vector<fs::path> untrusted_sources(const RepositoryFiles& found) {
  std::vector<fs::path> sources;
  bool own = mentions_programs(found.files);
  if (!found.common.empty()) {
    program_naming_submodules(found.common / "modules", 0, sources);
    if (auto git_dir = git_dir_in(found.top)) {
      // An index that does not read plainly may list a submodule of its own
      // folder: the repository's listing is asked for at least.
      own = !program_naming_checkouts(found.top, *git_dir, 0, sources) || own;
    }
  }
  if (own) sources.insert(sources.begin(), fs::path());
  return sources;
}

ProgramPlan program_plan(const fs::path& cwd, const GitRunOptions& options) {
  ProgramPlan plan;
  auto found = repository_files(cwd, options);
  plan.trusted = trusted_between(cwd, found ? found->top : fs::path("/"));
  if (!plan.trusted) plan.sources = found ? untrusted_sources(*found) : std::vector<fs::path>{fs::path()};
  return plan;
}

RepositoryPrograms programs_of(RepositoryProgramSettings found, bool trusted) {
  RepositoryPrograms programs;
  programs.trusted = trusted;
  if (!trusted) programs.settings = untrusted_folder_settings();
  programs.settings.insert(programs.settings.end(), found.settings.begin(), found.settings.end());
  programs.withheld = std::move(found.withheld);
  programs.upload_pack = std::move(found.upload_pack);
  programs.receive_pack = std::move(found.receive_pack);
  return programs;
}

// The listing's arguments for one source: a submodule's is read from its
// own folder, as its git reads it (includes and their conditions alike).
std::vector<std::string> listing_args_for(const fs::path& source) {
  std::vector<std::string> args = repository_program_listing_args();
  if (!source.empty()) args.insert(args.begin(), "--git-dir=" + source.string());
  return without_repository_programs(std::move(args));
}

}  // namespace

bool may_run_repository_programs(const fs::path& cwd, const GitRunOptions& options) {
  return !program_plan(cwd, options).sources.empty();
}

std::vector<std::string> repository_program_listing_args() {
  return {"config", "--show-scope", "-z", "--get-regexp",
          "^(filter\\..*\\.(clean|smudge|process|required)|diff\\..*\\.(textconv|command)|diff\\.external|"
          "merge\\..*\\.driver|(merge|diff)tool\\..*\\.cmd|"
          "core\\.(hookspath|sshcommand|askpass|editor|pager|gitproxy|alternaterefscommand)|sequence\\.editor|"
          "pager\\..*|gpg\\.(.*\\.)?program|gpg\\.ssh\\.defaultkeycommand|(commit|tag|push)\\.gpgsign|"
          "credential\\.(.*\\.)?helper|remote\\..*\\.(uploadpack|receivepack)|trailer\\..*\\.(cmd|command)|"
          "alias\\..*|submodule\\..*\\.update|protocol\\.(.*\\.)?allow)$"};
}

std::vector<std::string> untrusted_folder_settings() {
  return {"-c", "core.hookspath=/dev/null", "-c", "protocol.ext.allow=never", "-c", "protocol.file.allow=user"};
}

std::optional<RepositoryProgramSettings> repository_program_settings_of(std::string_view listing,
                                                                        const EnvironmentLookup& environment) {
  struct Entry {
    std::string key;
    std::string value;
  };
  // Each entry: scope NUL key, then LF value when it has one, NUL.
  std::vector<Entry> repository;
  std::vector<Entry> user_entries;
  std::map<std::string, std::string, std::less<>> user_values;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    const std::size_t entry_end = listing.find('\0', scope_end + 1);
    const std::string_view scope = listing.substr(at, scope_end - at);
    const std::string_view entry = listing.substr(
        scope_end + 1, (entry_end == std::string_view::npos ? listing.size() : entry_end) - scope_end - 1);
    at = entry_end == std::string_view::npos ? listing.size() : entry_end + 1;
    const std::size_t line = entry.find('\n');
    Entry read{std::string(entry.substr(0, line)),
               std::string(line == std::string_view::npos ? "true" : entry.substr(line + 1))};
    if (user_scope(scope)) {
      user_values[read.key] = read.value;
      user_entries.push_back(std::move(read));
    } else {
      repository.push_back(std::move(read));
    }
  }
  RepositoryProgramSettings out;
  const auto add = [&](const std::string& key, const std::string& value) {
    out.settings.push_back("-c");
    out.settings.push_back(key + "=" + value);
  };
  const auto withhold = [&](const std::string& key) {
    if (std::find(out.withheld.begin(), out.withheld.end(), key) == out.withheld.end()) out.withheld.push_back(key);
  };
  bool helpers_dropped = false;
  bool proxy_refused = false;
  std::vector<std::string> done;
  for (const Entry& entry : repository) {
    const std::string& key = entry.key;
    if (is_credential_helper(key)) {
      withhold(key);
      if (helpers_dropped) continue;
      helpers_dropped = true;
      // An empty helper empties the list read so far, the user's too: the
      // user's are named again after it, in the order git read them.
      add("credential.helper", "");
      // Each listing (the repository's, each submodule's) holds the user's
      // entries again: they are named once.
      std::vector<const Entry*> named;
      for (const Entry& mine : user_entries) {
        if (!is_credential_helper(mine.key) || mine.key.find('=') != std::string::npos) continue;
        if (std::any_of(named.begin(), named.end(), [&](const Entry* seen) {
              return seen->key == mine.key && seen->value == mine.value;
            })) {
          continue;
        }
        named.push_back(&mine);
        add(mine.key, mine.value);
      }
      continue;
    }
    if (key == "core.gitproxy") {
      // Its first matching entry wins, and the repository's come before any
      // given here: git:// is not spoken at all.
      withhold(key);
      if (!proxy_refused) add("protocol.git.allow", "never");
      proxy_refused = true;
      continue;
    }
    if (key.starts_with("protocol.")) {
      // untrusted_folder_settings() says what is allowed; the repository's
      // wish is only named.
      if (key == "protocol.ext.allow" || key == "protocol.allow") withhold(key);
      continue;
    }
    if (matches(key, "remote.", ".uploadpack") || matches(key, "remote.", ".receivepack")) {
      // The first one git reads stands: the user's, or the command's option.
      withhold(key);
      const bool upload = key.ends_with(".uploadpack");
      std::optional<std::string>& chosen = upload ? out.upload_pack : out.receive_pack;
      if (chosen) continue;
      if (auto user = user_values.find(key); user != user_values.end()) {
        chosen = user->second;
      } else {
        chosen = upload ? "git-upload-pack" : "git-receive-pack";
      }
      continue;
    }
    // An alias or an update mode names a program only with a "!".
    if ((key.starts_with("alias.") || matches(key, "submodule.", ".update")) && !entry.value.starts_with("!")) continue;
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    // "-c" takes the key up to the first "=".
    if (key.find('=') != std::string::npos) return std::nullopt;
    std::string value;
    if (key == "core.hookspath") {
      value = "/dev/null";  // no folder of hooks at all, not even the user's
    } else if (auto user = user_values.find(key); user != user_values.end()) {
      value = user->second;
    } else if (key.starts_with("alias.")) {
      value = "";
    } else if (matches(key, "submodule.", ".update")) {
      value = "checkout";
    } else if (auto neutral = neutral_value(key, user_values, environment)) {
      value = std::move(*neutral);
    }
    withhold(key);
    add(key, value);
  }
  return out;
}

std::optional<std::vector<std::string>> repository_program_settings(std::string_view listing) {
  auto found = repository_program_settings_of(listing, [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  if (!found) return std::nullopt;
  return std::move(found->settings);
}

std::vector<std::string> with_transport_programs(std::vector<std::string> args, const RepositoryPrograms& programs) {
  if (args.empty()) return args;
  const std::string& command = args.front();
  // The option does not reach the fetches and pushes git runs in
  // submodules, which would read their own: those are left out.
  if ((command == "fetch" || command == "pull") && programs.upload_pack) {
    args.insert(args.begin() + 1, {"--upload-pack=" + *programs.upload_pack, "--no-recurse-submodules"});
  } else if (command == "push" && programs.receive_pack) {
    args.insert(args.begin() + 1, {"--receive-pack=" + *programs.receive_pack, "--recurse-submodules=no"});
  }
  return args;
}

std::string withheld_programs_note(const std::vector<std::string>& withheld) {
  if (withheld.empty()) return {};
  return "this folder is not trusted, so git did not run what the repository's own configuration names (" +
         kelvo_base::join(withheld, ", ") +
         "); if the remote needs it to sign in, trust the folder (run `kelvo --trust-workspace` in it, or answer "
         "\"Trust this folder\"; a client asks \"workspace/trust/set\") and sync again";
}

namespace {

// Whether git reaches `url` by starting a program on this machine in that
// repository: a path (with a "/" before any ":") or a file:// URL; not
// another URL, a host:path, nor a "<helper>::" address.
bool names_local_repository(std::string_view url) {
  std::size_t scheme = 0;
  while (scheme < url.size()) {
    const auto c = static_cast<unsigned char>(url[scheme]);
    if (!(std::isalnum(c) != 0 || (scheme > 0 && (c == '+' || c == '-' || c == '.')))) break;
    ++scheme;
  }
  if (url.substr(scheme).starts_with("::")) return false;
  if (url.starts_with("file://")) return true;
  if (scheme > 0 && url.substr(scheme).starts_with("://")) return false;
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// The folder git's receive-pack opens for a local `url` pushed to from
// `cwd`: "name" may mean "name.git", as git reads it.
fs::path local_repository_folder(std::string_view url, const fs::path& cwd, const GitRunOptions& options) {
  std::string text(url);
  if (url.starts_with("file://")) {
    text = std::string(url.substr(7));
    if (!text.starts_with('/')) {
      const std::size_t slash = text.find('/');
      text = slash == std::string::npos ? std::string() : text.substr(slash);  // file://host/path
    }
  } else if (text.starts_with("~/")) {
    if (auto home = variable(options, "HOME")) text = *home + text.substr(1);
  }
  fs::path folder(text);
  if (!folder.is_absolute()) folder = cwd / folder;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    if (fs::path suffixed = folder.string() + ".git"; fs::is_directory(suffixed, error)) return suffixed;
  }
  return folder;
}

// git's standard output for `args` run in `cwd` after `settings`; nothing
// when it fails.
kelvo_base::Task<std::optional<std::string>> git_answer(fs::path cwd, std::vector<std::string> args,
                                                        GitRunOptions options, std::vector<std::string> settings) {
  args.insert(args.begin(), settings.begin(), settings.end());
  auto running = run_git_process(std::move(cwd), without_repository_programs(std::move(args)), std::move(options));
  GitProcessRun ran = co_await std::move(running);
  if (!ran.output || ran.output->timed_out || !ran.output->status.success()) co_return std::nullopt;
  co_return std::move(ran.output->stdout_bytes);
}

// The remote a push given `args` goes to, as git picks it: the first word
// after "push" that is no option, else the current branch's push remote,
// else remote.pushDefault, else "origin".
kelvo_base::Task<std::string> pushed_remote(fs::path cwd, std::vector<std::string> args, GitRunOptions options,
                                            std::vector<std::string> settings) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") co_return i + 1 < args.size() ? args[i + 1] : std::string("origin");
    if (!args[i].starts_with("-")) co_return args[i];
  }
  std::string remote;
  auto heading = git_answer(cwd, {"symbolic-ref", "-q", "HEAD"}, options, settings);
  if (auto head = co_await std::move(heading)) {
    auto naming = git_answer(cwd, {"for-each-ref", "--format=%(push:remotename)", std::string(kelvo_base::trim(*head))},
                             options, settings);
    if (auto name = co_await std::move(naming)) remote = kelvo_base::trim(*name);
  } else {
    auto defaulting = git_answer(cwd, {"config", "--get", "remote.pushDefault"}, options, settings);
    if (auto name = co_await std::move(defaulting)) remote = kelvo_base::trim(*name);
  }
  co_return remote.empty() ? std::string("origin") : remote;
}

}  // namespace

kelvo_base::Task<std::optional<std::string>> local_receive_pack(fs::path cwd, std::vector<std::string> args,
                                                                GitRunOptions options,
                                                                std::vector<std::string> settings) {
  if (args.empty() || args.front() != "push") co_return std::nullopt;
  auto picking = pushed_remote(cwd, args, options, settings);
  const std::string remote = co_await std::move(picking);
  std::vector<std::string> urls;
  auto listing_urls = git_answer(cwd, {"remote", "get-url", "--push", "--all", remote}, options, settings);
  if (auto listed = co_await std::move(listing_urls)) {
    for (std::string_view line : kelvo_base::split(*listed, "\n")) {
      if (!kelvo_base::trim(line).empty()) urls.emplace_back(line);
    }
  } else {
    urls.push_back(remote);  // a URL given in place of a remote's name
  }
  // The receiving repository's own settings: git runs its receive-pack
  // without the push's "-c" settings, so they are named on its command line.
  GitRunOptions receiving_options = options;
  std::erase_if(receiving_options.env, [](const auto& entry) {
    return entry.first == "GIT_DIR" || entry.first == "GIT_WORK_TREE" || entry.first == "GIT_COMMON_DIR" ||
           entry.first == "GIT_INDEX_FILE" || entry.first == "GIT_OBJECT_DIRECTORY";
  });
  bool local = false;
  std::string listing;
  for (const std::string& url : urls) {
    if (!names_local_repository(url)) continue;
    local = true;
    const fs::path folder = local_repository_folder(url, cwd, options);
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;  // the push fails on its own
    auto running = run_git_process(folder, listing_args_for({}), receiving_options);
    GitProcessRun ran = co_await std::move(running);
    if (!ran.output) fail_listing(std::move(ran.start_error));
    if (!ran.output->timed_out && ran.output->status.code == 1) continue;  // nothing matches
    if (ran.output->timed_out || !ran.output->status.success()) {
      fail_listing(listing_failure(ran.output->stderr_bytes, ran.output->timed_out, ran.output->status.code));
    }
    listing += ran.output->stdout_bytes;
  }
  if (!local) co_return std::nullopt;
  std::vector<std::string> receiving = without_repository_programs(untrusted_folder_settings());
  const RepositoryProgramSettings own = settings_or_fail(listing, options);
  receiving.insert(receiving.end(), own.settings.begin(), own.settings.end());
  std::string command = "git";
  for (const std::string& arg : receiving) command += " " + kelvo_base::shell_quote(arg);
  co_return command + " receive-pack";
}

kelvo_base::Task<RepositoryPrograms> repository_programs(fs::path cwd, GitRunOptions options) {
  const ProgramPlan plan = program_plan(cwd, options);
  // One listing holds each source's entries in turn: the user's values are
  // the same in all, and a key any repository sets is overridden.
  std::string listing;
  for (const fs::path& source : plan.sources) {
    auto running = run_git_process(cwd, listing_args_for(source), options);
    GitProcessRun ran = co_await std::move(running);
    std::optional<kelvo_base::ProcessOutput>& output = ran.output;
    if (!output) fail_listing(std::move(ran.start_error));
    // git config answers 1 when nothing matches.
    if (!output->timed_out && output->status.code == 1) continue;
    if (output->timed_out || !output->status.success()) {
      fail_listing(listing_failure(output->stderr_bytes, output->timed_out, output->status.code));
    }
    listing += output->stdout_bytes;
  }
  co_return programs_of(settings_or_fail(listing, options), plan.trusted);
}

kelvo_base::Task<std::vector<std::string>> repository_program_overrides(fs::path cwd, GitRunOptions options) {
  auto finding = repository_programs(std::move(cwd), std::move(options));
  RepositoryPrograms programs = co_await std::move(finding);
  co_return std::move(programs.settings);
}

std::vector<std::string> repository_program_overrides_blocking(const fs::path& cwd, const GitRunOptions& options) {
  const ProgramPlan plan = program_plan(cwd, options);
  std::string listing;
  for (const fs::path& source : plan.sources) {
    kelvo_base::BlockingRunOptions run;
    run.argv = {"git"};
    for (std::string& arg : listing_args_for(source)) run.argv.push_back(std::move(arg));
    run.cwd = cwd.string();
    run.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    run.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
    run.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    run.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
    const auto result = kelvo_base::run_blocking(run);
    if (result.spawn_error != 0) fail_listing("git did not start");
    if (!result.timed_out && result.exit_code == 1) continue;
    if (!result.ok()) fail_listing(listing_failure({}, result.timed_out, result.exit_code));
    listing += result.output;
  }
  return programs_of(settings_or_fail(listing, options), plan.trusted).settings;
}

}  // namespace kelvo_ext_git::git
