/*
 * Creates and removes Git worktrees as forks of a repository by running the git program as a child
 * process. Git calls made here go through run_git_raw, mostly by way of run_git, which turns a
 * failed exit into an error. Creation finds the root, demands a clean status, picks a free folder
 * and branch, adds the worktree and then records ownership. Removal relies on that record: it
 * deletes only a worktree that git lists and that has an ownership record. Paths are made
 * canonical before they are compared, so a symlinked spelling still matches.
 */
#include "kelvo_ext_git/worktree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_git/git/command.hpp"
#include "kelvo_ext_git/git/repository_programs.hpp"
#include "kelvo_ext_git/ownership.hpp"

namespace kelvo_ext_git::worktree {

namespace forks = kelvo_api::forks;

namespace {

constexpr std::size_t kMaxForkNameBytes = 64;
constexpr int kMaxCandidates = 1000;

std::string trimmed(const std::string& text) { return std::string(kelvo_base::trim(text)); }

// git -C folder args, run to its end; throws only when git cannot start,
// with `start_context` around the start error.
kelvo_base::Task<kelvo_base::ProcessOutput> run_git_raw(std::filesystem::path folder, std::vector<std::string> args,
                                                        std::string start_context,
                                                        std::chrono::steady_clock::duration timeout) {
  // A later -c setting wins over an earlier one in git, and global options must stand before the
  // subcommand. The order is therefore -C folder, the override settings, then args, which may open
  // with -c options of their own.
  kelvo_base::ProcessOptions process;
  process.program = "git";
  process.args = git::without_repository_programs({"-C", folder.string()});
  std::optional<kelvo_base::ProcessOutput> output;
  std::string start_error;
  try {
    git::GitRunOptions listing;
    listing.timeout = timeout;
    auto overriding = git::repository_program_overrides(folder, std::move(listing));
    std::vector<std::string> settings = co_await std::move(overriding);
    process.args.insert(process.args.end(), settings.begin(), settings.end());
    process.args.insert(process.args.end(), args.begin(), args.end());
    auto running = kelvo_base::run_process(std::move(process), timeout);
    output = co_await std::move(running);
  } catch (const std::exception& e) {
    start_error = e.what();
  }
  // A failure while collecting the settings leaves output empty too, so it is reported under
  // start_context just like a failed start.
  if (!output) {
    kelvo_base::Error error(std::move(start_error));
    throw std::move(error.context(std::move(start_context)));
  }
  // A timeout is returned, not thrown. The exit code is cleared and stderr replaced, so the text
  // run_git quotes for a failure names the limit: a timeout of 90 seconds gives "timed out after
  // 90s". Fractions of a second are cut off.
  if (output->timed_out) {
    output->status.code = std::nullopt;
    output->stderr_bytes = "timed out after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s";
  }
  co_return std::move(*output);
}

// Compares whole path elements, not characters: /r/forks2 is not under /r/forks, though the
// strings share a prefix. A path counts as under itself. Nothing is resolved here, so both sides
// should already be canonical.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// lstat does not follow links, so a dangling symlink also counts as taken; a check that followed
// it would call the name free.
bool path_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joined(const std::vector<std::string>& lines, std::size_t max) {
  auto count = static_cast<std::ptrdiff_t>(std::min(max, lines.size()));
  std::vector<std::string> first(lines.begin(), lines.begin() + count);
  return kelvo_base::join(first, "\n");
}

// Keeps a fork base inside the repository out of its status, once.
void exclude_from_status(const std::filesystem::path& common_dir, const std::string& pattern) {
  std::filesystem::path info = common_dir / "info";
  std::filesystem::path exclude = info / "exclude";
  std::optional<std::string> text = kelvo_base::read_file_if_exists(exclude);
  if (text) {
    for (auto line : kelvo_base::split_lines(*text)) {
      if (kelvo_base::trim_end(line) == pattern) return;
    }
  }
  std::filesystem::create_directories(info);
  std::string content = text.value_or("");
  // Without this, a last line lacking its line feed would run together with the comment line added
  // next.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += "# Kelvo worktree forks\n" + pattern + "\n";
  // Gives the file the mode an ordinary create would: with a umask of 022, 0666 becomes 0644.
  kelvo_base::write_file_atomic(exclude, content, 0666 & ~kelvo_base::process_umask());
}

// Rethrows `failure` with `message` as its new outermost context.
[[noreturn]] void rethrow_with(std::exception_ptr failure, std::string message) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    kelvo_base::rethrow_with_context(std::move(message));
  }
}

}  // namespace

