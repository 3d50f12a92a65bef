#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/hooks/trust.hpp"
#include "kelvo_ext_git/git/repo.hpp"
#include "kelvo_ext_git/git/repo_state.hpp"
#include "kelvo_ext_git/git/tree_watch.hpp"
#include "kelvo_ext_git/kelvo_ext_git.hpp"
#include "kelvo_ext_git/tests/git_fixture.hpp"

namespace kelvo_ext_git {
namespace {

using testing::GitTest;
namespace vc = kelvo_api::version_control;
namespace err = vc::vcs_error;

// A git that notes each run's arguments in `log`, a line each, before
// running the real one. Every run must turn the repository's file-system
// monitor off first and, the folder being untrusted, its hooks and the
// transports that run commands next: the note leaves those settings out,
// and a run without them is noted as "monitor on: ARGS" or "hooks on: ARGS".
std::string git_noting_runs(const std::filesystem::path& log) {
  const std::string to = " >> '" + log.string() + "'\n";
  const std::string untrusted = "-c core.hookspath=/dev/null -c protocol.ext.allow=never -c protocol.file.allow=user";
  return "#!/bin/sh\nif [ \"$1 $2\" != \"-c core.fsmonitor=false\" ]; then\n  echo \"monitor on: $*\"" + to +
         "elif [ \"$3 $4 $5 $6 $7 $8\" != \"" + untrusted + "\" ]; then\n  shift 2\n  echo \"hooks on: $*\"" + to +
         "  set -- -c core.fsmonitor=false \"$@\"\nelse\n  shift 8\n  echo \"$*\"" + to +
         "  set -- -c core.fsmonitor=false " + untrusted + " \"$@\"\nfi\nexec /usr/bin/git \"$@\"\n";
}

// Gives the settled-files check the system's clock back when a test that
// set it ends.
struct SettledClockBack {
  ~SettledClockBack() { git::set_settled_clock_for_testing({}); }
};

class GitProviderTest : public GitTest {
 protected:
  GitProviderTest() {
    write("sub/file.txt", "one\n");
    commit_all();
  }
  GitProvider provider_;

  // Puts a git first on PATH that notes each run's arguments, a line each,
  // before running the real one; gives the note's path.
  std::filesystem::path note_git_runs() {
    std::filesystem::path bin = scratch() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::path log = scratch() / "git.log";
    std::ofstream(bin / "git") << git_noting_runs(log);
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    return log;
  }
  static std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::vector<std::string> sorted(std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  std::optional<kelvo_base::testing::ScopedEnv> path_;
};

TEST_F(GitProviderTest, DetectsTheRepositoryOfASubfolderAndNothingOutside) {
  auto claim = run(provider_.detect(root() / "sub"));
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->workspace, (vc::VcsWorkspace{root().string(), std::nullopt}));
  EXPECT_EQ(kelvo_base::to_json_string(claim->metadata), R"({"kind":"git"})");
  EXPECT_EQ(claim->score, 100);
  EXPECT_EQ(claim->secondary_score, 100);
  EXPECT_FALSE(run(provider_.detect(scratch())).has_value());
  // Every other operation outside a repository reports git's refusal.
  auto error = vcs_error_of(provider_.status(scratch()));
  ASSERT_TRUE(std::holds_alternative<err::CommandFailed>(error));
  EXPECT_EQ(std::get<err::CommandFailed>(error).command, "git rev-parse --show-toplevel");
}

TEST_F(GitProviderTest, OperationsReachTheRepository) {
  write("sub/file.txt", "one\ntwo\n");
  auto changes = run(provider_.list_changes(root()));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(run(provider_.list_changes_against_base(root(), vc::VcsBase{std::string("main"), std::nullopt})),
            changes);
  std::string head(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  EXPECT_EQ(run(provider_.list_changes_against_base(root(), vc::VcsBase{std::nullopt, head})), changes);
  auto listing = run(provider_.list_files(root() / "sub"));
  EXPECT_EQ(listing, (vc::VcsFileListing{"git", {(root() / "sub/file.txt").string()}}));
  auto page = run(provider_.read_changed_content(root(), "sub/file.txt", 0, 1000, std::nullopt, false));
  EXPECT_NE(page.content->find("+two\n"), std::string::npos);
  auto snapshot = run(provider_.create_snapshot(root(), "save", {}));
  EXPECT_EQ(snapshot.provider_id, "git");
  auto status = run(provider_.status_with_changes(root()));
  EXPECT_EQ(status.status.changed_file_count, 0u);  // the snapshot moved main, the base, with it
  EXPECT_EQ(run(provider_.list_lines(root())).size(), 1u);
}

// The status and the listing after a command are asked in the workspace
// folder while the repository is looked up: from its top and from a folder
// below it (where untracked files would read relative to the folder) they
// answer alike, and outside a repository the lookup's refusal is the error.
TEST_F(GitProviderTest, ChangesReadTheSameFromTheTopAndFromAFolderBelowIt) {
  write("sub/file.txt", "one\nmore\n");
  write("other/new.txt", "n\n");
  write("sub/deeper/new.txt", "d\n");
  git({"rm", "-q", "--cached", "sub/file.txt"});
  git({"add", "sub/file.txt"});
  const auto from_top = run(provider_.status_with_changes(root()));
  ASSERT_EQ(from_top.changes.size(), 3u);
  ASSERT_TRUE(from_top.status.base.has_value());
  const auto& base = *from_top.status.base;
  for (const auto& folder : {root(), root() / "sub", root() / "sub" / "deeper"}) {
    SCOPED_TRACE(folder.string());
    const auto status = run(provider_.status_with_changes(folder));
    EXPECT_EQ(status.changes, from_top.changes);
    EXPECT_EQ(status.status.base, from_top.status.base);
    EXPECT_EQ(run(provider_.list_changes_against_base(folder, base)), from_top.changes);
    const auto bare = run(provider_.changes_with_base(folder));
    EXPECT_EQ(bare.changes, from_top.changes);
    EXPECT_EQ(bare.base, from_top.status.base);
  }
  for (const auto& error : {vcs_error_of(provider_.status_with_changes(scratch())),
                            vcs_error_of(provider_.changes_with_base(scratch())),
                            vcs_error_of(provider_.list_changes_against_base(scratch(), base))}) {
    ASSERT_TRUE(std::holds_alternative<err::CommandFailed>(error));
    EXPECT_EQ(std::get<err::CommandFailed>(error).command, "git rev-parse --show-toplevel");
  }
}

// The listing runs git once, in the folder itself, and answers what opening
// the repository and listing the folder inside it answers: the same paths in
// the same order, under the real folder also when a link leads there, blank
// names left out only at the top level.
TEST_F(GitProviderTest, ListsAFolderWithOneGitRunAsOpeningTheRepositoryWould) {
  write("top.txt", "t\n");
  write(" ", "a blank name at the top\n");
  write("sub/ ", "a blank name below\n");
  write("sub/deep/d.txt", "d\n");
  write(".gitignore", "*.log\n");
  commit_all();
  write("sub/new file.txt", "n\n");
  write("sub/skip.log", "ignored\n");
  write("untracked.txt", "u\n");
  std::filesystem::create_directory_symlink(root() / "sub", scratch() / "to-sub");
  std::filesystem::create_directory_symlink(root(), scratch() / "to-repo");
  const std::filesystem::path log = note_git_runs();

  auto below = run(provider_.list_files(scratch() / "to-sub")).files;
  const std::string sub = (root() / "sub").string();
  EXPECT_EQ(sorted(below), (std::vector<std::string>{sub + "/ ", sub + "/deep/d.txt", sub + "/file.txt",
                                                      sub + "/new file.txt"}));
  auto top = sorted(run(provider_.list_files(root())).files);
  EXPECT_EQ(std::count(top.begin(), top.end(), (root() / " ").string()), 0);
  EXPECT_EQ(top.size(), 7u);  // .gitignore, top.txt, untracked.txt and the four below

  const std::pair<std::filesystem::path, std::filesystem::path> folders[] = {
      {root(), root()},
      {root() / "sub", root() / "sub"},
      {root() / "sub" / "deep", root() / "sub" / "deep"},
      {scratch() / "to-sub", root() / "sub"},
      {scratch() / "to-repo", root()},
      {scratch() / "to-repo" / "sub", root() / "sub"},
  };
  for (const auto& [folder, real] : folders) {
    SCOPED_TRACE(folder.string());
    std::filesystem::remove(log);
    auto listing = run(provider_.list_files(folder));
    auto runs = lines_of(log);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], "-c core.quotePath=false --literal-pathspecs ls-files --cached --others --exclude-standard -z "
                       "-- " + real.string());
    auto repo = run(git::GitRepo::open(real, "git"));
    EXPECT_EQ(listing, (vc::VcsFileListing{"git", run(repo.list_files(real.string()))}));
  }
}

// Where git run in the folder could answer otherwise, the repository is
// opened first as for every other operation, with that road's answers and
// errors: outside a repository, inside its .git folder, for a missing folder
// and with git pointed at the repository by its environment.
TEST_F(GitProviderTest, ListingOpensTheRepositoryWhereTheFolderAloneCannotSay) {
  auto outside = vcs_error_of(provider_.list_files(scratch()));
  ASSERT_TRUE(std::holds_alternative<err::CommandFailed>(outside));
  EXPECT_EQ(std::get<err::CommandFailed>(outside).command, "git rev-parse --show-toplevel");
  for (const auto& folder : {root() / ".git", scratch() / "missing"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(vcs_error_of(provider_.list_files(folder)), vcs_error_of(git::GitRepo::open(folder, "git")));
  }

  const std::filesystem::path log = note_git_runs();
  git::GitRunOptions options;
  options.env = {{"GIT_DIR", (root() / ".git").string()}, {"GIT_WORK_TREE", root().string()}};
  GitProvider pointed(options);
  auto listing = run(pointed.list_files(root() / "sub"));
  EXPECT_EQ(listing, (vc::VcsFileListing{"git", {(root() / "sub/file.txt").string()}}));
  auto runs = lines_of(log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "rev-parse --show-toplevel");
}

// Sets every entry below `folder`, itself included, a minute back: files
// git wrote moments ago are not trusted to show the next change.
void settle_times(const std::filesystem::path& folder) {
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  std::filesystem::last_write_time(folder, past);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_symlink()) std::filesystem::last_write_time(entry.path(), past);
  }
}

