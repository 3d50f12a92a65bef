/*
 * Checks GitRepo against real repositories: each test prepares a state with plain git, runs one or
 * more GitRepo operations to their end, then reads the result back with plain git or from the file
 * system. Refusals are compared as whole VcsError values, failed git commands by their command
 * line or their stderr. The last two tests put small scripts where git would run a program, and
 * each script appends to a marker file when it runs. The marker must be cleared before each step
 * it is to judge, and the same action typed by hand shows that the script could have run at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/hooks/trust.hpp"
#include "kelvo_ext_git/kelvo_ext_git.hpp"
#include "kelvo_ext_git/tests/git_fixture.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_ext_git::git {
namespace {

using testing::GitTest;
namespace err = vc::vcs_error;

// Starts every test from one commit with two tracked files, one at the top and one in a folder,
// and a clean work tree. The base constructor has already created the repository by the time the
// files are written.
class GitOperationsTest : public GitTest {
 protected:
  GitOperationsTest() {
    write("tracked.txt", "original\n");
    write("dir/inner.txt", "inner\n");
    commit_all("initial");
  }
  GitRepo open() { return run(GitRepo::open(root(), "git")); }
  std::string status() { return git({"status", "--porcelain"}); }
  // rev-parse ends its output with a newline, which would make a comparison with a snapshot id
  // fail, hence the trim.
  std::string head() { return std::string(kelvo_base::trim(git({"rev-parse", "HEAD"}))); }
};

TEST_F(GitOperationsTest, RefusalsBeforeAnyChange) {
  auto repo = open();
  // The refusal carries the capability it is based on, and the comparison covers it too, so the
  // expected one is built field by field: selection works by path and not by hunk.
  vc::VcsOperationCapability partial;
  partial.operation = vc::VcsOperation::Selection;
  partial.state = vc::VcsCapabilityState::Partial;
  partial.granularities = {vc::VcsSelectionGranularity::Path};
  EXPECT_EQ(vcs_error_of(repo.select({"tracked.txt"}, vc::VcsSelectionGranularity::Hunk)),
            vc::VcsError(err::UnsupportedOperation{"git", vc::VcsOperation::Selection, partial,
                                                   "git provider supports path selection, not hunk selection"}));
  // A message of blanks and newlines only counts as missing. The work tree is clean here as well,
  // so this also shows that the message is checked before the search for changes.
  EXPECT_EQ(vcs_error_of(repo.create_snapshot("  \n", {})),
            vc::VcsError(err::UnsupportedOperation{"git", vc::VcsOperation::SnapshotCreate, std::nullopt,
                                                   "snapshot message is required"}));
  EXPECT_EQ(vcs_error_of(repo.create_snapshot("nothing here", {})),
            vc::VcsError(err::UnsupportedOperation{"git", vc::VcsOperation::SnapshotCreate, std::nullopt,
                                                   "nothing to snapshot"}));
  EXPECT_EQ(vcs_error_of(repo.restore({})),
            vc::VcsError(err::PathInvalid{"git", "", "at least one restore path is required"}));
  // One bad path refuses the whole call, even beside the valid "tracked.txt". The three stand for
  // a leading colon, which git reads as pathspec magic, a path that climbs out of the repository,
  // and an absolute path.
  for (const char* bad : {":x", "../x", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(vcs_error_of(repo.select({"tracked.txt", bad},
                                                                                  vc::VcsSelectionGranularity::Path))));
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(vcs_error_of(repo.restore({bad}))));
  }
  // The fixture configures no remote, so the push is refused with a capability whose reason is the
  // same text as the error's own message.
  vc::VcsOperationCapability no_remote;
  no_remote.operation = vc::VcsOperation::SyncPush;
  no_remote.state = vc::VcsCapabilityState::Unsupported;
  no_remote.reason = "git repository has no remotes configured";
  EXPECT_EQ(vcs_error_of(repo.sync(vc::VcsSyncOperation::Push)),
            vc::VcsError(err::UnsupportedOperation{"git", vc::VcsOperation::SyncPush, no_remote,
                                                   "git repository has no remotes configured"}));
  // Empty porcelain output means that the index and the work tree still match the initial commit
  // after all the refusals.
  EXPECT_EQ(status(), "");
}

TEST_F(GitOperationsTest, SelectStagesThePaths) {
  write("tracked.txt", "changed\n");
  write("new.txt", "n\n");
  auto result = run(open().select({"tracked.txt", "new.txt"}, vc::VcsSelectionGranularity::Path));
  EXPECT_EQ(result, (vc::VcsOperationResult{"git", std::string("selected 2 path(s)")}));
  // The first column is the index and the second the work tree. A blank second column shows that
  // the whole change was staged, for the new file as for the edited one.
  EXPECT_EQ(status(), "A  new.txt\nM  tracked.txt\n");
}

TEST_F(GitOperationsTest, SnapshotOfPathsLeavesOtherStagedChangesOut) {
  write("tracked.txt", "changed\n");
  write("dir/inner.txt", "also changed\n");
  // Staged but not named in the snapshot, so it must be neither committed nor unstaged.
  git({"add", "dir/inner.txt"});
  auto snapshot = run(open().create_snapshot("  save tracked  ", {"tracked.txt"}));
  // The result keeps the message exactly as given, with its blanks, while the subject stored in
  // the commit is trimmed.
  EXPECT_EQ(snapshot, (vc::VcsSnapshot{"git", head(), std::string("  save tracked  ")}));
  EXPECT_EQ(kelvo_base::trim(git({"log", "-1", "--format=%s"})), "save tracked");
  EXPECT_EQ(status(), "M  dir/inner.txt\n");
}

TEST_F(GitOperationsTest, SnapshotWithoutPathsTakesEverythingAndSkipsHooks) {
  // This hook makes an ordinary commit fail, so a snapshot that succeeds must have gone round it.
  write(".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  // Git ignores a hook that is not executable, and without this the test would pass whether or not
  // hooks are skipped.
  std::filesystem::permissions(root() / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
  write("tracked.txt", "changed\n");
  write("brand-new.txt", "n\n");
  auto snapshot = run(open().create_snapshot("all of it", {}));
  EXPECT_EQ(snapshot.id, head());
  // A clean status shows that the untracked file was taken along with the edited one.
  EXPECT_EQ(status(), "");
}

// A snapshot that ends in an error puts back the index it found, whatever
// its add had staged: a staged change "nothing to snapshot" would have
// undone, and a repository that had no index yet.
TEST_F(GitOperationsTest, AFailedSnapshotPutsTheIndexBack) {
  // The index ends up with "staged" while the work tree is back at the committed "original".
  // Adding everything then makes the index equal to HEAD, so there is nothing to commit and the
  // staged change would be lost unless the index is put back.
  write("tracked.txt", "staged\n");
  git({"add", "tracked.txt"});
  write("tracked.txt", "original\n");
  EXPECT_EQ(vcs_error_of(open().create_snapshot("m", {})),
            vc::VcsError(err::UnsupportedOperation{"git", vc::VcsOperation::SnapshotCreate, std::nullopt,
                                                   "nothing to snapshot"}));
  // The first M is the index against HEAD, the second the work tree against the index. Had the add
  // been kept, the output would be empty.
  EXPECT_EQ(status(), "MM tracked.txt\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "tracked.txt\n");

  const std::filesystem::path fresh = scratch() / "fresh";
  std::filesystem::create_directories(fresh);
  git({"init", "-q", "-b", "main"}, fresh);
  // Stops git from making up an identity from the user and host names. With none configured here,
  // the commit fails although a.txt could be added.
  git({"config", "user.useConfigOnly", "true"}, fresh);
  kelvo_base::testing::write_below(fresh, "a.txt", "a\n");
  auto repo = run(GitRepo::open(fresh, "git"));
  EXPECT_TRUE(std::holds_alternative<err::CommandFailed>(vcs_error_of(repo.create_snapshot("m", {}))));
  // The repository had no index file before the call, so putting it back means that there is none
  // afterwards. A lock left behind would make later git commands that write the index fail.
  EXPECT_FALSE(std::filesystem::exists(fresh / ".git/index"));
  EXPECT_FALSE(std::filesystem::exists(fresh / ".git/index.lock"));
  EXPECT_EQ(git({"status", "--porcelain"}, fresh), "?? a.txt\n");
}

// Tracked paths go back to their committed content in both index and work tree, and untracked ones
// are deleted. The message counts the paths passed in, not the files touched: four here, although
// "dir" alone covers two files.
TEST_F(GitOperationsTest, RestoreTrackedUntrackedAndMixedFolders) {
  write("tracked.txt", "changed\n");
  // Staging the edit checks that restore resets the index too, since otherwise the status would
  // still show it.
  git({"add", "tracked.txt"});
  write("loose.txt", "untracked\n");
  write("newdir/a.txt", "a\n");
  write("dir/inner.txt", "edited\n");   // a tracked edit ...
  write("dir/extra.txt", "x\n");        // ... beside an untracked file in one folder
  auto result = run(open().restore({"tracked.txt", "loose.txt", "newdir", "dir"}));
  EXPECT_EQ(result.message, "restored 4 path(s)");
  EXPECT_EQ(status(), "");
  EXPECT_EQ(kelvo_base::read_file(root() / "dir/inner.txt"), "inner\n");
  EXPECT_FALSE(std::filesystem::exists(root() / "dir/extra.txt"));
  EXPECT_FALSE(std::filesystem::exists(root() / "newdir"));
}

TEST_F(GitOperationsTest, AFailedRestoreRunsNothingAfterIt) {
  write("loose.txt", "untracked\n");
  // The missing path comes first and the untracked file second, so loose.txt survives only if the
  // first failure stops the rest.
  auto error = vcs_error_of(open().restore({"no-such-file", "loose.txt"}));
  const auto* failed = std::get_if<err::CommandFailed>(&error);
  ASSERT_NE(failed, nullptr);
  // The literal pathspec option makes git take wildcards in a name as plain characters, and "--"
  // keeps a name that begins with a dash from being read as an option.
  EXPECT_EQ(failed->command, "git --literal-pathspecs restore --staged --worktree -- no-such-file");
  EXPECT_TRUE(std::filesystem::exists(root() / "loose.txt"));
}

TEST_F(GitOperationsTest, LinesOfWorkAndSwitching) {
  git({"branch", "feature"});
  auto repo = open();
  auto lines = run(repo.list_lines());
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"feature", "main"}));

  // An untracked file alone is enough to count as dirty, although git itself would switch branches
  // with it in place.
  write("stray.txt", "untracked only\n");
  EXPECT_EQ(vcs_error_of(repo.switch_line("feature")),
            vc::VcsError(err::DirtyWorkspace{"git", vc::VcsOperation::LineSwitch,
                                             "cannot switch git branches with a dirty workspace"}));
  std::filesystem::remove(root() / "stray.txt");
  EXPECT_EQ(run(repo.switch_line("feature")).message, "switched to feature");
  EXPECT_EQ(kelvo_base::trim(git({"branch", "--show-current"})), "feature");
  // An option-like id is a branch name that does not exist, not an option.
  EXPECT_TRUE(std::holds_alternative<err::CommandFailed>(vcs_error_of(repo.switch_line("--orphan"))));
  EXPECT_EQ(kelvo_base::trim(git({"branch", "--show-current"})), "feature");
  EXPECT_EQ(kelvo_base::trim(git({"rev-parse", "HEAD"})), head());
}

TEST_F(GitOperationsTest, FetchPullAndPushThroughABareRemote) {
  // Bare, because git by default refuses a push to the branch that a repository has checked out.
  std::filesystem::path remote = scratch() / "remote.git";
  git({"init", "-q", "--bare", "-b", "main", remote.string()}, scratch());
  git({"remote", "add", "origin", remote.string()});
  // "-u" records origin/main as the upstream of main, which the later pull needs and which
  // status() reports as its base.
  git({"push", "-q", "-u", "origin", "main"});
  std::filesystem::path other = scratch() / "other";
  git({"clone", "-q", remote.string(), other.string()}, scratch());
  kelvo_base::testing::write_below(other, "from-other.txt", "o\n");
  git({"add", "-A"}, other);
  git({"commit", "-q", "-m", "other"}, other);
  git({"push", "-q"}, other);

  auto repo = open();
  // Fetch only moves origin/main. The file made in the other clone reaches the work tree with the
  // pull that follows.
  EXPECT_EQ(run(repo.sync(vc::VcsSyncOperation::Fetch)).message, "sync completed");
  EXPECT_EQ(run(repo.sync(vc::VcsSyncOperation::Pull)).message, "sync completed");
  EXPECT_TRUE(std::filesystem::exists(root() / "from-other.txt"));
  write("mine.txt", "m\n");
  commit_all("mine");
  EXPECT_EQ(run(repo.sync(vc::VcsSyncOperation::Push)).message, "sync completed");
  // Asks the bare repository itself for main, so the push is judged by what arrived and not by its
  // message.
  EXPECT_EQ(kelvo_base::trim(git({"rev-parse", "main"}, remote)), head());

  // Diverged: a fast-forward pull is refused with git's own words.
  kelvo_base::testing::write_below(other, "from-other.txt", "o2\n");
  git({"commit", "-q", "-am", "other 2"}, other);
  // This clone has not fetched "mine", so its push is no fast-forward and needs the force. The
  // remote then lacks "mine" and the local branch lacks "other 2", which leaves the two diverged.
  git({"push", "-q", "origin", "HEAD:main", "--force"}, other);
  write("mine.txt", "m2\n");
  commit_all("mine 2");
  auto error = vcs_error_of(repo.sync(vc::VcsSyncOperation::Pull));
  const auto* failed = std::get_if<err::CommandFailed>(&error);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->command, "git pull --ff-only");
  EXPECT_EQ(failed->operation, vc::VcsOperation::SyncPull);
  // Leaves out the first letter so that both "Fast-forward" and "fast-forward" in git's text
  // match.
  EXPECT_NE(failed->stderr_text.find("ast-forward"), std::string::npos) << failed->stderr_text;

  auto status = run(repo.status());
  EXPECT_EQ(status.base->ref_name, "origin/main");
  EXPECT_EQ(status.capabilities.operations.back().state, vc::VcsCapabilityState::Supported);
}

// A repository unpacked or cloned from elsewhere names programs of its own
// in its .git/config for a commit and a sync to run. While its folder is
// not trusted, none of Kelvo's snapshots and syncs runs one (the marker
// stays absent), where the same plain git a user types does; the user's own
// configuration (an ssh command of theirs) still serves. A sync that then
// cannot sign in says why and how to trust the folder.
TEST_F(GitOperationsTest, AnUntrustedRepositorysOwnProgramsNeverRun) {
  // The marker: it exists only once one of the repository's scripts has run.
  const std::filesystem::path ran = scratch() / "ran";
  // Writes an executable script that first appends its name and arguments to the marker and then
  // runs the body. By default it exits with 1, so git cannot finish its work through it by
  // accident.
  const auto program = [&](const std::string& name, const std::string& body = "exit 1") {
    const std::filesystem::path path = scratch() / "programs" / name;
    kelvo_base::testing::write_below(scratch() / "programs", name,
                                     "#!/bin/sh\necho \"" + name + " $*\" >> '" + ran.string() + "'\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string repo_program = program("repository-program");
  // The user's own ssh: runs the remote's command here, as a loopback host would.
  const std::filesystem::path user_ran = scratch() / "user-ran";
  // With the "simple" variant set below, git passes just the host and the remote command, so "$2"
  // is the command to run, and no ssh server is needed.
  const std::filesystem::path user_ssh = scratch() / "programs" / "user-ssh";
  kelvo_base::testing::write_below(scratch() / "programs", "user-ssh",
                                   "#!/bin/sh\necho \"$*\" >> '" + user_ran.string() + "'\nexec sh -c \"$2\"\n");
  std::filesystem::permissions(user_ssh, std::filesystem::perms::owner_all);
  const std::filesystem::path global = scratch() / "home" / "gitconfig";
  kelvo_base::write_file_atomic(global, "[core]\n\tsshCommand = " + user_ssh.string() + "\n[ssh]\n\tvariant = simple\n");
  // Replaces the fixture's /dev/null for the rest of the test, so this file acts as the user's own
  // configuration.
  const kelvo_base::testing::ScopedEnv user_config("GIT_CONFIG_GLOBAL", global.string());
  // A server that asks every request to sign in.
  kelvo_fake_model_server::FakeModelServer asks_to_sign_in;
  // Git looks for credentials only after such a challenge, so without it the helper and askpass
  // cases would not reach their program.
  asks_to_sign_in.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::ScriptedResponse::text(401, "", "text/plain")
        .header("WWW-Authenticate", "Basic realm=\"git\"");
  });
  const std::string asking = asks_to_sign_in.base_url() + "/repo.git";

  struct Case {
    std::string name;
    // The work tree's own settings, the remote's URL given first when not empty.
    std::string url;
    // The first key of a case that fails matters: the error text must name it.
    std::vector<std::pair<std::string, std::string>> config;
    std::string operation;  // "snapshot", "fetch" or "push"
    // Whether Kelvo's operation can finish without the repository's program. An unsigned commit or
    // the user's own ssh still serves, but an ext:: remote has no other transport and the sign-in
    // has no other source of credentials.
    bool succeeds;
  };
  // The order counts: the end of this test reuses the folder of "an ssh command" by its index, as
  // case-3.
  const std::vector<Case> cases{
      {"a signing program", "", {{"commit.gpgSign", "true"}, {"gpg.program", repo_program}}, "snapshot", true},
      {"an x509 signing program", "",
       {{"commit.gpgSign", "true"}, {"gpg.format", "x509"}, {"gpg.x509.program", repo_program}}, "snapshot", true},
      {"an ssh key command", "",
       {{"commit.gpgSign", "true"}, {"gpg.format", "ssh"}, {"gpg.ssh.defaultKeyCommand", repo_program}}, "snapshot",
       true},
      {"an ssh command", "localhost:REMOTE", {{"core.sshCommand", repo_program}}, "fetch", true},
      {"an upload-pack", "", {{"remote.origin.uploadpack", repo_program}}, "fetch", true},
      {"a receive-pack", "", {{"remote.origin.receivepack", repo_program}}, "push", true},
      {"an ext:: remote", "ext::" + repo_program, {{"protocol.ext.allow", "always"}}, "fetch", false},
      {"a URL rewritten to ext::", "https://example.invalid/repo.git",
       {{"protocol.allow", "always"}, {"url.ext::" + repo_program + " %S.insteadOf", "https://example.invalid/"}},
       "fetch", false},
      {"a credential helper", asking, {{"credential.helper", "!" + repo_program}}, "fetch", false},
      {"an askpass", asking, {{"core.askPass", repo_program}}, "fetch", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = scratch() / ("case-" + std::to_string(i));
    const std::filesystem::path remote = dir / "remote.git";
    const std::filesystem::path work = dir / "work";
    std::filesystem::create_directories(work);
    git({"init", "-q", "--bare", "-b", "main", remote.string()}, dir);
    git({"init", "-q", "-b", "main"}, work);
    git({"config", "user.name", "Test"}, work);
    git({"config", "user.email", "test@example.com"}, work);
    kelvo_base::testing::write_below(work, "a.txt", "a\n");
    git({"add", "-A"}, work);
    git({"commit", "-q", "-m", "a"}, work);
    git({"remote", "add", "origin", remote.string()}, work);
    // Pushed while the remote is still a plain path and no program is configured, so that
    // origin/main exists before the case's settings apply.
    git({"push", "-q", "-u", "origin", "main"}, work);
    if (!c.url.empty()) {
      std::string url = c.url;
      // For example "localhost:REMOTE" becomes "localhost:" followed by the path of this case's
      // remote.git, the form git hands to ssh. The 6 is the length of the placeholder.
      if (const auto at = url.find("REMOTE"); at != std::string::npos) url.replace(at, 6, remote.string());
      git({"remote", "set-url", "origin", url}, work);
    }
    for (const auto& [key, value] : c.config) git({"config", key, value}, work);
    // Gives the snapshot and the push something to commit.
    kelvo_base::testing::write_below(work, "a.txt", "changed\n");
    // Cleared last, so that only what runs from here on can create the markers. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(ran);
    std::filesystem::remove(user_ran);

    auto repo = run(GitRepo::open(work, "git"));
    // Holds the arguments of the same operation as typed by hand, run at the end of the case. Its
    // exit code is ignored, since the repository's script exits with 1.
    std::vector<std::string> plain;
    std::optional<vc::VcsError> error;
    try {
      if (c.operation == "snapshot") {
        // The snapshot has already committed the change, so the typed commit must be allowed to be
        // empty.
        plain = {"commit", "-q", "--allow-empty", "-m", "typed"};
        (void)run(repo.create_snapshot("snap", {}));
      } else {
        const auto op = c.operation == "fetch" ? vc::VcsSyncOperation::Fetch : vc::VcsSyncOperation::Push;
        if (op == vc::VcsSyncOperation::Push) git({"commit", "-q", "-am", "to push"}, work);
        plain = {c.operation};
        (void)run(repo.sync(op));
      }
    } catch (const vc::VcsFailure& failure) {
      error = failure.error();
    }
    // The marker is read only when the check fails, and it then exists and tells which script ran
    // with which arguments.
    EXPECT_FALSE(std::filesystem::exists(ran)) << kelvo_base::read_file(ran);
    EXPECT_EQ(!error.has_value(), c.succeeds);
    if (error) {
      const auto* failed = std::get_if<vc::vcs_error::CommandFailed>(&*error);
      // ASSERT leaves the whole test, which guards the dereferences below at the cost of the
      // remaining cases.
      ASSERT_NE(failed, nullptr);
      EXPECT_NE(failed->stderr_text.find("this folder is not trusted"), std::string::npos) << failed->stderr_text;
      EXPECT_NE(failed->stderr_text.find("kelvo --trust-workspace"), std::string::npos) << failed->stderr_text;
      // Setting names are looked for in lowercase: "core.askPass" must appear as "core.askpass".
      EXPECT_NE(failed->stderr_text.find(c.config.front().first == "protocol.allow" ? "protocol.allow"
                                                                                     : kelvo_base::to_ascii_lower(
                                                                                           c.config.front().first)),
                std::string::npos)
          << failed->stderr_text;
    }
    if (c.name == "an ssh command") {
      EXPECT_TRUE(std::filesystem::exists(user_ran)) << "the user's own ssh command did not serve";
    }
    // The same git typed by hand runs the repository's program.
    (void)git_result(plain, work);
    // Proves that the case is a real one: if the typed command did not run the script either, the
    // absent marker above would mean nothing.
    EXPECT_TRUE(std::filesystem::exists(ran)) << "the case does not reach the program";
  }

  // Once trusted, the folder's git is the user's own: its ssh command runs.
  const kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", (scratch() / "data").string());
  const std::filesystem::path work = scratch() / "case-3" / "work";
  // Replaces the failing script by one that also carries out the remote command, so the sync can
  // complete while the marker still records the run.
  git({"config", "core.sshCommand", program("repository-ssh", "exec sh -c \"$2\"")}, work);
  kelvo_core::hooks::trust_workspace(std::filesystem::canonical(work));
  // The fetch typed by hand in the loop left the marker behind, and it would satisfy the last
  // check by itself.
  std::filesystem::remove(ran);
  auto trusted = run(GitRepo::open(work, "git"));
  EXPECT_EQ(run(trusted.sync(vc::VcsSyncOperation::Fetch)).message, "sync completed");
  // The edit to a.txt was not committed in this case, so the push has nothing new to send and only
  // has to complete.
  EXPECT_EQ(run(trusted.sync(vc::VcsSyncOperation::Push)).message, "sync completed");
  EXPECT_TRUE(std::filesystem::exists(ran)) << "a trusted folder's own ssh command did not run";
}

// A remote on this machine is pushed to by a receive-pack of its own, which
// git starts without the push's "-c" settings: from a folder that is not
// trusted, a repository it holds (or names by a file:// URL) runs none of its
// hooks and none of the programs its configuration names, where the same
// push typed by hand runs them; a host's receive-pack is asked for as usual;
// once the folder is trusted, the push is the user's own git's.
TEST_F(GitOperationsTest, ALocalRemoteRunsNoneOfItsOwnProgramsFromAnUntrustedFolder) {
  const std::filesystem::path ran = scratch() / "ran";
  const std::filesystem::path marker = scratch() / "programs" / "marker";
  // Records "$0", the path it is called by, so a copy installed as a hook shows up as pre-receive
  // and can be told from the configured command.
  kelvo_base::testing::write_below(scratch() / "programs", "marker",
                                   "#!/bin/sh\necho \"$0 $*\" >> '" + ran.string() + "'\n");
  std::filesystem::permissions(marker, std::filesystem::perms::owner_all);
  // The user's own ssh: runs the remote's command here, as a loopback host would.
  const std::filesystem::path user_ran = scratch() / "user-ran";
  const std::filesystem::path user_ssh = scratch() / "programs" / "user-ssh";
  kelvo_base::testing::write_below(scratch() / "programs", "user-ssh",
                                   "#!/bin/sh\necho \"$*\" >> '" + user_ran.string() + "'\nexec sh -c \"$2\"\n");
  std::filesystem::permissions(user_ssh, std::filesystem::perms::owner_all);
  const std::filesystem::path global = scratch() / "home" / "gitconfig";
  kelvo_base::write_file_atomic(global, "[core]\n\tsshCommand = " + user_ssh.string() + "\n[ssh]\n\tvariant = simple\n");
  const kelvo_base::testing::ScopedEnv user_config("GIT_CONFIG_GLOBAL", global.string());
  const kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", (scratch() / "data").string());

  struct Case {
    std::string name;
    std::string url;  // EVIL: the receiving repository's path
    // True where git starts the receive-pack on this machine itself, false where it goes through
    // ssh.
    bool local;
  };
  // The first four all lead to the same evil.git: git tries the name with ".git" added for
  // "./evil", and follows the link for "./link".
  const std::vector<Case> cases{
      {"a path inside the work tree", "./evil.git", true},
      {"a path without its .git", "./evil", true},
      {"a link to the repository", "./link", true},
      {"a file:// URL", "file://EVIL", true},
      {"a host", "localhost:EVIL", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, because a case ends by trusting its work tree and the
    // next one must begin untrusted.
    const std::filesystem::path work = scratch() / ("local-" + std::to_string(i));
    const std::filesystem::path evil = work / "evil.git";
    std::filesystem::create_directories(work);
    git({"init", "-q", "-b", "main"}, work);
    kelvo_base::testing::write_below(work, "a.txt", "a\n");
    git({"add", "a.txt"}, work);
    git({"commit", "-q", "-m", "a"}, work);
    git({"init", "-q", "--bare", "-b", "main", evil.string()}, work);
    // The copy keeps the executable mode set above, without which git would ignore the hook.
    std::filesystem::copy_file(marker, evil / "hooks" / "pre-receive");
    git({"config", "core.alternateRefsCommand", marker.string()}, evil);
    // The target is relative to the link's own folder, so it resolves to evil.git beside it.
    std::filesystem::create_directory_symlink("evil.git", work / "link");
    std::string url = c.url;
    if (const auto at = url.find("EVIL"); at != std::string::npos) url.replace(at, 4, evil.string());
    git({"remote", "add", "origin", url}, work);
    // The upstream is written by hand because "push -u" would already run the hook and fill the
    // remote. The plain "git push" further down relies on it.
    git({"config", "branch.main.remote", "origin"}, work);
    git({"config", "branch.main.merge", "refs/heads/main"}, work);
    std::filesystem::remove(ran);
    std::filesystem::remove(user_ran);

    auto repo = run(GitRepo::open(work, "git"));
    EXPECT_EQ(run(repo.sync(vc::VcsSyncOperation::Push)).message, "sync completed");
    // Leaving the programs out must not cost the push itself: the remote's main has to be the
    // local commit.
    EXPECT_EQ(git({"rev-parse", "main"}, evil), git({"rev-parse", "main"}, work));
    if (c.local) {
      EXPECT_FALSE(std::filesystem::exists(ran)) << kelvo_base::read_file(ran);
    } else {
      // A host is asked for its plain receive-pack, whose hooks are the host's.
      EXPECT_EQ(kelvo_base::read_file(user_ran), "localhost git-receive-pack '" + evil.string() + "'\n");
      continue;
    }
    // The same push typed by hand runs the receiving repository's hook.
    git({"commit", "-q", "--allow-empty", "-m", "typed"}, work);
    git({"push", "-q"}, work);
    EXPECT_NE(kelvo_base::read_file(ran).find("pre-receive"), std::string::npos);

    // Once the folder is trusted, Kelvo's push is the same.
    kelvo_core::hooks::trust_workspace(std::filesystem::canonical(work));
    // Clears what the typed push recorded, so the last check can only be met by Kelvo's own push.
    std::filesystem::remove(ran);
    git({"commit", "-q", "--allow-empty", "-m", "trusted"}, work);
    // Opened again after the folder was trusted, so the result does not depend on what the earlier
    // GitRepo found when it was opened.
    auto trusted = run(GitRepo::open(work, "git"));
    EXPECT_EQ(run(trusted.sync(vc::VcsSyncOperation::Push)).message, "sync completed");
    EXPECT_NE(kelvo_base::read_file(ran).find("pre-receive"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo_ext_git::git
