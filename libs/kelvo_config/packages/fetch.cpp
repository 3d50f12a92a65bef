/*
 * Runs git and npm as child processes to bring a package into the store or to refresh one already
 * there. Everything goes through run_captured, which reports failures in its result; its callers
 * turn them into exceptions, or into diagnostics where a package can do without the step. The two
 * store fetches build a complete staging folder next to the destination, with dependencies
 * included, and swap it in as their last step, while git_reconcile_existing changes an existing
 * clone in place.
 */
#include "kelvo_config/packages/fetch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/packages/fsutil.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;
// Child output may hold bytes that are not valid UTF-8, so it is converted before trimming. The
// trim also takes off the line end that git prints after a commit name.
std::string trimmed(std::string_view text) { return std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(text))); }

using Child = CapturedRun;

}  // namespace

// Never throws for a child that fails: a nonzero spawn_error means it did not start, while
// spawn_error 0 with success false means it ran and failed. argv must not be empty, since argp[0]
// names the program. The call blocks without a time limit until both outputs are closed and the
// child has ended.
CapturedRun run_captured(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
                         const std::vector<std::string>& extra_env) {
  Child child;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // copy of a write end would hold back end of file. The copies that dup2 makes at 1 and 2 do not
  // carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    child.spawn_error = errno;
    return child;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    child.spawn_error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return child;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) {
      // The name is compared with its "=", so "GIT_TERMINAL_PROMPT=0" replaces the entry beginning
      // "GIT_TERMINAL_PROMPT=" but not a longer name with the same start. Each extra entry must
      // therefore contain a "=".
      std::string_view name = std::string_view(extra).substr(0, extra.find('=') + 1);
      if (entry.substr(0, name.size()) == name) replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& extra : extra_env) env_text.push_back(extra);
  std::vector<char*> envp;
  // The pointers refer into the strings of env_text, which must not grow or change from here until
  // the spawn. The same holds for args and argp below.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. The pipe ends have to be duplicated
  // onto 1 and 2 before everything from 3 upwards is closed, or there would be nothing left to
  // duplicate.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Descriptors opened without close-on-exec (sockets among them) stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string dir = cwd ? cwd->string() : std::string();
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  kelvo_base::set_default_child_signals(attr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number instead of setting errno. The parent's write ends are
  // already closed at this point; if they stayed open, the reads below would never reach end of
  // file.
  if (rc != 0) {
    child.spawn_error = rc;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return child;
  }
  // Both pipes are served together. Reading one to its end first could hang for good: the child
  // would block on the other pipe once that was full, and never finish the first.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&child.out, &child.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data gives a read of 0,
      // which closes the pipe below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the slot stays in the array without waking the
        // loop again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Descriptors are still open here only if poll failed with something other than an interruption.
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and counts as failed.
  child.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return child;
}

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A value that git would read as an option is refused outright.
void refuse_option_like(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-') {
    throw Error("git " + std::string(what) + " " + kelvo_base::debug_quote(value) + " must not begin with \"-\"");
  }
}

// Used while another error is on its way out, and in a destructor, so its own failure must not
// replace that error or throw. A path that does not exist is no error.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::optional<std::string> rev_parse_head(const fs::path& dir) {
  try {
    return run_git({"rev-parse", "HEAD"}, dir);
  } catch (const Error&) {
    // The commit is only reported: the checkout stands without its name.
    return std::nullopt;
  }
}

}  // namespace

std::string run_git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
  // The setting stands before the subcommand because git accepts -c only there. Error messages
  // below are built from args, so they show the command without it.
  std::vector<std::string> argv = {"git", "-c", "protocol.ext.allow=never"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child = run_captured(argv, cwd, {"GIT_TERMINAL_PROMPT=0"});
  if (child.spawn_error == ENOENT) throw Error("git not found on PATH; install git to use git package sources");
  if (child.spawn_error != 0) throw Error(kelvo_base::os_error_message(child.spawn_error)).context("run git");
  if (!child.success) throw Error("git " + joined(args) + " failed: " + trimmed(child.err));
  return trimmed(child.out);
}

