#include "kelvo_ext_git/git/repository_programs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// one's name holds one of these words, and an include may bring one in.
bool mentions_programs(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    auto text = lowered_text(file);
    if (!text || text->find("filter") != std::string::npos || text->find("textconv") != std::string::npos ||
        text->find("hookspath") != std::string::npos || text->find("include") != std::string::npos) {
      return true;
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

std::vector<std::string> settings_or_fail(std::string_view listing) {
  auto settings = repository_program_settings(listing);
  if (!settings) fail_listing("a setting that names a program cannot be overridden");
  return std::move(*settings);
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

// No hooks at all while the folder is not trusted, then the listing's
// settings: git runs the hooks of the repository's own .git/hooks folder
// (post-index-change for an add or a status that refreshes the index,
// post-checkout for a restore, reference-transaction and pre-push for a
// sync) whether or not its configuration names one.
std::vector<std::string> with_hooks_off_untrusted(std::vector<std::string> settings, bool trusted) {
  if (!trusted) settings.insert(settings.begin(), {"-c", "core.hookspath=/dev/null"});
  return settings;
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
          "^(filter\\..*\\.(clean|smudge|process|required)|diff\\..*\\.textconv|core\\.hookspath)$"};
}

std::optional<std::vector<std::string>> repository_program_settings(std::string_view listing) {
  // Each entry: scope NUL key, then LF value when it has one, NUL.
  std::vector<std::string> repository_keys;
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
    const std::string key(entry.substr(0, line));
    const std::string value(line == std::string_view::npos ? "true" : entry.substr(line + 1));
    if (user_scope(scope)) {
      user_values[key] = value;
    } else if (std::find(repository_keys.begin(), repository_keys.end(), key) == repository_keys.end()) {
      repository_keys.push_back(key);
    }
  }
  std::vector<std::string> settings;
  for (const std::string& key : repository_keys) {
    // "-c" takes the key up to the first "=".
    if (key.find('=') != std::string::npos) return std::nullopt;
    std::string value;
    if (key == "core.hookspath") {
      value = "/dev/null";  // no folder of hooks at all, not even the user's
    } else if (auto user = user_values.find(key); user != user_values.end()) {
      value = user->second;
    } else if (key.ends_with(".required")) {
      value = "false";
    }
    settings.push_back("-c");
    settings.push_back(key + "=" + value);
  }
  return settings;
}

kelvo_base::Task<std::vector<std::string>> repository_program_overrides(fs::path cwd, GitRunOptions options) {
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
  co_return with_hooks_off_untrusted(settings_or_fail(listing), plan.trusted);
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
  return with_hooks_off_untrusted(settings_or_fail(listing), plan.trusted);
}

}  // namespace kelvo_ext_git::git