// The top read from the files is remembered while they hold, but no folder
// is a work tree once no git is there to be started.
TEST_F(GitProviderTest, ARememberedTopNeedsGitThere) {
  git::forget_known_states();
  settle_times(root() / ".git");
  ASSERT_TRUE(run(provider_.detect(root())).has_value());
  ASSERT_TRUE(run(provider_.detect(root())).has_value());
  const std::filesystem::path empty = scratch() / "no-git";
  std::filesystem::create_directories(empty);
  {
    kelvo_base::testing::ScopedEnv path("PATH", empty.string());
    EXPECT_FALSE(run(provider_.detect(root())).has_value());
  }
  EXPECT_TRUE(run(provider_.detect(root())).has_value());
}

// Run as root under sudo, git takes a folder of the invoking user's as a work
// tree; run as root without sudo, it refuses that folder (another user's).
// A top git gave under sudo answers no check made without it.
TEST_F(GitProviderTest, ATopFoundUnderSudoIsNoWorkTreeWithoutIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "git's sudo ownership rule applies to root only";
  git::forget_known_states();
  const std::filesystem::path other = scratch() / "other";
  std::filesystem::create_directories(other);
  git({"init", "-q", "-b", "main"}, other);
  git({"commit", "-q", "--allow-empty", "-m", "one"}, other);
  kelvo_base::BlockingRunOptions chown;
  chown.argv = {"chown", "-R", "4321", other.string()};
  ASSERT_TRUE(kelvo_base::run_blocking(chown).ok());
  settle_times(other / ".git");
  {
    kelvo_base::testing::ScopedEnv sudo("SUDO_UID", "4321");
    ASSERT_TRUE(run(provider_.detect(other)).has_value());
    ASSERT_TRUE(run(provider_.detect(other)).has_value());
  }
  EXPECT_FALSE(run(provider_.detect(other)).has_value());
  {
    kelvo_base::testing::ScopedEnv sudo("SUDO_UID", "4321");
    EXPECT_TRUE(run(provider_.detect(other)).has_value());
  }
}