// Parameters are taken by value because a coroutine can outlive the caller's temporaries; the
// frame must own them across each suspension.
kelvo_base::Task<std::string> run_git(std::filesystem::path folder, std::vector<std::string> args,
                                      std::chrono::steady_clock::duration timeout) {
  // Built before args is moved away, since the failure message needs it as well.
  std::string text = kelvo_base::join(args, " ");
  auto running = run_git_raw(std::move(folder), std::move(args), "run git " + text, timeout);
  kelvo_base::ProcessOutput out = co_await std::move(running);
  if (!out.status.success()) {
    throw kelvo_base::Error("git " + text + " failed: " +
                            std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(out.stderr_bytes))));
  }
  co_return kelvo_base::from_utf8_lossy(out.stdout_bytes);
}

// Inside a linked worktree this gives that worktree's own top folder, not the main one;
// source_root_for_worktree goes through the common directory for that.
kelvo_base::Task<std::filesystem::path> repo_root(std::filesystem::path folder) {
  auto running = run_git_raw(folder, {"rev-parse", "--show-toplevel"}, "run git rev-parse --show-toplevel",
                             kForkGitTimeout);
  kelvo_base::ProcessOutput out = co_await std::move(running);
  if (!out.status.success()) {
    throw kelvo_base::Error(folder.string() +
                            " is not inside a Git repository; native worktree forks require Git (a future sandbox "
                            "fork provider will support non-Git workspaces)");
  }
  std::string top = trimmed(kelvo_base::from_utf8_lossy(out.stdout_bytes));
  co_return kelvo_base::with_context("canonicalize repo root " + top,
                                     [&] { return std::filesystem::canonical(top); });
}

kelvo_base::Task<std::vector<std::filesystem::path>> list_worktree_paths(std::filesystem::path root) {
  // -z: a worktree folder may have a line feed in its name.
  auto listing = run_git(std::move(root), {"worktree", "list", "--porcelain", "-z"});
  std::string out = co_await std::move(listing);
  std::vector<std::filesystem::path> paths;
  for (const auto& field : git::split_nul(out)) {
    // Other fields, such as HEAD and branch, are passed over. The prefix "worktree " is 9 bytes
    // long, hence substr(9) below.
    if (field.rfind("worktree ", 0) != 0) continue;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(field.substr(9), ec);
    // A worktree whose folder is gone can't be made canonical and is left out, though git may
    // still list it.
    if (!ec) paths.push_back(std::move(canonical));
  }
  co_return paths;
}

kelvo_base::Task<std::filesystem::path> source_root_for_worktree(std::filesystem::path worktree) {
  auto asking = run_git(worktree, {"rev-parse", "--git-common-dir"});
  std::filesystem::path common(trimmed(co_await std::move(asking)));
  // Git may answer relative to the folder it ran in. For the main worktree /r, ".git" becomes
  // /r/.git and the result is /r; a linked worktree gets the same /r from an absolute answer.
  if (common.is_relative()) common = worktree / common;
  common = kelvo_base::normalize_lexically(common);
  if (!common.has_parent_path() || common.parent_path() == common) {
    throw kelvo_base::Error("cannot resolve repository root for the fork");
  }
  std::filesystem::path parent = common.parent_path();
  std::error_code ec;
  auto canonical = std::filesystem::canonical(parent, ec);
  co_return ec ? parent : canonical;
}

// The name becomes a folder name and part of a branch name. With no '/' allowed and no leading
// '.', it can't be "..", nor add path levels. The empty check must come first, because front()
// needs a character.
void check_fork_name(const std::string& name) {
  if (name.empty()) throw kelvo_base::Error("fork name is required");
  if (name.size() > kMaxForkNameBytes) throw kelvo_base::Error("fork name is too long (max 64 characters)");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) {
      throw kelvo_base::Error("fork name " + kelvo_base::debug_quote(name) +
                              " may only contain letters, digits, '-', '_', and '.'");
    }
  }
  if (name.front() == '-' || name.front() == '.') {
    throw kelvo_base::Error("fork name " + kelvo_base::debug_quote(name) + " cannot start with '-' or '.'");
  }
}