// Clones into a staging folder, notes the commit, installs the dependencies and then swaps. If a
// step after the staging path is set up fails, the stage is removed and the destination keeps what
// it had.
FetchResult git_fetch_into_store(const std::string& url, const std::optional<std::string>& ref,
                                 const fs::path& destination, const std::vector<std::string>& npm_command,
                                 bool allow_scripts) {
  refuse_option_like("URL", url);
  if (ref) refuse_option_like("ref", *ref);
  fs::path stage = staging_sibling(destination, "git-stage");
  std::error_code ec;
  // A bare relative destination gives a stage without a parent path, and create_directories
  // reports an error for an empty path.
  if (stage.has_parent_path()) {
    fs::create_directories(stage.parent_path(), ec);
    if (ec) {
      throw Error(kelvo_base::os_error_message(ec.value()))
          .context("create store directory " + path_text(stage.parent_path()));
    }
  }
  FetchResult result;
  try {
    if (ref) {
      try {
        // --branch accepts branch and tag names, so "main" is settled here while a commit hash
        // goes to the fallback. The fallback is taken on any error, network trouble included, and
        // the error that reaches the caller is then that of the full clone or the checkout.
        run_git({"clone", "--depth", "1", "--branch", *ref, "--", url, stage.string()});
      } catch (const Error&) {
        // A commit cannot be cloned shallowly by name: the whole history, then
        // a detached checkout.
        remove_quietly(stage);
        try {
          run_git({"clone", "--", url, stage.string()});
        } catch (const Error& e) {
          throw Error(e).context("git clone " + url + " failed");
        }
        try {
          // The closing "--" makes git read the ref as a revision even if a file in the clone has
          // the same name.
          run_git({"checkout", "--detach", *ref, "--"}, stage);
        } catch (const Error& e) {
          throw Error(e).context("git checkout " + *ref + " in clone of " + url + " failed");
        }
      }
    } else {
      try {
        run_git({"clone", "--depth", "1", "--", url, stage.string()});
      } catch (const Error& e) {
        throw Error(e).context("git clone " + url + " failed");
      }
    }
    result.resolved = rev_parse_head(stage);
    // Done in the stage, so a failing npm run leaves an earlier install untouched. A missing npm
    // only adds a diagnostic and the fetch goes on.
    install_node_dependencies(stage, npm_command, allow_scripts, result.diagnostics);
    swap_dir_into_place(stage, destination);
  } catch (...) {
    remove_quietly(stage);
    throw;
  }
  return result;
}

// Brings an existing clone to the wanted commit in place: fetch, choose the commit, clean,
// reinstall dependencies. Local edits are discarded. There is no stage to fall back on, so an
// error midway leaves the folder as the last finished step made it.
std::optional<std::string> git_reconcile_existing(const fs::path& dir, const std::optional<std::string>& ref,
                                                  const std::vector<std::string>& npm_command, bool allow_scripts) {
  if (ref) refuse_option_like("ref", *ref);
  std::error_code ec;
  if (!fs::exists(dir / ".git", ec)) throw Error(path_text(dir) + " is not a git clone; reinstall the package");
  try {
    // --force lets a tag that moved on the remote replace the local one. If this form fails, a
    // plain fetch gets a second chance.
    run_git({"fetch", "--tags", "--force", "origin"}, dir);
  } catch (const Error&) {
    try {
      run_git({"fetch", "origin"}, dir);
    } catch (const Error& e) {
      throw Error(e).context("git fetch in " + path_text(dir) + " failed");
    }
  }
  if (ref) {
    bool branch = true;
    try {
      // Tells branches from other refs: "main" exists as refs/remotes/origin/main, whereas a tag
      // or a commit hash normally has no entry there and is checked out detached.
      run_git({"rev-parse", "--verify", "refs/remotes/origin/" + *ref}, dir);
    } catch (const Error&) {
      branch = false;
    }
    if (branch) {
      run_git({"checkout", "--force", *ref, "--"}, dir);
      // The checkout alone would stop at the old position of the local branch; the reset moves it
      // to the commit just fetched.
      run_git({"reset", "--hard", "origin/" + *ref, "--"}, dir);
    } else {
      try {
        run_git({"checkout", "--force", "--detach", *ref, "--"}, dir);
      } catch (const Error&) {
        try {
          // The general fetch may not have brought this ref, so it is asked for by name. git
          // records the result in FETCH_HEAD, which is what gets checked out next.
          run_git({"fetch", "origin", "--", *ref}, dir);
        } catch (const Error& e) {
          throw Error(e).context("git fetch of ref " + *ref + " failed");
        }
        try {
          run_git({"checkout", "--force", "--detach", "FETCH_HEAD", "--"}, dir);
        } catch (const Error& e) {
          throw Error(e).context("git checkout of ref " + *ref + " failed");
        }
      }
    }
  } else {
    // Without a ref the clone follows the remote's default branch. The locally recorded
    // origin/HEAD is tried first, then the remote itself is asked, and a plain pull is the last
    // resort.
    std::optional<std::string> branch;
    try {
      std::string head = run_git({"symbolic-ref", "refs/remotes/origin/HEAD"}, dir);
      constexpr std::string_view kPrefix = "refs/remotes/origin/";
      // "refs/remotes/origin/main" gives "main". Cutting off the prefix, not splitting at the last
      // slash, keeps names such as "release/next" whole.
      if (head.compare(0, kPrefix.size(), kPrefix) == 0) branch = head.substr(kPrefix.size());
    } catch (const Error&) {
      try {
        std::string shown = run_git({"remote", "show", "origin"}, dir);
        for (std::string_view line : kelvo_base::split(shown, "\n")) {
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          line = kelvo_base::trim(line);
          constexpr std::string_view kHead = "HEAD branch:";
          // Looks for the line "HEAD branch: main", from which "main" is taken. An "(unknown)"
          // from git is no name and leaves the branch unset.
          if (line.substr(0, kHead.size()) != kHead) continue;
          std::string_view value = kelvo_base::trim(line.substr(kHead.size()));
          if (value.empty() || value == "(unknown)") continue;
          branch = std::string(value);
          break;
        }
      } catch (const Error&) {
        // no branch known: the default below applies
      }
    }
    if (branch && !branch->empty() && branch->front() != '-') {
      run_git({"reset", "--hard", "origin/" + *branch, "--"}, dir);
    } else {
      try {
        // --ff-only makes git fail rather than create a merge commit when the two histories have
        // parted.
        run_git({"pull", "--ff-only"}, dir);
      } catch (const Error& e) {
        throw Error(e).context("git pull in " + path_text(dir) + " failed");
      }
    }
  }
  // Removes untracked and ignored files, which usually takes in node_modules, so the dependency
  // install has to come afterwards. It also has to follow the checkout, since the chosen commit
  // decides which files are tracked.
  run_git({"clean", "-fdx"}, dir);
  auto resolved = rev_parse_head(dir);
  // This function returns only the commit, so the notes about a skipped install end here; a failed
  // install still throws.
  std::vector<std::string> dropped;
  install_node_dependencies(dir, npm_command, allow_scripts, dropped);
  return resolved;
}