// A change check asks git for one status and one diff once the top and the
// base of the work tree are known, and asks again as soon as a commit, a new
// branch or the configuration could have changed either answer.
TEST_F(GitProviderTest, TheChangeCheckAsksGitOnceTheTopAndTheBaseAreKnown) {
  write("sub/file.txt", "one\ntwo\n");
  write("new.txt", "n\n");
  settle_times(root() / ".git");
  const std::filesystem::path log = note_git_runs();
  const auto first = run(provider_.changes_with_base(root()));
  ASSERT_TRUE(run(provider_.detect(root())).has_value());
  std::filesystem::remove(log);

  ASSERT_TRUE(run(provider_.detect(root())).has_value());
  const auto again = run(provider_.changes_with_base(root()));
  EXPECT_EQ(again.changes, first.changes);
  EXPECT_EQ(again.base, first.base);
  const auto after = run(provider_.list_changes_against_base(root(), *first.base));
  EXPECT_EQ(after, first.changes);
  auto runs = lines_of(log);
  ASSERT_EQ(runs.size(), 4u);
  // Each check runs its status and its diff side by side, so either may be logged first.
  for (std::size_t i = 0; i < runs.size(); i += 2) {
    std::sort(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(i + 2));
    EXPECT_EQ(runs[i], "--no-optional-locks status --porcelain=v2 -z --branch --untracked-files=all");
    EXPECT_EQ(runs[i + 1], "diff --raw --numstat -z " + *first.base->sha + " --");
  }
  ASSERT_EQ(first.changes.size(), 2u);
  EXPECT_EQ(first.changes[0].path, "new.txt");
  EXPECT_EQ(first.changes[1].areas, std::vector<vc::VcsChangeArea>{vc::VcsChangeArea::Unstaged});

  // A commit moves the head and the base with it; the files committed leave.
  commit_all();
  const std::string head(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  const auto committed = run(provider_.changes_with_base(root()));
  EXPECT_EQ(committed.base->sha, head);
  EXPECT_TRUE(committed.changes.empty());

  // A branch "master" made later is the earlier candidate of the two.
  settle_times(root() / ".git");
  write("sub/file.txt", "one\ntwo\nthree\n");
  const std::string first_commit(kelvo_base::trim(git({"rev-list", "--max-parents=0", "HEAD"})));
  EXPECT_EQ(run(provider_.changes_with_base(root())).base->ref_name, "main");
  git({"branch", "master", first_commit});
  const auto branched = run(provider_.changes_with_base(root()));
  EXPECT_EQ(branched.base, (vc::VcsBase{std::string("master"), first_commit}));
  ASSERT_EQ(branched.changes.size(), 2u);
  for (const auto& file : branched.changes) {
    EXPECT_EQ(file.areas.front(), vc::VcsChangeArea::Committed) << file.path;
  }
}

// The top and the base one process found are kept in the state file, so a
// new process's first change check asks git only for the changes; a base
// that moved in between (a remote branch fetched) or a file that does not
// read is git's to answer again.
TEST_F(GitProviderTest, ANewProcessTakesTheTopAndTheBaseFromTheStateFileWhileTheyHold) {
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  const std::string first_commit(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  write("sub/file.txt", "one\ntwo\n");
  commit_all();
  write("new.txt", "n\n");
  settle_times(root() / ".git");
  ASSERT_TRUE(run(provider.detect(root())).has_value());
  const auto first = run(provider.changes_with_base(root()));
  ASSERT_TRUE(std::filesystem::exists(options.state_file));
  const std::filesystem::path log = note_git_runs();

  git::forget_known_states();
  ASSERT_TRUE(run(provider.detect(root())).has_value());
  const auto again = run(provider.changes_with_base(root()));
  EXPECT_EQ(again.base, first.base);
  EXPECT_EQ(again.changes, first.changes);
  ASSERT_EQ(again.changes.size(), 1u);
  EXPECT_EQ(again.changes[0].path, "new.txt");
  auto runs = lines_of(log);
  ASSERT_EQ(runs.size(), 2u);
  // The status and the diff run side by side, so either may be logged first.
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs[0], "--no-optional-locks status --porcelain=v2 -z --branch --untracked-files=all");
  EXPECT_TRUE(runs[1].starts_with("diff ")) << runs[1];

  // origin/main, fetched since, comes before main: the new process sees it.
  git({"update-ref", "refs/remotes/origin/main", first_commit});
  settle_times(root() / ".git");
  git::forget_known_states();
  const auto moved = run(provider.changes_with_base(root()));
  EXPECT_EQ(moved.base, (vc::VcsBase{std::string("origin/main"), first_commit}));
  ASSERT_EQ(moved.changes.size(), 2u);
  EXPECT_EQ(moved.changes[1].path, "sub/file.txt");
  EXPECT_EQ(moved.changes[1].areas, std::vector<vc::VcsChangeArea>{vc::VcsChangeArea::Committed});

  kelvo_base::write_file_atomic(options.state_file, "{not json");
  git::forget_known_states();
  std::filesystem::remove(log);
  const auto unread = run(provider.changes_with_base(root()));
  EXPECT_EQ(unread.base, moved.base);
  EXPECT_EQ(unread.changes, moved.changes);
  EXPECT_GT(lines_of(log).size(), 2u);

  // The paths committed since that base are kept as well: a new process
  // lists none of them again. A list too long for the file stays in the
  // process that made it.
  const auto committed_diffs = [&] {
    const auto runs = lines_of(log);
    return std::count_if(runs.begin(), runs.end(),
                         [](const std::string& run) { return run.starts_with("diff --name-only"); });
  };
  settle_times(root() / ".git");
  (void)run(provider.changes_with_base(root()));
  git::forget_known_states();
  std::filesystem::remove(log);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, moved.changes);
  EXPECT_EQ(committed_diffs(), 0);
  for (int i = 0; i < 400; ++i) write("many/" + std::string(90, 'x') + std::to_string(i) + ".txt", "m\n");
  commit_all();
  settle_times(root() / ".git");
  const auto many = run(provider.changes_with_base(root()));
  EXPECT_EQ(many.changes.size(), 402u);
  EXPECT_EQ(kelvo_base::read_file(options.state_file).find("committedPaths"), std::string::npos);
  git::forget_known_states();
  std::filesystem::remove(log);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, many.changes);
  EXPECT_EQ(committed_diffs(), 1);
}

// On a branch ahead of its base, the paths committed since the base are
// listed once per base and head: the next check asks git only for the status
// and the diff, and a commit (a new head) or a moved base is listed again.
TEST_F(GitProviderTest, TheCommittedPathsAreListedOncePerBaseAndHead) {
  git({"checkout", "-q", "-b", "topic"});
  write("topic.txt", "t\n");
  commit_all();
  write("sub/file.txt", "one\ntwo\n");
  settle_times(root() / ".git");
  git::forget_known_states();
  const auto committed_areas = [](const std::vector<vc::VcsChangedFile>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
      if (std::find(file.areas.begin(), file.areas.end(), vc::VcsChangeArea::Committed) != file.areas.end()) {
        paths.push_back(file.path);
      }
    }
    return paths;
  };
  const auto committed_diffs = [&](const std::filesystem::path& log) {
    const auto runs = lines_of(log);
    return std::count_if(runs.begin(), runs.end(),
                         [](const std::string& run) { return run.starts_with("diff --name-only"); });
  };
  const std::filesystem::path log = note_git_runs();
  const auto first = run(provider_.changes_with_base(root()));
  EXPECT_EQ(first.base->ref_name, "main");
  EXPECT_EQ(committed_areas(first.changes), std::vector<std::string>{"topic.txt"});
  EXPECT_EQ(committed_diffs(log), 1);

  std::filesystem::remove(log);
  const auto again = run(provider_.changes_with_base(root()));
  const auto after = run(provider_.list_changes_against_base(root(), *first.base));
  EXPECT_EQ(again.changes, first.changes);
  EXPECT_EQ(after, first.changes);
  EXPECT_EQ(committed_diffs(log), 0);
  EXPECT_EQ(lines_of(log).size(), 4u);

  // A commit made since (of the edit too): the new head's committed paths
  // are listed again.
  write("later.txt", "l\n");
  commit_all();
  settle_times(root() / ".git");
  std::filesystem::remove(log);
  const auto moved = run(provider_.list_changes_against_base(root(), *first.base));
  EXPECT_EQ(committed_areas(moved), (std::vector<std::string>{"later.txt", "sub/file.txt", "topic.txt"}));
  EXPECT_EQ(committed_diffs(log), 1);

  // Against another base, its own.
  const std::string topic_first(kelvo_base::trim(git({"rev-parse", "HEAD~1"})));
  const auto other = run(provider_.list_changes_against_base(root(), vc::VcsBase{std::nullopt, topic_first}));
  EXPECT_EQ(committed_areas(other), (std::vector<std::string>{"later.txt", "sub/file.txt"}));
}

// Waits until the file-time clock (a coarse kernel tick, which no test can
// stand in for) has moved past every time set so far, so that the next
// change gives a file a change time of its own.
void wait_for_file_clock(const std::filesystem::path& probe) {
  struct stat first {};
  kelvo_base::write_file_atomic(probe, "a");
  ASSERT_EQ(::stat(probe.c_str(), &first), 0);
  for (int i = 0; i < 100000; ++i) {
    std::filesystem::permissions(probe, std::filesystem::perms::owner_read |
                                            (i % 2 ? std::filesystem::perms::owner_write : std::filesystem::perms::none));
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != first.st_ctim.tv_sec || now.st_ctim.tv_nsec != first.st_ctim.tv_nsec) return;
  }
  FAIL() << "the file-time clock did not move";
}