std::string exclude_pattern(const std::filesystem::path& root, const std::filesystem::path& folder) {
  std::string relative = folder.lexically_relative(root).generic_string();
  std::string pattern = "/";
  for (char c : relative) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '!' || c == '#' || c == ' ') pattern += '\\';
    pattern += c;
  }
  if (pattern.back() != '/') pattern += '/';
  return pattern;
}

// Takes no repository lock itself, unlike remove_worktree_fork. The folder and branch checks are
// separate steps from the git call that uses their results, so a caller that needs them to stay
// true must hold the lock.
kelvo_base::Task<GitWorktreeFork> create_worktree_fork_unlocked(std::filesystem::path source, std::string name,
                                                                std::optional<std::filesystem::path> base_dir,
                                                                std::optional<forks::ForkOwnership> ownership) {
  auto finding = repo_root(source);
  std::filesystem::path root = co_await std::move(finding);
  check_fork_name(name);

  auto status_task = run_git(root, {"-c", "core.quotePath=false", "status", "--porcelain"});
  std::string status = co_await std::move(status_task);
  std::vector<std::string> dirty;
  for (auto line : kelvo_base::split_lines(status)) {
    if (line.empty()) continue;
    std::string_view path = line.size() > 3 ? line.substr(3) : std::string_view();
    if (path == ".kelvo" || path.rfind(".kelvo/", 0) == 0) continue;
    dirty.emplace_back(line);
  }
  if (!dirty.empty()) {
    throw kelvo_base::Error(
        "source workspace has uncommitted changes (tracked or untracked); commit or stash them before forking so the "
        "child worktree matches what you see:\n" +
        joined(dirty, 5));
  }

  std::filesystem::path base = base_dir ? *base_dir : root / ".kelvo" / "worktrees";
  kelvo_base::with_context("create worktree base " + base.string(), [&] { std::filesystem::create_directories(base); });
  // Has to follow the creation, as canonical fails on a missing path. The is_under test against
  // the canonical root below depends on it.
  base = kelvo_base::with_context("canonicalize worktree base " + base.string(),
                                  [&] { return std::filesystem::canonical(base); });

  std::string folder_name;
  // Tries the plain name first, then numbered ones: if "demo" exists, "demo-2" is next, up to
  // "demo-1000". The loop stops at the first free name.
  for (int n = 1; n <= kMaxCandidates && folder_name.empty(); ++n) {
    std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
    if (!path_taken(base / candidate)) folder_name = candidate;
  }
  if (folder_name.empty()) throw kelvo_base::Error("too many existing forks named " + name);
  std::filesystem::path worktree_path = base / folder_name;
  if (!is_under(worktree_path, base)) {
    throw kelvo_base::Error("fork worktree path " + worktree_path.string() + " escapes the configured base " +
                            base.string());
  }

  // Fails in a repository without commits, so nothing has been added when that error is thrown.
  auto head_task = run_git(root, {"rev-parse", "HEAD"});
  std::string head = trimmed(co_await std::move(head_task));
  std::optional<std::string> source_branch;
  try {
    auto branch_task = run_git(root, {"symbolic-ref", "--short", "-q", "HEAD"});
    std::string branch = trimmed(co_await std::move(branch_task));
    if (!branch.empty()) source_branch = std::move(branch);
  } catch (const std::exception&) {
    // A detached head has no branch to name; the fork still records its commit.
  }

  std::string branch;
  // The branch can be taken while the folder is free, because git worktree remove keeps the
  // branch. Forking "demo" again after its removal gives folder "demo" with branch
  // "kelvo/fork/demo-b2". run_git_raw is used since a failed exit is an expected answer here.
  for (int n = 1; n <= kMaxCandidates && branch.empty(); ++n) {
    std::string candidate = "kelvo/fork/" + folder_name;
    if (n > 1) candidate += "-b" + std::to_string(n);
    auto verifying = run_git_raw(root, {"rev-parse", "--verify", "-q", "refs/heads/" + candidate},
                                 "run git rev-parse --verify", kForkGitTimeout);
    kelvo_base::ProcessOutput out = co_await std::move(verifying);
    if (!out.status.success()) branch = candidate;
  }
  if (branch.empty()) throw kelvo_base::Error("too many existing fork branches for " + folder_name);

  // A base inside the repository would show up in the parent's own status.
  if (is_under(base, root)) {
    auto common_task = ownership::git_path(root, "--git-common-dir");
    std::filesystem::path common = co_await std::move(common_task);
    // When the base is the root itself, its relative path would be "." and name no folder, so the
    // new worktree alone is excluded.
    std::string pattern = exclude_pattern(root, base == root ? worktree_path : base);
    kelvo_base::with_context("exclude worktree base " + base.string(), [&] { exclude_from_status(common, pattern); });
  }

  std::exception_ptr add_error;
  try {
    // Its checkout would run the repository's post-checkout hook, as a commit
    // would run its commit hooks.
    auto adding = run_git(
        root, {"-c", "core.hooksPath=/dev/null", "worktree", "add", "-b", branch, worktree_path.string(), "HEAD"});
    (void)co_await std::move(adding);
  } catch (...) {
    add_error = std::current_exception();
  }
  if (add_error) rethrow_with(add_error, "create git worktree at " + worktree_path.string());

  GitWorktreeFork fork{"fork-" + folder_name, root, worktree_path, branch, head, source_branch};
  // The error is kept and handled after the catch block, because the cleanup awaits and C++
  // forbids co_await inside a handler.
  std::exception_ptr record_error;
  try {
    auto recording = ownership::record_created(fork, std::move(ownership));
    co_await std::move(recording);
  } catch (...) {
    record_error = std::current_exception();
  }
  // A worktree without a record could not be removed by remove_worktree_fork, so it is taken back
  // here. The recording error stays the one reported; a failed cleanup only adds to its message.
  if (record_error) {
    std::string cleanup;
    try {
      auto removing = run_git(root, {"worktree", "remove", worktree_path.string()});
      (void)co_await std::move(removing);
    } catch (const std::exception& e) {
      // Told with the error: the user has a work tree left to remove by hand.
      cleanup = std::string(" (the worktree at ") + worktree_path.string() + " is left: " + e.what() + ")";
    }
    rethrow_with(record_error, "persist Git fork ownership" + cleanup);
  }
  co_return fork;
}