// Has three outcomes: a silent return when there is nothing to install, a diagnostic when npm is
// not available, and an exception when npm could not be started for another reason or ran and
// failed.
void install_node_dependencies(const fs::path& dir, const std::vector<std::string>& npm_command, bool allow_scripts,
                               std::vector<std::string>& diagnostics) {
  std::error_code ec;
  // symlink_status does not follow links, so a package.json that is a link counts as absent.
  if (!fs::is_regular_file(fs::symlink_status(dir / "package.json", ec))) return;
  if (npm_command.empty()) {
    diagnostics.push_back("skipped node dependency install: npm command is empty");
    return;
  }
  // npm_command may hold several words, a program and its leading arguments; the subcommand goes
  // after all of them.
  std::vector<std::string> argv = npm_command;
  argv.push_back("install");
  if (!allow_scripts) argv.push_back("--ignore-scripts");
  for (const char* flag : {"--omit=dev", "--no-audit", "--no-fund"}) argv.push_back(flag);
  Child child = run_captured(argv, dir);
  std::string program = kelvo_base::debug_quote(npm_command.front());
  if (child.spawn_error == ENOENT) {
    diagnostics.push_back("skipped node dependency install: npm command " + program +
                          " not found (set `[packages] npm_command` in config.toml if this package needs node "
                          "dependencies)");
    return;
  }
  if (child.spawn_error != 0) {
    throw Error(kelvo_base::os_error_message(child.spawn_error))
        .context("run npm command " + program + " in " + path_text(dir));
  }
  if (!child.success) throw Error("node dependency install in " + path_text(dir) + " failed: " + trimmed(child.err));
}