// A change listing of a work tree that is, entry for entry, as it was when
// git last listed it takes git's answers from then: the check after a
// command that changed nothing, and the next process's first check, start
// no git. Every change git could see (in the tree, the index, the refs, the
// ignore files) makes git list again, and each answer is the one git gives
// when asked afresh.
TEST_F(GitProviderTest, AListingOfAnUnchangedWorkTreeIsWhatGitAnswersAfresh) {
  SettledClockBack clock_back;
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  write(".gitignore", "build/\n");
  write("sub/deep/kept.txt", "k\n");
  write("script.sh", "echo\n");
  commit_all();
  write("sub/file.txt", "one\ntwo\n");
  write("notes.txt", "n\n");
  const std::filesystem::path log = note_git_runs();
  // The tests' files are all new, and change times cannot be set back: the
  // clock says they settled an hour ago.
  const auto settled = [] {
    git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  };
  const auto git_runs = [&] { return lines_of(log).size(); };
  // git's own answer: with the real clock the new files are too recent for
  // anything remembered to count.
  const auto afresh = [&] {
    git::set_settled_clock_for_testing({});
    auto fresh = run(provider.changes_with_base(root()));
    settled();
    return fresh;
  };
  // Times set back make every entry stat-dirty, and git's diff then
  // rewrites the index: refreshed first, as a work tree used a while is.
  const auto settle_tree = [&] {
    settle_times(root());
    git({"update-index", "-q", "--refresh"});
  };
  settled();
  settle_tree();
  const auto first = run(provider.changes_with_base(root()));
  std::filesystem::remove(log);
  const auto again = run(provider.changes_with_base(root()));
  const auto after = run(provider.list_changes_against_base(root(), *first.base));
  EXPECT_EQ(again.changes, first.changes);
  EXPECT_EQ(again.base, first.base);
  EXPECT_EQ(after, first.changes);
  EXPECT_EQ(git_runs(), 0u) << kelvo_base::join(lines_of(log), " | ");
  git::forget_known_states();
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, first.changes);
  EXPECT_EQ(git_runs(), 0u) << "a new process takes the listing from the state file";
  EXPECT_EQ(afresh().changes, first.changes);

  // With the real clock, files written a moment ago may change again with
  // the same times: nothing is taken from before.
  git::set_settled_clock_for_testing({});
  std::filesystem::remove(log);
  (void)run(provider.changes_with_base(root()));
  (void)run(provider.changes_with_base(root()));
  EXPECT_EQ(git_runs(), 4u);
  settled();

  const auto chmod_x = [&](const std::string& path) {
    std::filesystem::permissions(root() / path, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool answer_changes = true;
  };
  const std::vector<Case> cases = {
      {"append to a tracked file", [&] { write("script.sh", "echo\nx\n"); }},
      {"same size, modification time put back",
       [&] {
         // In place: the same inode, only its change time tells.
         const auto then = std::filesystem::last_write_time(root() / "script.sh");
         std::ofstream(root() / "script.sh", std::ios::binary | std::ios::trunc) << "e\nc\nho\n";
         std::filesystem::last_write_time(root() / "script.sh", then);
       }},
      {"stage a file", [&] { git({"add", "script.sh"}); }},
      {"untracked file in a nested folder", [&] { write("sub/deep/new.txt", "a\nb\n"); }},
      {"file in a new folder", [&] { write("fresh/a/b.txt", "b\n"); }},
      {"ignored file", [&] { write("build/out.o", "o"); }, false},
      {".gitignore ignores a file", [&] { write(".gitignore", "build/\nnew.txt\n"); }},
      {"info/exclude ignores a file", [&] { write(".git/info/exclude", "b.txt\n"); }},
      {"delete a tracked file", [&] { std::filesystem::remove(root() / "sub/deep/kept.txt"); }},
      {"commit", [&] { commit_all(); }},
      {"mode of a clean file", [&] { chmod_x("script.sh"); }},
      {"a new untracked file", [&] { write("later.txt", "l\n"); }},
      {"untracked file's content", [&] { write("later.txt", "l\nm\n"); }},
      {"append to a committed file", [&] { write("sub/file.txt", "one\ntwo\nthree\n"); }},
      {"info/attributes makes it binary", [&] { write(".git/info/attributes", "file.txt binary\n"); }},
      {"the user's ignore file ignores a file",
       [&] { kelvo_base::testing::write_below(scratch() / "home", ".config/git/ignore", "later.txt\n"); }},
      // An excludes file the configuration names (in place of the user's
      // ignore file) lies where nothing signs it: once named, the tree is
      // git's to list, whatever was known of the configuration before; and
      // so it stays while that file is edited.
      {"the configuration names an empty excludes file",
       [&] {
         kelvo_base::write_file_atomic(scratch() / "excludes", "");
         git({"config", "core.excludesFile", (scratch() / "excludes").string()});
       }},
      {"the excludes file the configuration names is edited",
       [&] { kelvo_base::write_file_atomic(scratch() / "excludes", "later.txt\n"); }},
      {"the configuration names none again", [&] { git({"config", "--unset", "core.excludesFile"}); }, false},
      // Past the size whose snapshot is taken in place.
      {"hundreds of untracked files", [&] {
         for (int i = 0; i < 300; ++i) write("many/f" + std::to_string(i) + ".txt", "m\n");
       }},
      {"one more among them", [&] { write("many/one-more.txt", "m\n"); }},
  };
  auto before = first.changes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle_tree();
    (void)run(provider.changes_with_base(root()));  // remembered for the tree as it is now
    wait_for_file_clock(scratch() / "probe");
    c.change();
    std::filesystem::remove(log);
    const auto listed = run(provider.changes_with_base(root()));
    EXPECT_GT(git_runs(), 0u) << "the change was not seen";
    const auto fresh = afresh();
    EXPECT_EQ(listed.base, fresh.base);
    EXPECT_EQ(listed.changes, fresh.changes);
    EXPECT_EQ(listed.changes != before, c.answer_changes);
    before = listed.changes;
  }

  // A clean filter is a program of its own, outside the tree: its answer
  // may change with nothing in the tree or the configuration changed. (The
  // folder is trusted: the filter an untrusted one names does not run.)
  const kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", (scratch() / "data").string());
  kelvo_core::hooks::trust_workspace(root());
  const std::filesystem::path filter = scratch() / "filter.sh";
  kelvo_base::write_file_atomic(filter, "tr a-z A-Z\n");
  git({"config", "filter.up.clean", "sh " + filter.string()});
  write(".gitattributes", "*.up filter=up\n");
  write("x.up", "abc\n");
  commit_all();  // stored as ABC
  // Changed while the filter keeps its case; as the filter is put back, the
  // file reads as stored again.
  kelvo_base::write_file_atomic(filter, "cat\n");
  write("x.up", "abc\n");
  settle_tree();
  const auto filtered = run(provider.changes_with_base(root()));
  kelvo_base::write_file_atomic(filter, "tr a-z A-Z\n");
  const auto refiltered = run(provider.changes_with_base(root()));
  EXPECT_NE(refiltered.changes, filtered.changes);
  EXPECT_EQ(refiltered.changes, afresh().changes);
  git({"config", "--unset", "filter.up.clean"});
  std::filesystem::remove(root() / ".gitattributes");
  commit_all();

  // The commits of a repository inside the tree (a submodule, or one added
  // as it is) move nothing in this tree's files but its answer: such a tree
  // is always git's to list.
  for (const std::string how : {"embedded", "submodule"}) {
    SCOPED_TRACE(how);
    const std::filesystem::path other = scratch() / ("other-" + how);
    std::filesystem::create_directories(other);
    git({"init", "-q", "-b", "main"}, other);
    kelvo_base::testing::write_below(other, "o.txt", "o\n");
    git({"add", "-A"}, other);
    git({"commit", "-q", "-m", "o"}, other);
    const std::string inner = "inner-" + how;
    if (how == "submodule") {
      git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.string(), inner});
    } else {
      std::filesystem::rename(other, root() / inner);
      git({"add", inner});
    }
    git({"commit", "-q", "-m", "inner"});
    settle_tree();
    const auto with_inner = run(provider.changes_with_base(root()));
    wait_for_file_clock(scratch() / "probe");
    git({"commit", "-q", "--allow-empty", "-m", "inside"}, root() / inner);
    const auto moved = run(provider.changes_with_base(root()));
    EXPECT_NE(moved.changes, with_inner.changes);
    EXPECT_EQ(moved.changes, afresh().changes);
  }

}