kelvo_base::Task<void> remove_worktree_fork(std::filesystem::path folder, std::filesystem::path worktree) {
  // Taken before anything is read and kept in the coroutine frame to the end, so the checks and
  // the removal happen under the same lock.
  auto locking = ownership::lock_repository(folder);
  ownership::RepositoryLock lock = co_await std::move(locking);
  auto finding = repo_root(folder);
  std::filesystem::path root = co_await std::move(finding);
  auto listing = list_worktree_paths(root);
  std::vector<std::filesystem::path> paths = co_await std::move(listing);
  std::filesystem::path canonical = kelvo_base::with_context(
      "fork worktree " + worktree.string() + " does not exist", [&] { return std::filesystem::canonical(worktree); });
  // root is the worktree that contains folder, so a call made from within the fork to be removed
  // is refused here too.
  if (canonical == root) throw kelvo_base::Error("refusing to remove the primary worktree " + root.string());
  // Both sides are canonical, so a worktree given through a symlink is still found.
  if (std::find(paths.begin(), paths.end(), canonical) == paths.end()) {
    throw kelvo_base::Error(worktree.string() + " is not a registered worktree of " + root.string() +
                            "; refusing to remove");
  }
  auto reading = ownership::read_owned(canonical);
  std::optional<forks::WorkspaceFork> record = co_await std::move(reading);
  if (!record) {
    throw kelvo_base::Error(worktree.string() + " is an external worktree without Kelvo ownership; refusing to remove");
  }
  std::exception_ptr remove_error;
  try {
    // No --force: git refuses a worktree with uncommitted or untracked work.
    auto removing = run_git(root, {"worktree", "remove", canonical.string()});
    (void)co_await std::move(removing);
  } catch (...) {
    remove_error = std::current_exception();
  }
  if (remove_error) rethrow_with(remove_error, "remove git worktree " + worktree.string());
  // Clears git's entries for worktrees whose folders have vanished. The fork is already gone by
  // now, so an error from this step does not mean it is still there.
  auto pruning = run_git(root, {"worktree", "prune"});
  (void)co_await std::move(pruning);
}

}  // namespace kelvo_ext_git::worktree