namespace {

// npm puts a package's dependencies beside it in the top node_modules, so copying the package
// folder alone would lose them. This copies those neighbours into the package's own node_modules,
// leaving out the package itself and whatever is already there.
void merge_hoisted(const fs::path& from, const fs::path& to, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  std::size_t slash = name.find('/');
  bool scoped = slash != std::string::npos;
  std::string scope = scoped ? name.substr(0, slash) : std::string();
  std::string rest = scoped ? name.substr(slash + 1) : std::string();
  auto exists = [](const fs::path& p) {
    std::error_code e;
    return fs::exists(p, e);
  };
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    std::string x = entry.filename().string();
    std::error_code type_error;
    auto status = it->symlink_status(type_error);
    bool is_dir = !type_error && fs::is_directory(status);
    // Scope folders are merged one level deeper. Treated as single entries, a scope already
    // present in the target would hide its other packages.
    if (!x.empty() && x.front() == '@' && is_dir) {
      std::error_code list_error;
      for (fs::directory_iterator inner(entry, list_error), inner_end; !list_error && inner != inner_end;
           inner.increment(list_error)) {
        std::string y = inner->path().filename().string();
        // For the name "@x/a", scope is "@x" and rest is "a": "@x/a" is skipped as the package
        // itself, while "@x/b" is copied.
        if (scoped && scope == x && rest == y) continue;
        if (!exists(to / x / y)) copy_dir_recursive(inner->path(), to / x / y);
      }
      continue;
    }
    if (!scoped && x == name) continue;
    // A copy nested inside the package is the version npm chose for it and must win over the
    // neighbour of the same name.
    if (exists(to / x)) continue;
    if (is_dir) {
      copy_dir_recursive(entry, to / x);
    } else {
      std::error_code e;
      // The target folder may not exist yet when the first entry copied is a plain file.
      fs::create_directories(to, e);
      if (e) throw Error(kelvo_base::os_error_message(e.value())).context("create " + path_text(to));
      fs::copy(entry, to / x, fs::copy_options::copy_symlinks, e);
      if (e) throw Error(kelvo_base::os_error_message(e.value())).context("copy " + path_text(entry));
    }
  }
}

}  // namespace

// Installs into a temporary prefix, then copies the package and its neighbours to a stage beside
// the destination and swaps that in. The copy is needed because the temporary folder may be on
// another file system, where a rename fails.
FetchResult npm_fetch_into_store(const std::vector<std::string>& npm_command, const std::string& name,
                                 const std::optional<std::string>& version, bool allow_scripts,
                                 const fs::path& destination) {
  if (npm_command.empty()) {
    throw Error("npm command is empty; set `[packages] npm_command` in config.toml or leave it unset");
  }
  fs::path temp = fs::temp_directory_path() / ("kelvo-npm-" + unique_suffix());
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) throw Error(kelvo_base::os_error_message(ec.value())).context("create npm staging dir " + path_text(temp));
  // Removes the temporary prefix on every way out from here, exceptions included.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{temp};

  // The name "tool" without a version becomes "tool@latest".
  std::string spec = name + "@" + version.value_or("latest");
  std::vector<std::string> argv = npm_command;
  argv.push_back("install");
  argv.push_back(spec);
  if (!allow_scripts) argv.push_back("--ignore-scripts");
  // --prefix has to stay last, because the argument pushed next is its value.
  for (const char* flag : {"--omit=dev", "--no-audit", "--no-fund", "--prefix"}) argv.push_back(flag);
  argv.push_back(temp.string());
  std::string program = kelvo_base::debug_quote(npm_command.front());
  std::string failed = "npm install of " + spec + " failed";
  Child child = run_captured(argv, std::nullopt);
  if (child.spawn_error == ENOENT) {
    throw Error("npm command " + program + " not found; install npm or set `[packages] npm_command` in config.toml")
        .context(failed);
  }
  if (child.spawn_error != 0) {
    throw Error(kelvo_base::os_error_message(child.spawn_error)).context("run npm command " + program).context(failed);
  }
  if (!child.success) {
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    throw Error(npm_command.front() + " " + joined(rest) + " failed: " + trimmed(child.err)).context(failed);
  }

  fs::path installed = temp / "node_modules";
  for (std::string_view part : kelvo_base::split(name, "/")) installed /= std::string(part);
  // Exit status 0 is not taken as proof: the package folder must really be there, and a link in
  // its place is refused.
  if (!fs::is_directory(fs::symlink_status(installed, ec))) {
    throw Error("npm install of " + spec + " did not produce " + path_text(installed) +
                "; the package may not exist");
  }
  FetchResult result;
  try {
    // Read from the installed manifest, so a request for "latest" reports the actual version
    // number.
    kelvo_base::Json manifest = kelvo_base::parse_json(kelvo_base::read_file(installed / "package.json"));
    if (const auto* v = manifest.find("version"); v != nullptr && v->is_string()) result.resolved = v->get_string();
  } catch (const std::exception&) {
    // a manifest without a readable version leaves the version unresolved
  }
  fs::path stage = staging_sibling(destination, "npm-stage");
  if (stage.has_parent_path()) {
    fs::create_directories(stage.parent_path(), ec);
    if (ec) {
      throw Error(kelvo_base::os_error_message(ec.value()))
          .context("create store directory " + path_text(stage.parent_path()));
    }
  }
  try {
    copy_dir_recursive(installed, stage);
    // Comes after the package copy, so that dependencies nested in the package are already in
    // place and are kept.
    merge_hoisted(temp / "node_modules", stage / "node_modules", name);
    swap_dir_into_place(stage, destination);
  } catch (...) {
    remove_quietly(stage);
    throw;
  }
  return result;
}

}  // namespace kelvo_config::packages