// A shell call's checks as the tool runs them, each reading the repository's
// files once: the top and the changes with their base before the command,
// the changes against that base after it. What the command did is seen
// even when everything before it was remembered and its own writes are
// settled by the time of the check.
TEST_F(GitProviderTest, TheCheckAfterACommandSeesWhatItDid) {
  SettledClockBack clock_back;
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  const auto settle_tree = [&] {
    settle_times(root());
    git({"update-index", "-q", "--refresh"});
  };
  struct Case {
    std::string name;
    std::function<void()> command;
    std::vector<std::pair<std::string, std::vector<vc::VcsChangeArea>>> after;  // path and areas
  };
  using A = vc::VcsChangeArea;
  const std::vector<Case> cases = {
      {"creates a file", [&] { write("made.txt", "m\n"); },
       {{"made.txt", {A::Untracked}}, {"sub/file.txt", {A::Unstaged}}}},
      {"stages a file", [&] { git({"add", "sub/file.txt"}); }, {{"sub/file.txt", {A::Staged}}}},
      {"moves the head", [&] { commit_all("moved"); }, {{"sub/file.txt", {A::Committed}}}},
  };
  const std::string initial(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git({"reset", "-q", "--hard", initial});
    git({"clean", "-q", "-fd"});
    write("sub/file.txt", "one\ntwo\n");
    git::forget_known_states();
    settle_tree();
    // The first check asks git; the same check again is answered from what
    // it remembered, and so is the detection beside it.
    (void)run(provider.changes_with_base(root()));
    ASSERT_TRUE(run(provider.detect(root())).has_value());
    const auto before = run(provider.changes_with_base(root()));
    ASSERT_TRUE(before.base && before.base->sha);
    c.command();
    settle_tree();
    const auto after = run(provider.list_changes_against_base(root(), *before.base));
    std::vector<std::pair<std::string, std::vector<vc::VcsChangeArea>>> seen;
    for (const auto& file : after) seen.emplace_back(file.path, file.areas);
    EXPECT_EQ(seen, c.after);
    // And the head the command moved is the next check's base.
    const auto next = run(provider.changes_with_base(root()));
    EXPECT_EQ(next.base->sha, std::string(kelvo_base::trim(git({"rev-parse", "HEAD"}))));
  }
}

// An untracked file's lines are counted as the file is now, though git's
// answers for it (its name) stay the same: each rewrite keeps its size.
TEST_F(GitProviderTest, AnUntrackedFileIsCountedAsItIsNow) {
  SettledClockBack clock_back;
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::forget_known_states();
  const auto counted = [&] {
    const auto listed = run(provider.changes_with_base(root()));
    for (const auto& file : listed.changes) {
      if (file.path == "notes.txt") return std::pair<std::uint32_t, bool>{file.additions, file.binary};
    }
    ADD_FAILURE() << "notes.txt is not listed";
    return std::pair<std::uint32_t, bool>{};
  };
  struct Step {
    std::string text;
    std::uint32_t lines;
    bool binary;
  };
  for (const Step& step : {Step{"a\nb\n", 2, false}, Step{"abc\n", 1, false}, Step{"a\xff" "c\n", 0, true},
                           Step{"a\nb\n", 2, false}}) {
    SCOPED_TRACE(step.lines);
    write("notes.txt", step.text);
    settle_times(root());
    git({"update-index", "-q", "--refresh"});
    const std::pair<std::uint32_t, bool> expected{step.lines, step.binary};
    EXPECT_EQ(counted(), expected);
    EXPECT_EQ(counted(), expected);  // answered from what the first listing kept
  }
}

// The planner's `git status --short` is served under the same snapshot:
// git is asked only when something it reads may have changed, and every
// answer is the bytes git gives when asked afresh.
TEST_F(GitProviderTest, AShortStatusOfAnUnchangedWorkTreeIsWhatGitAnswersAfresh) {
  SettledClockBack clock_back;
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  write(".gitignore", "build/\n");
  write("sub/deep/kept.txt", "k\n");
  write("clean.txt", "c\n");
  commit_all();
  write("sub/file.txt", "one\ntwo\n");
  write("notes.txt", "n\n");
  int asked = 0;
  const AskShortStatus ask_git = [&](const std::vector<std::string>&) -> std::optional<std::string> {
    ++asked;
    return git({"--no-optional-locks", "status", "--short"});
  };
  const auto status = [&] { return short_status(root(), options.state_file, ask_git); };
  const auto settled = [] {
    git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  };
  // With the real clock the tests' new files are too recent to be trusted.
  const auto afresh = [&] {
    git::set_settled_clock_for_testing({});
    auto fresh = status();
    settled();
    return fresh;
  };
  const auto settle_tree = [&] {
    settle_times(root());
    git({"update-index", "-q", "--refresh"});
  };
  settled();
  settle_tree();
  // Asked for before the provider has a record of the tree in the state
  // file (a data folder's first turn): it goes in with the record the shell
  // call's check makes.
  const auto first = status();
  ASSERT_TRUE(first);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(status(), first);
  EXPECT_EQ(asked, 1);
  (void)run(provider.changes_with_base(root()));
  git::forget_known_states();
  EXPECT_EQ(status(), first);
  EXPECT_EQ(asked, 1) << "a new process takes the answer from the state file";
  EXPECT_EQ(afresh(), first);
  EXPECT_EQ(asked, 2);

  // A git that fails is asked again next time.
  const AskShortStatus failing = [&](const std::vector<std::string>&) -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  write("failed.txt", "f\n");
  settle_tree();
  EXPECT_EQ(short_status(root(), options.state_file, failing), std::nullopt);
  EXPECT_EQ(short_status(root(), options.state_file, failing), std::nullopt);
  EXPECT_EQ(asked, 4);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::optional<bool> answer_changes = true;  // none: git may tell either way
  };
  const std::vector<Case> cases = {
      {"append to a tracked file", [&] { write("sub/deep/kept.txt", "k\nx\n"); }},
      {"same size, modification time put back",
       [&] {
         // In place: the same inode, only its change time tells.
         const auto then = std::filesystem::last_write_time(root() / "clean.txt");
         std::ofstream(root() / "clean.txt", std::ios::binary | std::ios::trunc) << "d\n";
         std::filesystem::last_write_time(root() / "clean.txt", then);
       },
       // git may compare whole seconds of the times and miss it too: its
       // answer is still to be asked for.
       std::nullopt},
      {"stage a file", [&] { git({"add", "sub/file.txt"}); }},
      {"file in a new folder", [&] { write("fresh/a/b.txt", "b\n"); }},
      {"second file in that folder", [&] { write("fresh/c.txt", "c\n"); }, false},
      {"ignored file", [&] { write("build/out.o", "o"); }, false},
      {".gitignore ignores a folder", [&] { write(".gitignore", "build/\nfresh/\n"); }},
      {"info/exclude ignores a file", [&] { write(".git/info/exclude", "notes.txt\n"); }},
      {"delete a tracked file", [&] { std::filesystem::remove(root() / "sub/deep/kept.txt"); }},
      {"commit", [&] { commit_all(); }},
      {"the user's ignore file ignores a file",
       [&] {
         write("later.txt", "l\n");
         kelvo_base::testing::write_below(scratch() / "home", ".config/git/ignore", "later.txt\n");
       },
       false},
  };
  auto before = afresh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle_tree();
    (void)status();  // kept for the tree as it is now
    wait_for_file_clock(scratch() / "probe");
    c.change();
    const int asked_before = asked;
    const auto answered = status();
    EXPECT_GT(asked, asked_before) << "the change was not seen";
    const auto fresh = afresh();
    EXPECT_EQ(answered, fresh);
    if (c.answer_changes) {
      EXPECT_EQ(answered != before, *c.answer_changes) << answered.value_or("(none)");
    }
    before = answered;
  }

  // A repository inside the tree moves the answer with its own commits.
  const std::filesystem::path other = scratch() / "other";
  std::filesystem::create_directories(other);
  git({"init", "-q", "-b", "main"}, other);
  kelvo_base::testing::write_below(other, "o.txt", "o\n");
  git({"add", "-A"}, other);
  git({"commit", "-q", "-m", "o"}, other);
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.string(), "inner"});
  git({"commit", "-q", "-m", "inner"});
  settle_tree();
  const auto with_inner = status();
  wait_for_file_clock(scratch() / "probe");
  git({"commit", "-q", "--allow-empty", "-m", "inside"}, root() / "inner");
  const auto moved = status();
  EXPECT_NE(moved, with_inner);
  EXPECT_EQ(moved, afresh());
}

