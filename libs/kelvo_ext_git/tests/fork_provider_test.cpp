/*
 * Runs the worktree fork provider against real git repositories and checks both what it returns
 * and what it leaves on disk: folders, branches, the record, the exclude entry. The tests go
 * through creation, listing, resuming and removal, with git commands run beside the provider to
 * set up collisions, external worktrees and moves. Refusals are compared by their message text, so
 * rewording an error means changing it here too. The last test needs no repository: it installs
 * the extension in a registry and compares its declarations as JSON.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_git/kelvo_ext_git.hpp"
#include "kelvo_ext_git/tests/git_fixture.hpp"

namespace kelvo_ext_git {
namespace {

namespace forks = kelvo_api::forks;
using testing::GitTest;

class ForkProviderTest : public GitTest {
 protected:
  // A fork branches off a commit, so the repository needs one before a test starts; the tests also
  // look for this file inside the forks.
  ForkProviderTest() {
    write("src/main.txt", "main\n");
    commit_all("initial");
  }

  // With no name given the provider chooses one itself, starting from "fork".
  forks::ForkRequest request(std::optional<std::string> name = std::nullopt,
                             std::optional<forks::ForkOwnership> ownership = std::nullopt) {
    forks::ForkRequest r;
    r.source_workspace = root();
    r.name = std::move(name);
    r.ownership = std::move(ownership);
    return r;
  }
  forks::WorkspaceFork create(std::optional<std::string> name = std::nullopt,
                              std::optional<forks::ForkOwnership> ownership = std::nullopt) {
    return run(provider_.create_fork(request(std::move(name), std::move(ownership))));
  }
  // Where forks go unless the request's provider configuration names another baseDir.
  std::filesystem::path base() const { return root() / ".kelvo" / "worktrees"; }
  // In a linked worktree .git is a file that points into the repository's git folder, so the real
  // folder has to be asked of git.
  std::string git_dir_of(const std::filesystem::path& worktree) {
    return std::string(kelvo_base::trim(git({"rev-parse", "--path-format=absolute", "--git-dir"}, worktree)));
  }

  GitWorktreeForkProvider provider_;
};

// One name takes three forms: "  feature-x  " is trimmed to the folder feature-x, the branch
// becomes kelvo/fork/feature-x and the metadata holds fork-feature-x.
TEST_F(ForkProviderTest, CreatesAnOwnedWorktreeOnItsOwnBranch) {
  std::string head(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  forks::ForkOwnership owner{std::string("lead-thread"), std::string("member-thread")};
  auto fork = create("  feature-x  ", owner);
  std::filesystem::path path = base() / "feature-x";
  EXPECT_EQ(fork.id, path.string());
  EXPECT_EQ(fork.workspace, path.string());
  EXPECT_EQ(fork.source_workspace, root().string());
  EXPECT_EQ(fork.ownership, owner);
  EXPECT_EQ(fork.provenance.branch, "kelvo/fork/feature-x");
  EXPECT_EQ(fork.provenance.source_branch, "main");
  EXPECT_EQ(fork.provenance.source_commit, head);
  EXPECT_EQ(kelvo_base::to_json_string(fork.metadata), R"({"forkName":"fork-feature-x"})");
  EXPECT_EQ(kelvo_base::read_file(path / "src/main.txt"), "main\n");
  EXPECT_EQ(kelvo_base::trim(git({"branch", "--show-current"}, path)), "kelvo/fork/feature-x");

  // The record: compact, keys in order, beside the worktree's own git files.
  std::string record = kelvo_base::read_file(std::filesystem::path(git_dir_of(path)) / "kelvo-fork.json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. It
  // stops where the creation time begins, since that differs in each run.
  EXPECT_EQ(record.rfind(R"({"id":")" + path.string() +
                             R"(","ownership":{"creatorThreadId":"lead-thread","ownerThreadId":"member-thread"},)"
                             R"("providerId":"git-worktree","sourceWorkspace":")" + root().string() +
                             R"(","workspace":")" + path.string() +
                             R"(","status":"active","provenance":{"branch":"kelvo/fork/feature-x","sourceBranch":"main",)"
                             R"("sourceCommit":")" + head + R"(","createdAt":")",
                         0),
            0u)
      << record;
  EXPECT_NE(record.back(), '\n');
  EXPECT_TRUE(std::filesystem::exists(root() / ".git" / "kelvo-forks.lock"));

  // The parent stays clean, also to git itself.
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  // The entry in info/exclude is what hides the forks from the parent's status without touching a
  // tracked ignore file. Its leading slash ties it to the top of the work tree.
  EXPECT_NE(kelvo_base::read_file(root() / ".git/info/exclude").find("/.kelvo/worktrees/\n"), std::string::npos);
  create("second");
  auto exclude = kelvo_base::read_file(root() / ".git/info/exclude");
  // The first and last place of the entry are the same only when it occurs once, even after a
  // second fork.
  EXPECT_EQ(exclude.find("/.kelvo/worktrees/"), exclude.rfind("/.kelvo/worktrees/"));  // written once
}

// A work tree unpacked from elsewhere brings its hooks and its own
// configuration along: making a fork of it runs neither its post-checkout
// hook nor the filter its configuration names, and the fork holds the files.
TEST_F(ForkProviderTest, MakingAForkRunsNoProgramTheRepositoryNames) {
  write(".gitattributes", "*.txt filter=repo\n");
  // Committed before the filter is configured below: otherwise git add would run the clean program
  // here and leave the trace file behind before any fork is made.
  commit_all("attributes");
  const std::filesystem::path ran = root() / ".git" / "programs-ran";
  const std::filesystem::path program = root() / ".git" / "program";
  // The program notes its arguments and then copies its input through. A filter that did run would
  // still give the right file content, so only the trace file can show it.
  write(".git/program", "#!/bin/sh\necho \"$*\" >> '" + ran.string() + "'\ncat\n");
  write(".git/hooks/post-checkout", "#!/bin/sh\necho hook >> '" + ran.string() + "'\n");
  for (const auto& path : {program, root() / ".git" / "hooks" / "post-checkout"}) {
    // Git skips a hook that is not executable, so without this the test would pass for the wrong
    // reason.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  git({"config", "filter.repo.smudge", program.string() + " smudge"});
  git({"config", "filter.repo.clean", program.string() + " clean"});
  auto fork = create("unpacked");
  EXPECT_EQ(kelvo_base::read_file(std::filesystem::path(fork.workspace) / "src/main.txt"), "main\n");
  // The trace file is read only when the expectation fails, so its absence in a good run does no
  // harm.
  EXPECT_FALSE(std::filesystem::exists(ran)) << kelvo_base::read_file(ran);
}

// Folder and branch get counters of their own. The second fork finds the folder "fork" taken and
// moves to fork-2; the branch kelvo/fork/fork-2 already exists by hand, so the branch alone
// becomes fork-2-b2. The metadata follows the folder, not the branch.
TEST_F(ForkProviderTest, CollidingNamesAndBranchesGetCounters) {
  EXPECT_EQ(create().workspace, (base() / "fork").string());
  git({"branch", "kelvo/fork/fork-2"});
  auto second = create();
  EXPECT_EQ(second.workspace, (base() / "fork-2").string());
  EXPECT_EQ(second.provenance.branch, "kelvo/fork/fork-2-b2");
  EXPECT_EQ(kelvo_base::to_json_string(second.metadata), R"({"forkName":"fork-fork-2"})");
}

TEST_F(ForkProviderTest, BadNamesAreRefusedBeforeAnyGitWork) {
  struct Case {
    std::string name;
    std::string message;
  };
  // "../up" also starts with a dot but gets the message about characters, so that check comes
  // before the one on the first character. Names are quoted in the messages as given, including
  // the two-byte é.
  const Case cases[] = {
      {"   ", "fork name is required"},
      {std::string(65, 'a'), "fork name is too long (max 64 characters)"},
      {"a/b", R"(fork name "a/b" may only contain letters, digits, '-', '_', and '.')"},
      {"../up", R"(fork name "../up" may only contain letters, digits, '-', '_', and '.')"},
      {"-x", R"(fork name "-x" cannot start with '-' or '.')"},
      {".hidden", R"(fork name ".hidden" cannot start with '-' or '.')"},
      {"caf\xc3\xa9", "fork name \"caf\xc3\xa9\" may only contain letters, digits, '-', '_', and '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside any repository: a name check that waited for git would say so instead.
    auto r = request(c.name);
    r.source_workspace = scratch();
    EXPECT_EQ(error_of(provider_.create_fork(std::move(r))), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(root() / ".kelvo"));
  // The limit is inclusive: 64 characters pass where 65 were refused above.
  EXPECT_EQ(create(std::string(64, 'a')).workspace, (base() / std::string(64, 'a')).string());
}

TEST_F(ForkProviderTest, DirtySourcesAndNonRepositoriesAreRefused) {
  // The source is still clean here, so it is the option itself that is refused, not the state of
  // the tree.
  auto dirty = request();
  dirty.allow_dirty_source = true;
  EXPECT_EQ(error_of(provider_.create_fork(dirty)),
            "the git-worktree provider cannot fork dirty sources; commit or stash changes first");

  std::string outside = scratch().string() +
                        " is not inside a Git repository; native worktree forks require Git (a future sandbox fork "
                        "provider will support non-Git workspaces)";
  auto elsewhere = request();
  elsewhere.source_workspace = scratch();
  EXPECT_EQ(error_of(provider_.create_fork(elsewhere)), outside);
  EXPECT_EQ(error_of(provider_.list_forks(scratch())), outside);

  // Changes under .kelvo do not count; anything else does, five lines at most.
  write(".kelvo/notes.txt", "n\n");
  (void)create("ok");
  // Seven untracked files are made, but the message stops after u4. The notes file under .kelvo is
  // untracked as well and does not appear in it.
  for (int i = 0; i < 7; ++i) write("u" + std::to_string(i) + ".txt", "u\n");
  auto message = error_of(provider_.create_fork(request("later")));
  EXPECT_EQ(message,
            "source workspace has uncommitted changes (tracked or untracked); commit or stash them before forking so "
            "the child worktree matches what you see:\n?? u0.txt\n?? u1.txt\n?? u2.txt\n?? u3.txt\n?? u4.txt");
}

// An owner has at most one fork. Asking again with the same creator gives back the first fork,
// whatever name is asked for, and makes no folder; the same owner under another creator is an
// error.
TEST_F(ForkProviderTest, OneForkPerOwnerAndCreator) {
  forks::ForkOwnership owner{std::string("lead"), std::string("member")};
  auto first = create("a", owner);
  auto again = create("b", owner);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(std::filesystem::exists(base() / "b"));
  EXPECT_EQ(error_of(provider_.create_fork(request("c", forks::ForkOwnership{std::string("other"),
                                                                            std::string("member")}))),
            "fork owner already belongs to a different creator");
}

// Ownership and having a record are two things: a fork made without an owner still carries its
// record and comes back unchanged, while a worktree made by plain git has only what git knows of
// it and empty metadata.
TEST_F(ForkProviderTest, ListsOwnedAndExternalWorktrees) {
  auto owned = create("owned");
  auto unowned = create("unowned");  // as "forks/create" makes them: no ownership
  EXPECT_FALSE(unowned.ownership.has_value());
  std::filesystem::path external = scratch() / "external";
  git({"worktree", "add", "-q", "-b", "ext", external.string()});
  auto listed = run(provider_.list_forks(root() / "src"));
  // Two forks and the external worktree: the primary worktree is not listed. Asking from a
  // subfolder gives the whole repository's list.
  ASSERT_EQ(listed.size(), 3u);
  // An absent workspace is reported as a failure and answered with an empty record, so the checks
  // after it still run.
  auto by_workspace = [&](const std::string& workspace) {
    for (const auto& fork : listed) {
      if (fork.workspace == workspace) return fork;
    }
    ADD_FAILURE() << workspace << " not listed";
    return forks::WorkspaceFork{};
  };
  EXPECT_EQ(by_workspace(owned.workspace), owned);
  EXPECT_EQ(by_workspace(unowned.workspace), unowned);
  auto foreign = by_workspace(external.string());
  EXPECT_FALSE(foreign.ownership.has_value());
  EXPECT_EQ(foreign.provenance.branch, "ext");
  EXPECT_EQ(kelvo_base::to_json_string(foreign.metadata), "{}");

  EXPECT_EQ(run(provider_.resume_fork(owned.id)), owned);
  EXPECT_EQ(error_of(provider_.resume_fork(external.string())),
            external.string() + " is an external worktree without Kelvo ownership; refusing to adopt");
  // A path that no longer exists is not an error: the fork comes back as missing, with no source
  // workspace.
  auto missing = run(provider_.resume_fork((scratch() / "gone").string()));
  EXPECT_EQ(missing.status, forks::ForkStatus::Missing);
  EXPECT_EQ(missing.source_workspace, "");
}

// Git moves the folder but leaves the worktree's git folder, and the record in it, where they
// were, so the record still names the old path. One such record makes the whole listing fail, not
// just its own entry.
TEST_F(ForkProviderTest, AMovedWorktreeNoLongerMatchesItsRecord) {
  auto fork = create("mover");
  std::filesystem::path moved = scratch() / "moved";
  git({"worktree", "move", fork.workspace, moved.string()});
  EXPECT_EQ(error_of(provider_.list_forks(root())), "Git fork ownership record does not match " + moved.string());
  EXPECT_EQ(error_of(provider_.resume_fork(moved.string())),
            "Git fork ownership record does not match " + moved.string());
}

TEST_F(ForkProviderTest, RemovalIsConfirmedOwnedAndClean) {
  auto fork = create("gone-soon");
  std::filesystem::path path(fork.workspace);
  // The confirmation has to name the fork's own folder; its parent is not enough.
  EXPECT_EQ(error_of(provider_.remove_fork(fork.id, path / "..")),
            "removal is path-confirmed: confirm the exact fork workspace " + fork.id);
  EXPECT_EQ(error_of(provider_.remove_fork(root().string(), root())),
            "refusing to remove the primary worktree " + root().string());
  std::filesystem::path external = scratch() / "external";
  git({"worktree", "add", "-q", "-b", "ext", external.string()});
  EXPECT_EQ(error_of(provider_.remove_fork(external.string(), external)),
            external.string() + " is an external worktree without Kelvo ownership; refusing to remove");

  // An untracked file makes git itself refuse the removal. Only the start of the message is
  // compared, as what follows is git's own wording.
  kelvo_base::testing::write_below(path, "work.txt", "unsaved\n");
  auto refused = error_of(provider_.remove_fork(fork.id, path));
  EXPECT_EQ(refused.rfind("remove git worktree " + fork.id + ": git worktree remove " + fork.id + " failed: ", 0), 0u)
      << refused;
  EXPECT_TRUE(std::filesystem::exists(path / "work.txt"));

  std::filesystem::remove(path / "work.txt");
  // A trailing slash in the confirmation still counts as the same path.
  auto removed = run(provider_.remove_fork(fork.id, path.string() + "/"));
  EXPECT_EQ(removed, (forks::RemoveForkResult{fork.id, path, true}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing a fork keeps its branch, so commits made there are not lost. The two leading spaces
  // are git's mark for a branch checked out nowhere.
  EXPECT_EQ(git({"branch", "--list", "kelvo/fork/gone-soon"}), "  kelvo/fork/gone-soon\n");
  EXPECT_EQ(run(provider_.list_forks(root())).size(), 1u);  // the external one
}

TEST_F(ForkProviderTest, ConfiguredBaseAndParallelCreations) {
  auto r = request("cfg");
  r.provider_config.insert_or_assign("baseDir", kelvo_base::Json((scratch() / "forks").string()));
  EXPECT_EQ(run(provider_.create_fork(r)).workspace, (scratch() / "forks" / "cfg").string());

  // Creations in parallel never pick the same folder or branch.
  std::vector<std::string> made(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own slot of the vector, sized beforehand, so the results need no
    // lock. Each also has its own runtime to block on.
    threads.emplace_back([&, i] {
      kelvo_base::Runtime rt({.worker_threads = 1});
      made[i] = rt.block_on(provider_.create_fork(request("same"))).workspace;
    });
  }
  for (auto& t : threads) t.join();
  // Which thread gets which name depends on timing, so only the sorted set is compared: one plain
  // name and the counters 2 to 4, without gaps or repeats.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{(base() / "same").string(), (base() / "same-2").string(),
                                            (base() / "same-3").string(), (base() / "same-4").string()}));
}

TEST(GitExtensionTest, DeclaresAndInstallsBothProviders) {
  GitExtension extension;
  auto manifest = extension.manifest();
  // The text is compared whole, so a new provider, a changed version or a different key order has
  // to be entered here as well.
  EXPECT_EQ(kelvo_base::to_json_string(manifest),
            R"({"id":"kelvo-ext-git","name":"Git VCS Provider","version":"0.1.0","api_version":"0.1.0",)"
            R"("description":"Provides git-backed version-control workflows.",)"
            R"("provides":[{"VersionControlProvider":"git"},{"ForkProvider":"git-worktree"}],"required_capabilities":[]})");
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  auto registry = std::move(builder).build();
  ASSERT_EQ(registry->services().version_control_providers.size(), 1u);
  EXPECT_EQ(registry->services().version_control_providers[0]->id(), "git");
  auto fork = registry->fork_provider("git-worktree");
  ASSERT_NE(fork, nullptr);
  // The capabilities switched on are the four operations the tests above exercise; the rest are
  // declared as not offered.
  EXPECT_EQ(kelvo_base::to_json_string(fork->descriptor()),
            R"({"id":"git-worktree","displayName":"Git worktree","capabilities":{"create":true,"list":true,)"
            R"("remove":true,"resume":true,"diffSummary":false,"mergeBack":false,"copyOnWrite":false,"remoteCompute":false}})");
}

}  // namespace
}  // namespace kelvo_ext_git