// The state file is read whole at every look-up, so it keeps only small
// listings, and only so many of them: a long one, or the oldest trees'
// beyond the total, stay in the process that made them.
TEST_F(GitProviderTest, TheStateFileKeepsOnlySmallListingsOfTheLatestTrees) {
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  const auto listings_in_file = [&] {
    const std::string text = kelvo_base::read_file(options.state_file);
    std::size_t count = 0;
    for (std::size_t at = text.find("listingSnapshot"); at != std::string::npos;
         at = text.find("listingSnapshot", at + 1)) {
      ++count;
    }
    return count;
  };
  // The git that logs is the git of every listing: it is part of what they
  // are kept under.
  const std::filesystem::path log = note_git_runs();
  // Trees of about 13 KiB of status each: five of them pass the total.
  std::vector<std::filesystem::path> trees;
  for (int t = 0; t < 6; ++t) {
    const std::filesystem::path tree = scratch() / ("tree" + std::to_string(t));
    std::filesystem::create_directories(tree);
    git({"init", "-q", "-b", "main"}, tree);
    kelvo_base::testing::write_below(tree, "kept.txt", "k\n");
    git({"add", "-A"}, tree);
    git({"commit", "-q", "-m", "c"}, tree);
    const int files = t == 5 ? 300 : 160;  // the last one alone passes 16 KiB
    for (int i = 0; i < files; ++i) {
      kelvo_base::testing::write_below(tree, "new/" + std::string(70, 'x') + std::to_string(i) + ".txt", "n\n");
    }
    settle_times(tree);
    git({"update-index", "-q", "--refresh"}, tree);
    trees.push_back(tree);
  }
  for (int t = 0; t < 5; ++t) (void)run(provider.changes_with_base(trees[t]));
  EXPECT_EQ(listings_in_file(), 4u) << "the oldest tree's listing is dropped past the total";
  git::forget_known_states();
  std::filesystem::remove(log);
  (void)run(provider.changes_with_base(trees[4]));
  EXPECT_TRUE(lines_of(log).empty()) << "the latest tree's listing is read from the file";
  (void)run(provider.changes_with_base(trees[0]));
  EXPECT_FALSE(lines_of(log).empty()) << "the oldest tree's is not kept";

  const auto big = run(provider.changes_with_base(trees[5]));
  EXPECT_EQ(big.changes.size(), 300u);
  std::filesystem::remove(log);
  EXPECT_EQ(run(provider.changes_with_base(trees[5])).changes, big.changes);
  EXPECT_TRUE(lines_of(log).empty()) << "kept in the process";
  git::forget_known_states();
  EXPECT_EQ(run(provider.changes_with_base(trees[5])).changes, big.changes);
  EXPECT_FALSE(lines_of(log).empty()) << "too long for the file";
}

// Once a tree's thousands of untracked files have their counts kept, a
// listing asks git ls-files for them beside a status that lists none: the
// same changes as the one status gives, whatever the tree holds. git's own
// untracked cache in the index, or a setting of it, keeps the one status.
TEST_F(GitProviderTest, ThousandsOfUntrackedFilesListedApartAreWhatTheStatusLists) {
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  write(".gitignore", "build/\n*.o\n!keep.o\n");
  write("old-name.txt", "same\ncontent\nhere\n");
  write("gone.txt", "g\n");
  commit_all();
  git({"mv", "old-name.txt", "new-name.txt"});
  std::filesystem::remove(root() / "gone.txt");
  write("sub/file.txt", "one\ntwo\n");
  git({"add", "sub/file.txt"});
  for (int i = 0; i < 1100; ++i) write("many/f" + std::to_string(i) + ".txt", "x\n");
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "x\ny"}, {"a-b", ""}, {"a.txt", "l\n"}, {"build/out.o", "o"}, {"u/x.o", ""}, {"u/keep.o", "k\n"},
           {"u/.gitignore", "skip\n"}, {"u/skip", "s\n"}, {"odd \"name\"\nline.txt", "q\n"}, {"nested/n.txt", "n\n"}}) {
    write(path, text);
  }
  git({"init", "-q"}, root() / "nested");
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const std::filesystem::path log = note_git_runs();
  // As a new process each time: the counts come from the stored file.
  const auto listed = [&] {
    git::forget_known_states();
    std::filesystem::remove(log);
    return run(run(git::GitRepo::open(root(), "git", options)).list_changes());
  };
  const auto listed_apart = [&] {
    const auto runs = lines_of(log);
    return std::any_of(runs.begin(), runs.end(), [](const std::string& run) {
      return run == "ls-files --others --exclude-standard -z";
    });
  };
  const auto by_status = listed();
  ASSERT_FALSE(listed_apart()) << "no counts kept yet: one status lists them";
  std::vector<std::string> paths;
  for (const auto& file : by_status) paths.push_back(file.path);
  for (const std::string path : {"nested/", "u/keep.o", "a/b", "a-b", "odd \"name\"\nline.txt", "new-name.txt"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  }
  for (const std::string path : {"u/skip", "u/x.o", "build/out.o"}) {
    EXPECT_EQ(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  }
  EXPECT_EQ(listed(), by_status);
  EXPECT_TRUE(listed_apart());

  git({"update-index", "--untracked-cache"});
  EXPECT_EQ(listed(), by_status);
  EXPECT_FALSE(listed_apart()) << "the index holds git's untracked cache";
  git({"update-index", "--no-untracked-cache"});
  git({"config", "core.untrackedCache", "false"});
  EXPECT_EQ(listed(), by_status);
  EXPECT_FALSE(listed_apart()) << "the cache is set in the configuration";
}

// The untracked files' listing kept between checks is git's own answer
// after every kind of change between them: each check, as a new process,
// lists what `git status --untracked-files=all` lists, git walks the tree
// only after a change, and the next check after it walks none.
TEST_F(GitProviderTest, AKeptUntrackedListingFollowsEveryChangeBetweenChecks) {
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  write(".gitignore", "*.log\n");
  commit_all();
  for (int i = 0; i < 1100; ++i) write("many/d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100) + ".txt", "x\n");
  write("many/d0/skip.log", "l\n");
  std::filesystem::create_directories(root() / "empty");
  settle_times(root());
  git({"update-index", "-q", "--refresh"});
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const std::filesystem::path log = note_git_runs();
  const auto untracked_paths = [](const std::vector<vc::VcsChangedFile>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
      if (file.status == vc::VcsChangedFileStatus::Untracked) paths.push_back(file.path);
    }
    return paths;
  };
  // What git lists now, asked without anything kept.
  const auto by_git = [&] {
    const std::string status = git({"--no-optional-locks", "status", "--porcelain", "-z", "--untracked-files=all"});
    std::vector<std::string> paths;
    for (auto record : kelvo_base::split(status, std::string_view("\0", 1))) {
      if (record.starts_with("?? ")) paths.emplace_back(record.substr(3));
    }
    std::sort(paths.begin(), paths.end(), git::path_components_less);
    return paths;
  };
  const auto walks = [&] {
    const auto runs = lines_of(log);
    return std::count(runs.begin(), runs.end(), "ls-files --others --exclude-standard -z");
  };
  const auto listed = [&](bool new_process) {
    if (new_process) git::forget_known_states();
    std::filesystem::remove(log);
    return run(run(git::GitRepo::open(root(), "git", options)).list_changes());
  };
  listed(true);  // counts kept: the next checks list untracked files apart
  ASSERT_EQ(untracked_paths(listed(true)), by_git());
  ASSERT_EQ(walks(), 1);
  const auto kept = listed(true);
  EXPECT_EQ(walks(), 0) << "nothing changed: the kept listing stands";
  EXPECT_EQ(untracked_paths(kept), by_git());

  const auto move = [&](const std::string& from, const std::string& to) {
    std::filesystem::create_directories((root() / to).parent_path());
    std::filesystem::rename(root() / from, root() / to);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a file added", [&] { write("many/d3/new.txt", "n\n"); }},
      {"a file removed", [&] { std::filesystem::remove(root() / "many/d4/f5.txt"); }},
      {"a file renamed in its folder", [&] { move("many/d5/f1.txt", "many/d5/g1.txt"); }},
      {"a file moved to another folder", [&] { move("many/d6/f2.txt", "many/d7/moved.txt"); }},
      {"a file in an empty folder", [&] { write("empty/first.txt", "f\n"); }},
      {"a file in new folders", [&] { write("many/d8/deep/er/x.txt", "x\n"); }},
      {"a folder renamed", [&] { move("many/d9", "many/d9b"); }},
      {"a file made a folder", [&] {
         std::filesystem::remove(root() / "many/d1/f3.txt");
         write("many/d1/f3.txt/inside.txt", "i\n");
       }},
      {"an ignore file edited in place", [&] { std::ofstream(root() / ".gitignore", std::ios::app) << "many/d2/\n"; }},
      {"a folder's own ignore file", [&] { write("many/d1/.gitignore", "f1*.txt\n"); }},
      {"the repository's exclude file", [&] { std::ofstream(root() / ".git/info/exclude", std::ios::app) << "g1.txt\n"; }},
      {"an ignored file", [&] { write("many/d0/more.log", "m\n"); }},
      {"a file staged", [&] { git({"add", "many/d0/f7.txt"}); }},
      {"an ignore rule dropped", [&] { write(".gitignore", "*.log\n"); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    const auto expected = by_git();
    const auto in_process = listed(false);
    EXPECT_EQ(untracked_paths(in_process), expected);
    const auto after = listed(true);
    EXPECT_EQ(untracked_paths(after), expected);
    EXPECT_EQ(after, in_process);
    const auto again = listed(true);
    EXPECT_EQ(walks(), 0) << "nothing changed since the last check";
    EXPECT_EQ(again, after);
  }

  // Files changed a moment ago may change again unseen: git lists each time.
  git::set_settled_clock_for_testing({});
  write("many/d3/newest.txt", "n\n");
  listed(true);
  EXPECT_EQ(untracked_paths(listed(true)), by_git());
  EXPECT_EQ(walks(), 1);
}

// A tree past the few entries a walk states quickly is watched once checked
// a few times: a check of it as it was then costs no git and no walk, and
// every change to it, the index, its ignore files or the refs makes git
// list it again, with the answer git gives afresh.
TEST_F(GitProviderTest, AWatchedWorkTreeIsListedAgainOnlyWhenSomethingChanged) {
  // The git that notes its runs was written a moment ago: it must count as
  // settled, as the user's git is.
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  write(".gitignore", "build/\n");
  for (int i = 0; i < 300; ++i) write("src/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "x\n");
  commit_all();
  write("src/d1/f1.txt", "x\ny\n");
  write("notes.txt", "n\n");
  const std::filesystem::path log = note_git_runs();
  const auto git_runs = [&] { return lines_of(log).size(); };
  // git's answer with nothing kept: no watch, no state file.
  const auto afresh = [&] {
    git::forget_known_states();
    return run(GitProvider().changes_with_base(root()));
  };
  const auto mv = [&](const std::string& from, const std::string& to) {
    std::filesystem::rename(root() / from, root() / to);
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool answer_changes = true;
  };
  const std::vector<Case> cases = {
      {"append to a tracked file", [&] { write("src/d2/f2.txt", "x\nz\n"); }},
      {"same size, modification time put back",
       [&] {
         const auto then = std::filesystem::last_write_time(root() / "src/d3/f3.txt");
         std::ofstream(root() / "src/d3/f3.txt", std::ios::binary | std::ios::trunc) << "q\n";
         std::filesystem::last_write_time(root() / "src/d3/f3.txt", then);
       }},
      {"delete a tracked file", [&] { std::filesystem::remove(root() / "src/d4/f4.txt"); }},
      {"rename a tracked file", [&] { mv("src/d5/f5.txt", "src/d5/renamed.txt"); }},
      {"rename a folder", [&] { mv("src/d6", "src/d6-moved"); }},
      {"a file in a folder of the moved one", [&] { write("src/d6-moved/later.txt", "l\n"); }},
      {"a file three new folders deep", [&] { write("fresh/a/b/c.txt", "c\n"); }},
      {"a file in a folder made by the change before", [&] { write("fresh/a/b/d.txt", "d\n"); }},
      {"an untracked file's content", [&] { write("notes.txt", "n\nm\n"); }},
      {"ignored file", [&] { write("build/out.o", "o"); }, false},
      {"mode of a clean file",
       [&] {
         std::filesystem::permissions(root() / "src/d7/f7.txt", std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
       }},
      {"stage a file", [&] { git({"add", "src/d2/f2.txt"}); }},
      {"info/exclude ignores a file", [&] { write(".git/info/exclude", "notes.txt\n"); }},
      {"commit", [&] { commit_all(); }},
      {"remove a folder", [&] { std::filesystem::remove_all(root() / "fresh"); }},
  };
  auto before = afresh().changes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refs and the configuration must have settled for anything to be
    // kept (read with the system's clock). A new process walks the tree for
    // its first three checks and watches it from the fourth.
    settle_times(root() / ".git");
    for (int i = 0; i < 4; ++i) (void)run(provider.changes_with_base(root()));
    std::filesystem::remove(log);
    const auto kept = run(provider.changes_with_base(root()));
    EXPECT_EQ(git_runs(), 0u) << kelvo_base::join(lines_of(log), " | ");
    EXPECT_TRUE(git::tree_watched(root()));
    c.change();
    const auto listed = run(provider.changes_with_base(root()));
    EXPECT_GT(git_runs(), 0u) << "the change was not seen";
    const auto fresh = afresh();
    EXPECT_EQ(listed.base, fresh.base);
    EXPECT_EQ(listed.changes, fresh.changes);
    EXPECT_EQ(listed.changes != kept.changes, c.answer_changes);
    EXPECT_EQ(kept.changes, before);
    before = listed.changes;
  }

  // A repository made inside the tree has commits of its own that move
  // nothing the watch sees: such a tree is git's to list at every check.
  const std::filesystem::path inner = root() / "src/d8/inner";
  std::filesystem::create_directories(inner);
  git({"init", "-q", "-b", "main"}, inner);
  kelvo_base::testing::write_below(inner, "o.txt", "o\n");
  git({"add", "-A"}, inner);
  git({"commit", "-q", "-m", "o"}, inner);
  settle_times(root() / ".git");
  const auto with_inner = run(provider.changes_with_base(root()));
  EXPECT_EQ(with_inner.changes, afresh().changes);
  (void)run(provider.changes_with_base(root()));
  git({"commit", "-q", "--allow-empty", "-m", "inside"}, inner);
  std::filesystem::remove(log);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, afresh().changes);
  EXPECT_GT(git_runs(), 0u);
}

// A tree too large to walk (build output included) was listed by git before
// and after every command; watched, an unchanged one needs no git. Where
// the watch cannot hold every folder, git lists it as before.
TEST_F(GitProviderTest, ATreeTooLargeToWalkIsWatched) {
  struct BudgetBack {
    ~BudgetBack() { git::set_most_watched_folders_for_testing(0); }
  } budget_back;
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  write(".gitignore", "build/\n");
  commit_all();
  for (int i = 0; i < 8300; ++i) write("build/o" + std::to_string(i / 100) + "/" + std::to_string(i) + ".o", "");
  write("notes.txt", "n\n");
  settle_times(root() / ".git");
  const std::filesystem::path log = note_git_runs();
  for (const std::size_t budget : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(budget);
    git::forget_known_states();
    git::set_most_watched_folders_for_testing(budget);
    const auto first = run(provider.changes_with_base(root()));
    std::filesystem::remove(log);
    EXPECT_EQ(run(provider.changes_with_base(root())).changes, first.changes);
    EXPECT_EQ(run(provider.list_changes_against_base(root(), *first.base)), first.changes);
    EXPECT_EQ(lines_of(log).empty(), budget == 0) << kelvo_base::join(lines_of(log), " | ");
    write("build/o3/new.o", "");
    write("later.txt", "l\n");
    std::filesystem::remove(log);
    const auto after = run(provider.changes_with_base(root()));
    EXPECT_FALSE(lines_of(log).empty());
    EXPECT_EQ(after.changes.size(), first.changes.size() + 1);
    std::filesystem::remove(root() / "later.txt");
  }
}

// A turn that may run commands has a large tree's watch set up as it
// starts, so that its first check finds it ready; that check answers as an
// unprepared one does, and the next needs no git. A tree a walk states is
// left to its walks, which the state file's listings are kept under.
TEST_F(GitProviderTest, APreparedLargeTreeIsWatchedBeforeItsFirstCheck) {
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  const auto prepare = [&] {
    git::forget_known_states();
    git::prepare_work_tree_snapshot(root(), options, git::repo_state_signature(root(), options));
  };
  write(".gitignore", "build/\n");
  for (int i = 0; i < 300; ++i) write("src/f" + std::to_string(i) + ".txt", "x\n");
  commit_all();
  write("notes.txt", "n\n");
  settle_times(root() / ".git");
  prepare();
  EXPECT_FALSE(git::tree_watch_kept(root()));

  for (int i = 0; i < 8300; ++i) write("build/o" + std::to_string(i / 100) + "/" + std::to_string(i) + ".o", "");
  write("src/f1.txt", "x\ny\n");
  settle_times(root() / ".git");
  git::forget_known_states();
  const auto unprepared = run(provider.changes_with_base(root()));
  prepare();
  EXPECT_TRUE(git::tree_watched(root()));
  const std::filesystem::path log = note_git_runs();
  const auto first = run(provider.changes_with_base(root()));
  EXPECT_EQ(first.base, unprepared.base);
  EXPECT_EQ(first.changes, unprepared.changes);
  EXPECT_EQ(first.changes.size(), 2u);
  std::filesystem::remove(log);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, first.changes);
  EXPECT_TRUE(lines_of(log).empty()) << kelvo_base::join(lines_of(log), " | ");
}

// A new process walks a tree for its first checks, which the listing the
// state file kept from another process under that walk answers; the check
// that sets the watch up walks it besides, so that the same listing answers
// it, and the watch the checks after it.
TEST_F(GitProviderTest, ANewProcessTakesAWatchedTreesListingFromTheStateFile) {
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::GitRunOptions options;
  options.state_file = scratch() / "data" / "git-state.json";
  const GitProvider provider(options);
  for (int i = 0; i < 300; ++i) write("src/f" + std::to_string(i) + ".txt", "x\n");
  commit_all();
  write("src/f1.txt", "x\ny\n");
  settle_times(root());
  git({"update-index", "-q", "--refresh"});
  const std::filesystem::path log = note_git_runs();
  const auto first = run(provider.changes_with_base(root()));
  git::forget_known_states();
  std::filesystem::remove(log);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, first.changes);
  EXPECT_EQ(run(provider.list_changes_against_base(root(), *first.base)), first.changes);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, first.changes);
  EXPECT_EQ(run(provider.changes_with_base(root())).changes, first.changes);
  EXPECT_TRUE(git::tree_watched(root()));
  EXPECT_TRUE(lines_of(log).empty()) << kelvo_base::join(lines_of(log), " | ");
}

// What another reader of the tree (one that must not set a watch up) is
// told: the kept watch's token, from the top or any folder below it, the
// same until something in the tree changes; nothing for a tree no watch
// covers, a sibling whose name starts alike among them.
TEST_F(GitProviderTest, TheKeptWatchTokenMovesWithEveryChangeInTheTree) {
  SettledClockBack clock_back;
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  git::forget_tree_watches();
  const GitProvider provider{git::GitRunOptions{}};
  for (int i = 0; i < 300; ++i) write("src/f" + std::to_string(i) + ".txt", "x\n");
  commit_all();
  settle_times(root());
  git({"update-index", "-q", "--refresh"});
  EXPECT_FALSE(git::kept_watch_token(root()));
  for (int i = 0; i < 8 && !git::tree_watched(root()); ++i) run(provider.changes_with_base(root()));
  ASSERT_TRUE(git::tree_watched(root()));
  const std::optional<std::string> token = git::kept_watch_token(root());
  ASSERT_TRUE(token);
  EXPECT_EQ(git::kept_watch_token(root() / "src"), token);
  EXPECT_EQ(git::kept_watch_token(root()), token) << "nothing changed";
  EXPECT_FALSE(git::kept_watch_token(root().native() + "-other"));
  EXPECT_FALSE(git::kept_watch_token(root().parent_path()));
  // A folder in the tree that is a link to one outside it.
  std::filesystem::create_directories(scratch() / "elsewhere");
  std::filesystem::create_directory_symlink(scratch() / "elsewhere", root() / "away");
  EXPECT_FALSE(git::kept_watch_token(root() / "away"));
  write("src/f7.txt", "changed\n");
  const std::optional<std::string> moved = git::kept_watch_token(root() / "src");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, token);
  git::forget_tree_watches();
  EXPECT_FALSE(git::kept_watch_token(root()));
}

TEST_F(GitProviderTest, BadPathsNeverReachGit) {
  std::filesystem::path bin = scratch() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::path log = scratch() / "git.log";
  std::ofstream(bin / "git") << git_noting_runs(log);
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  kelvo_base::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  for (const std::string bad : {":x", "../x", "/abs", "a/./b"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(
        vcs_error_of(provider_.select(root(), {"sub/file.txt", bad}, vc::VcsSelectionGranularity::Path))));
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(vcs_error_of(provider_.restore(root(), {bad}))));
    EXPECT_TRUE(
        std::holds_alternative<err::PathInvalid>(vcs_error_of(provider_.create_snapshot(root(), "m", {bad}))));
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(
        vcs_error_of(provider_.read_changed_content(root(), bad, 0, 10, std::nullopt, false))));
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  // The fake does run for good paths.
  (void)run(provider_.select(root(), {"sub/file.txt"}, vc::VcsSelectionGranularity::Path));
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace kelvo_ext_git
