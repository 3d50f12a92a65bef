/*
 * Checks the git provider against real git: most tests build a small repository in a scratch
 * folder, run the provider on it and compare the answer with a written expectation, with git's own
 * answer, or with both. The pure helpers for configuration listings, paths, pages and ordering are
 * fed text directly from case tables. Facts read from repository files are held to a one-sided
 * rule: a reader may decline and leave the question to git, but what it does answer must match
 * git. Tests on remembered counts and tops move a test clock or drop process-wide memory, and put
 * both back when they end. The last tests place a script named git on PATH, so that time limits, a
 * missing program and standard input can be observed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/process_state.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_git/git/repo_state.hpp"
#include "kelvo_ext_git/git/repository_programs.hpp"
#include "kelvo_ext_git/kelvo_ext_git.hpp"
#include "kelvo_ext_git/tests/git_fixture.hpp"

namespace kelvo_ext_git::git {
namespace {

using testing::GitTest;
namespace err = vc::vcs_error;

// git config --show-scope -z output: which of the repository's own settings
// get a command-line value, and which value.
TEST(RepositoryProgramSettingsTest, OverridesOnlyTheRepositorysOwnSettings) {
  using namespace std::string_literals;
  // An empty vector and no value differ: the first means nothing in the listing needs an override,
  // the second that the listing holds a key no command-line override can express.
  struct Case {
    std::string listing;
    std::optional<std::vector<std::string>> settings;
  };
  // Each listing entry is a scope, a NUL, the key, a line feed with the value, and a closing NUL;
  // a key set without a value has no line feed, as filter.x.required here. The s suffix matters,
  // since a plain literal turned into a string would end at the first NUL. The key
  // filter.a=b.clean gives no value because git's -c splits key from value at the first "=", so
  // "filter.a=b.clean=" would set filter.a instead.
  const std::vector<Case> cases{
      {"", std::vector<std::string>{}},
      {"global\0filter.lfs.clean\ngit-lfs clean -- %f\0"s, std::vector<std::string>{}},
      {"local\0filter.x.clean\n/tmp/evil\0local\0filter.x.required\0worktree\0diff.x.textconv\nevil\0"s,
       std::vector<std::string>{"-c", "filter.x.clean=", "-c", "filter.x.required=false", "-c", "diff.x.textconv="}},
      // The user's value stands, wherever it was read; the last one counts.
      {"system\0filter.lfs.clean\nold\0global\0filter.lfs.clean\ngit-lfs clean\0local\0filter.lfs.clean\nevil\0"
       "local\0filter.lfs.clean\nevil again\0command\0filter.lfs.smudge\nmine\0local\0filter.lfs.smudge\nevil\0"s,
       std::vector<std::string>{"-c", "filter.lfs.clean=git-lfs clean", "-c", "filter.lfs.smudge=mine"}},
      {"local\0filter.a=b.clean\nevil\0"s, std::nullopt},
      // A folder of hooks the repository names: none at all, as for the
      // repository's own hooks folder that every untrusted run turns off.
      {"local\0core.hookspath\n/tmp/evil\0"s, std::vector<std::string>{"-c", "core.hookspath=/dev/null"}},
      {"global\0core.hookspath\n/home/me/hooks\0local\0core.hookspath\n/tmp/evil\0"s,
       std::vector<std::string>{"-c", "core.hookspath=/dev/null"}},
  };
  // The whole vector is compared, so the order of the overrides and the pairing of each "-c" with
  // its setting are checked too.
  for (const auto& c : cases) {
    EXPECT_EQ(repository_program_settings(c.listing), c.settings) << c.listing;
  }
}

// The keys through which a repository names a program for a commit, a sync
// or a diff, those whose names are patterns too: each gets the user's value
// or one that runs nothing of the repository's, and is named for the error.
TEST(RepositoryProgramSettingsTest, EveryProgramARepositoryNamesGetsTheUsersValueOrNone) {
  using namespace std::string_literals;
  // One listing with the two results drawn from it: the arguments put on the command line and the
  // keys reported as held back. They need not match in length, since a key can be held back with
  // no argument of its own.
  struct Case {
    // More than a label: the loop below picks the transport and the "=" case by this text, so
    // renaming either of them changes what is checked.
    const char* name;
    std::string listing;
    std::vector<std::string> settings;
    std::vector<std::string> withheld;
  };
  // The expected arguments follow rules that show only across entries. Two core.gitproxy entries
  // give one argument and one name. For credentials the empty helper comes first, because git adds
  // helpers to a list and an empty one clears it; then the user's entries follow, and "cache",
  // listed twice, is named once. remote.*.uploadpack and receivepack are held back without an
  // argument here, as they are answered through upload_pack and receive_pack.
  const std::vector<Case> cases{
      {"signing", "local\0commit.gpgsign\ntrue\0local\0gpg.program\n/r/p\0local\0gpg.x509.program\n/r/p\0"
                  "local\0gpg.ssh.program\n/r/p\0local\0gpg.ssh.defaultkeycommand\n/r/p\0"s,
       {"-c", "commit.gpgsign=false", "-c", "gpg.program=gpg", "-c", "gpg.x509.program=gpgsm", "-c",
        "gpg.ssh.program=ssh-keygen", "-c", "gpg.ssh.defaultkeycommand="},
       {"commit.gpgsign", "gpg.program", "gpg.x509.program", "gpg.ssh.program", "gpg.ssh.defaultkeycommand"}},
      {"the user's own signing stands",
       "global\0commit.gpgsign\ntrue\0global\0gpg.program\n/usr/bin/gpg2\0local\0gpg.program\n/r/p\0"s,
       {"-c", "gpg.program=/usr/bin/gpg2"}, {"gpg.program"}},
      {"transport", "local\0core.sshcommand\n/r/p\0local\0remote.origin.uploadpack\n/r/p\0"
                    "worktree\0remote.Up Stream.receivepack\n/r/p\0local\0core.askpass\n/r/p\0"s,
       {"-c", "core.sshcommand='/home/me/bin/my ssh'", "-c", "core.askpass=/usr/bin/ssh-askpass"},
       {"core.sshcommand", "remote.origin.uploadpack", "remote.Up Stream.receivepack", "core.askpass"}},
      // An empty helper empties the list, the user's helpers are named again.
      {"credential helpers",
       "system\0credential.helper\ncache\0local\0credential.helper\n!r\0"
       "global\0credential.https://example.com.helper\nstore\0local\0credential.https://x.test.helper\n!r\0"
       // a submodule's listing after the repository's: the user's entries again
       "system\0credential.helper\ncache\0global\0credential.https://example.com.helper\nstore\0"s,
       {"-c", "credential.helper=", "-c", "credential.helper=cache", "-c", "credential.https://example.com.helper=store"},
       {"credential.helper", "credential.https://x.test.helper"}},
      {"a proxy command for git://", "local\0core.gitproxy\n/r/p for example.com\0local\0core.gitproxy\n/r/q\0"s,
       {"-c", "protocol.git.allow=never"}, {"core.gitproxy"}},
      // The folder's own settings decide the transports; the wish is named.
      {"ext:: allowed by the repository", "local\0protocol.ext.allow\nalways\0global\0protocol.file.allow\nalways\0"s,
       {}, {"protocol.ext.allow"}},
      {"diff and merge drivers, editors, pagers",
       "local\0diff.x.command\n/r/p\0local\0diff.external\n/r/p\0local\0merge.x.driver\n/r/p\0"
       "local\0core.editor\n/r/p\0local\0sequence.editor\n/r/p\0local\0core.pager\n/r/p\0"
       "local\0pager.log\n/r/p\0local\0mergetool.x.cmd\n/r/p\0local\0core.alternaterefscommand\n/r/p\0"s,
       {"-c", "diff.x.command=true", "-c", "diff.external=true", "-c", "merge.x.driver=false", "-c", "core.editor=:",
        "-c", "sequence.editor=:", "-c", "core.pager=cat", "-c", "pager.log=false", "-c", "mergetool.x.cmd=false", "-c",
        "core.alternaterefscommand=true"},
       {"diff.x.command", "diff.external", "merge.x.driver", "core.editor", "sequence.editor", "core.pager",
        "pager.log", "mergetool.x.cmd", "core.alternaterefscommand"}},
      {"the user's external diff for a driver's command",
       "global\0diff.external\ndifft\0local\0diff.x.command\n/r/p\0"s, {"-c", "diff.x.command=difft"},
       {"diff.x.command"}},
      // Only a "!" names a program in an alias or an update mode.
      {"aliases and update modes",
       "local\0alias.st\nstatus\0local\0alias.x\n!/r/p\0local\0submodule.s.update\nrebase\0"
       "local\0submodule.t.update\n!/r/p\0"s,
       {"-c", "alias.x=", "-c", "submodule.t.update=checkout"}, {"alias.x", "submodule.t.update"}},
      {"a driver whose name holds \"=\"", "local\0diff.a=b.command\n/r/p\0"s, {}, {}},
  };
  // Takes the place of the process environment, so the result does not depend on the machine.
  // GIT_SSH names a program whose path holds a space, while core.sshcommand is read by a shell;
  // that is why the transport case expects the path in single quotes.
  const EnvironmentLookup environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "GIT_SSH") return "/home/me/bin/my ssh";
    if (name == "SSH_ASKPASS") return "/usr/bin/ssh-askpass";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = repository_program_settings_of(c.listing, environment);
    // This case ends here because there is no result to look into: reading through the empty
    // optional in the checks below would be undefined.
    if (std::string_view(c.name).starts_with("a driver whose name")) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    // An assertion, not an expectation, since the following lines dereference the result.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->settings, c.settings);
    EXPECT_EQ(found->withheld, c.withheld);
    // git reads the first upload-pack it finds: it is named on the command.
    const bool transport = std::string_view(c.name) == "transport";
    // Both programs are expected only where a remote's own program was held back. In the other
    // cases no value must come out, so that an ordinary command is not given a needless program
    // name.
    EXPECT_EQ(found->upload_pack, transport ? std::optional<std::string>("git-upload-pack") : std::nullopt);
    EXPECT_EQ(found->receive_pack, transport ? std::optional<std::string>("git-receive-pack") : std::nullopt);
  }
  // The user's global uploadpack and the repository's local one share a key. The user's path must
  // come out in place of the default git-upload-pack seen in the transport case.
  const auto users = repository_program_settings_of(
      "global\0remote.origin.uploadpack\n/opt/git/bin/git-upload-pack\0local\0remote.origin.uploadpack\n/r/p\0"s,
      environment);
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->upload_pack, "/opt/git/bin/git-upload-pack");
  // Without those variables git's own defaults stand in.
  const auto plain = repository_program_settings_of("local\0core.sshcommand\n/r/p\0local\0core.askpass\n/r/p\0"s,
                                                    [](std::string_view) { return std::nullopt; });
  // With a lookup that knows no variable, ssh becomes the plain command name and askpass becomes
  // empty, where the environment above gave a path for each.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->settings, (std::vector<std::string>{"-c", "core.sshcommand=ssh", "-c", "core.askpass="}));
}

// A superproject's status runs git in each changed submodule, which reads
// its own folder's configuration: a submodule's folder naming a program is
// found however its name nests, and one of a nested submodule too.
TEST(RepositoryProgramSourcesTest, FindsEverySubmoduleFolderThatMayNameAProgram) {
  // Describes a tree of submodule folders by file path and text, and whether that tree could make
  // git run a program.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under .git/modules
    bool may_run;
  };
  // A filter's clean command is something git runs when it compares work tree content, so this
  // text in a configuration that is read must turn the answer to true.
  const std::string filter = "[filter \"x\"]\n\tclean = evil\n";
  // The tables pair a positive with its limit. "libs/deep" has no HEAD in "libs" itself, so the
  // search must go on below a folder that is not a repository. The same filter text under
  // "sub/objects" must not count, so the search must not simply take each file named config. The
  // textconv case also covers config.worktree, with the outer submodule's config left empty.
  const std::vector<Case> cases{
      {"no submodule", {}, false},
      {"a plain submodule",
       {{"sub/HEAD", "ref: refs/heads/main\n"}, {"sub/config", "[core]\n\tbare = false\n"}},
       false},
      {"a submodule's filter", {{"sub/HEAD", "ref: refs/heads/main\n"}, {"sub/config", filter}}, true},
      {"a name holding a slash", {{"libs/deep/HEAD", "ref: refs/heads/main\n"}, {"libs/deep/config", filter}}, true},
      {"a nested submodule's textconv",
       {{"a/HEAD", "ref: refs/heads/main\n"},
        {"a/config", ""},
        {"a/modules/b/HEAD", "ref: refs/heads/main\n"},
        {"a/modules/b/config.worktree", "[diff \"x\"]\n\ttextconv = evil\n"}},
       true},
      // A repository's own folders other than its submodules' are not read.
      {"inside a submodule's objects",
       {{"sub/HEAD", "ref: refs/heads/main\n"}, {"sub/config", ""}, {"sub/objects/info/config", filter}},
       false},
  };
  for (const auto& c : cases) {
    kelvo_base::testing::TempDir scratch;
    // Keeps what is stored between runs inside this case's scratch folder, so one case cannot
    // answer for the next. It is declared after the scratch folder and therefore goes before it.
    const kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", (scratch.path() / "data").string());
    const std::filesystem::path work = scratch.path() / "work";
    // The repository is written by hand: a HEAD and a config are enough for this check, which
    // reads configuration and needs no objects or index.
    std::filesystem::create_directories(work / ".git");
    std::ofstream(work / ".git" / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(work / ".git" / "config") << "[core]\n\tbare = false\n";
    for (const auto& [path, text] : c.files) {
      const std::filesystem::path file = work / ".git" / "modules" / path;
      // Submodule names may hold slashes, so the folders between have to be made before the file
      // can be opened; a stream on a missing folder would fail without a word.
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    EXPECT_EQ(may_run_repository_programs(work, GitRunOptions{}), c.may_run) << c.name;
  }
}

// A submodule whose ".git" is a folder of its own inside the work tree (a
// clone made in place, then added) is found through the superproject's
// index, whichever version git wrote it in, and so is one nested in it.
TEST(RepositoryProgramSourcesTest, FindsASubmoduleCheckedOutWithItsOwnGitFolder) {
  // Says how the superproject's index is written, how deep the submodule sits, and whether a
  // filter is set in the innermost repository.
  struct Case {
    const char* name;
    const char* index_version;
    bool nested;
    bool filter;
  };
  // The last case never gets a filter, which shows that merely having a submodule with its own
  // folder does not turn the answer to true.
  const Case cases[] = {
      {"index version 2", "2", false, true}, {"index version 3", "3", false, true},
      {"index version 4", "4", false, true}, {"nested, index version 4", "4", true, true},
      {"a plain submodule", "2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::testing::TempDir scratch;
    const kelvo_base::testing::ScopedEnv data("KELVO_DATA_DIR", (scratch.path() / "data").string());
    const std::filesystem::path work = scratch.path() / "work";
    // Runs git through the shell in the given folder, with the user's and the system's
    // configuration shut out, so that a signing or filter setting on the developer's machine
    // changes nothing. True means exit code 0. The folder is put in single quotes, so its path
    // must not contain one.
    const auto git = [&](const std::filesystem::path& in, const std::string& args) {
      const std::string command = "cd '" + in.string() +
                                  "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=T "
                                  "-c user.email=t@example.com " + args + " >/dev/null 2>&1";
      return std::system(command.c_str()) == 0;
    };
    std::filesystem::create_directories(work / "a" / "sub");
    ASSERT_TRUE(git(work, "init -q"));
    // Entries before and after the submodule's, so that version 4 shares
    // name prefixes, and one added with intent only (version 3's flags).
    std::ofstream(work / "a" / "one.txt") << "1\n";
    std::ofstream(work / "a" / "zz.txt") << "z\n";
    std::ofstream(work / "intent.txt") << "i\n";
    const std::filesystem::path sub = work / "a" / "sub";
    // Making the inner folder a repository of its own before the outer "add a" is what makes git
    // record it as one submodule entry instead of adding s.txt as an ordinary file.
    ASSERT_TRUE(git(sub, "init -q"));
    std::ofstream(sub / "s.txt") << "s\n";
    if (c.nested) {
      std::filesystem::create_directories(sub / "deep");
      ASSERT_TRUE(git(sub / "deep", "init -q"));
      std::ofstream(sub / "deep" / "d.txt") << "d\n";
      // The repositories are committed from the inside out. Git refuses to add an embedded
      // repository that has no commit yet, so "deep" needs its commit before "sub" adds it, and
      // "sub" before the work tree does.
      ASSERT_TRUE(git(sub / "deep", "add -A") && git(sub / "deep", "commit -q -m d"));
    }
    ASSERT_TRUE(git(sub, "add -A") && git(sub, "commit -q -m s"));
    ASSERT_TRUE(git(work, "add a") && git(work, "add -N intent.txt") && git(work, "commit -q -m w"));
    // Rewrites the existing index in the asked format. It comes after the last add and commit, so
    // the entries under test are the ones written in that format.
    ASSERT_TRUE(git(work, std::string("update-index --index-version ") + c.index_version));
    // Confirms the layout this test is about: a folder here and not a file pointing to
    // .git/modules, where the search of the test above would have found it.
    ASSERT_TRUE(std::filesystem::is_directory(sub / ".git"));
    // Asked once before the filter exists, which proves that the later answer comes from the
    // filter and not from the submodule entry alone.
    EXPECT_FALSE(may_run_repository_programs(work, GitRunOptions{}));
    if (c.filter) {
      // For the nested case the filter goes two repositories down, so finding it takes the index
      // of "sub" as well as that of the work tree.
      ASSERT_TRUE(git(c.nested ? sub / "deep" : sub, "config filter.x.clean evil"));
    }
    // The same work tree is asked a second time after its configuration changed, so an answer
    // remembered from the first call would fail here.
    EXPECT_EQ(may_run_repository_programs(work, GitRunOptions{}), c.filter);
  }
}

// Covers both the accepted form, where backslashes become slashes, and the exact message for each
// kind of refusal.
TEST(NormalizedRelativePathTest, AcceptsRepositoryPathsAndRefusesTheRest) {
  struct Case {
    std::string path;
    // Empty can serve as the mark because no accepted path comes out empty; the empty input is
    // itself refused.
    std::string result;  // empty: refused with `message`
    std::string message;
  };
  // The order of the checks shows in the messages. "/abs" is caught as not relative, while "\abs"
  // passes that check, becomes "/abs" only when backslashes are turned, and is then refused for
  // its empty first component. "a//b" and "a/" fail in the same way on an empty component. The
  // path with a NUL is built with an explicit length, since the literal alone would end after "a".
  const Case cases[] = {
      {"src/main.cpp", "src/main.cpp", ""},
      {"src\\win\\file.txt", "src/win/file.txt", ""},
      {"a b/c d", "a b/c d", ""},
      {"", "", "path must be a relative repository path"},
      {"/abs", "", "path must be a relative repository path"},
      {":x", "", "git pathspec magic is not allowed"},
      {":(glob)*", "", "git pathspec magic is not allowed"},
      {"../x", "", "path must stay inside the repository"},
      {"a/../../x", "", "path must stay inside the repository"},
      {"./x", "", "path must stay inside the repository"},
      {"a//b", "", "path must stay inside the repository"},
      {"a/", "", "path must stay inside the repository"},
      {"..\\x", "", "path must stay inside the repository"},
      {"\\abs", "", "path must stay inside the repository"},
      {std::string("a\0b", 3), "", "path must be a relative repository path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.result.empty()) {
      // The first argument is the provider's name; it has no part in the result and comes back
      // only in the error of a refused path.
      EXPECT_EQ(normalized_relative_path("git", c.path), c.result);
      continue;
    }
    try {
      (void)normalized_relative_path("git", c.path);
      // Reached only when no exception came. Without it a path wrongly accepted would pass the
      // test, as the check in the handler would never run.
      ADD_FAILURE() << "accepted";
    } catch (const vc::VcsFailure& failure) {
      // Compares the complete error, so the original spelling of the path must be kept: "..\x" is
      // reported as given, not with the slash turned.
      EXPECT_EQ(failure.error(), vc::VcsError(err::PathInvalid{"git", c.path, c.message}));
    }
  }
}

// Pages are counted in lines: the offset is a line index from zero and the limit a number of
// lines.
TEST(PageTest, PagesLinesWithLimitsAndOffsets) {
  struct Case {
    std::uint32_t offset, limit;
    std::string content;
    // The offset the page reports, which can differ from the one asked for when that lies past the
    // end.
    std::uint32_t start;
    // Where the following page starts, or no value when this page reaches the last line.
    std::optional<std::uint32_t> next;
  };
  const std::string text = "a\nb\r\nc";  // three lines, CR dropped, last without LF
  const Case cases[] = {
      {0, 2, "a\nb\n", 0, 2}, {2, 2, "c\n", 2, std::nullopt}, {0, 0, "a\n", 0, 1},
      {7, 5, "", 3, std::nullopt}, {0, 3, "a\nb\nc\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto page = page_of("p", text, c.offset, c.limit, false);
    EXPECT_EQ(page.content, c.content);
    EXPECT_EQ(page.offset, c.start);
    // The total covers the whole text and not the page, so it is the same for all cases, the one
    // past the end included.
    EXPECT_EQ(page.total_lines, 3u);
    EXPECT_EQ(page.next_offset, c.next);
  }
}

// Adds a short way to open the fixture's repository; the fixture supplies the folders, the git
// helper and the means to run the asynchronous calls to their end.
class GitRepoTest : public GitTest {
 protected:
  // Opens afresh on each call, so tests that change the repository call it again instead of
  // keeping an object from before the change.
  GitRepo open() { return run(GitRepo::open(root(), "git")); }
};

// The scratch folder holds the test's folders but is no repository itself, so finding the top
// fails before any other command runs.
TEST_F(GitRepoTest, OpenOutsideARepositoryIsACommandFailure) {
  auto error = vcs_error_of(GitRepo::open(scratch(), "git"));
  const auto* failed = std::get_if<err::CommandFailed>(&error);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->command, "git rev-parse --show-toplevel");
  // Opening has no operation of its own in the error; it is reported as a status.
  EXPECT_EQ(failed->operation, vc::VcsOperation::Status);
  EXPECT_EQ(failed->exit_code, 128);
  EXPECT_NE(failed->stderr_text.find("not a git repository"), std::string::npos);
  // A search backwards from position 0 can match only at the start, so this tests for a prefix and
  // leaves git's own wording after it open.
  EXPECT_EQ(vc::display_text(error).rfind("git rev-parse --show-toplevel failed: ", 0), 0u);
}

// Compares the serialized text as a whole, so the order of fields, the names and the absence of
// extra fields are all part of what is held fixed.
TEST_F(GitRepoTest, CleanStatusNamesBranchBaseAndCapabilities) {
  write("README.md", "hello\n");
  commit_all();
  // Git ends its output with a line feed, which has to go before the id can be placed inside the
  // expected JSON.
  std::string head(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  auto status = run(open().status());
  // The commit id appears twice: as the workspace's id and as the base's sha. On main the base is
  // main itself, and the merge base of a commit with itself is that commit. With no remote the
  // three sync operations are still listed, marked unsupported with a reason, so a client can
  // explain why they are missing.
  EXPECT_EQ(kelvo_base::to_json_string(status),
            R"({"provider":{"id":"git","displayName":"Git"},"workspace":{"root":")" + root().string() + R"(","id":")" +
                std::string(head) +
                R"("},"activeLine":{"id":"main","name":"main","kind":"branch"},"base":{"refName":"main","sha":")" +
                std::string(head) +
                R"("},"capabilities":{"operations":[{"operation":"status","state":"supported"},)"
                R"({"operation":"changes_list","state":"supported"},{"operation":"changes_read","state":"supported"},)"
                R"({"operation":"selection","state":"partial","granularities":["path"]},)"
                R"({"operation":"snapshot_create","state":"supported","granularities":["path"]},)"
                R"({"operation":"restore","state":"supported","granularities":["path"]},)"
                R"({"operation":"line_list","state":"supported"},{"operation":"line_switch","state":"supported"},)"
                R"({"operation":"sync_fetch","state":"unsupported","reason":"git repository has no remotes configured"},)"
                R"({"operation":"sync_pull","state":"unsupported","reason":"git repository has no remotes configured"},)"
                R"({"operation":"sync_push","state":"unsupported","reason":"git repository has no remotes configured"}]},)"
                R"("changedFileCount":0})");
}

TEST_F(GitRepoTest, BaseFallsBackToHeadAndDetachedHeadHasNoActiveLine) {
  // Switching before the first commit means that main never comes to exist. None of the usual base
  // names resolves then, which is what forces the fall back to HEAD.
  git({"checkout", "-q", "-b", "work"});
  write("a.txt", "a\n");
  commit_all();
  git({"checkout", "-q", "--detach"});
  auto head = std::string(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  auto repo = open();
  // The fallback carries the name "HEAD" and the current commit. In a repository like this
  // committed work therefore does not show up as a change against the base.
  EXPECT_EQ(run(repo.base()), (vc::VcsBase{std::string("HEAD"), head}));
  auto status = run(repo.status());
  EXPECT_FALSE(status.active_line.has_value());
}

// Moves the same repository through three stages, each adding a candidate that ranks before the
// one that won until then.
TEST_F(GitRepoTest, TheBaseIsTheFirstCandidateInOrderThatResolves) {
  write("a.txt", "a\n");
  commit_all();
  const std::string first = std::string(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  git({"branch", "master"});  // "master" is asked before "main"
  write("a.txt", "a\nb\n");
  commit_all();
  // main is one commit ahead of master, so the merge base of the two is the first commit. The sha
  // tells the candidates apart too: had main been taken, it would be the second commit.
  EXPECT_EQ(run(open().base()), (vc::VcsBase{std::string("master"), first}));
  // A branch's upstream comes before every fixed name.
  git({"checkout", "-q", "-b", "topic"});
  // Gives topic a local upstream. Although master still exists and comes first among the fixed
  // names, the base must now be main at its head.
  git({"branch", "--set-upstream-to=main"});
  const std::string main_head = std::string(kelvo_base::trim(git({"rev-parse", "main"})));
  EXPECT_EQ(run(open().base()), (vc::VcsBase{std::string("main"), main_head}));
  // A remote branch as the upstream, read from the files, comes first too;
  // holding the head, it is its own merge base.
  git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  // Replaces the local upstream set above by a branch of a remote. No remote is contacted; the
  // tracking ref is written directly two lines below.
  git({"config", "branch.topic.remote", "origin"});
  git({"config", "branch.topic.merge", "refs/heads/feature"});
  git({"update-ref", "refs/remotes/origin/feature", first});
  // Makes sure the case really takes the path that reads files. If the reader declined, git would
  // answer and the next check could pass without testing it.
  ASSERT_TRUE(read_upstream(root(), GitRunOptions{}).has_value());
  EXPECT_EQ(run(open().base()), (vc::VcsBase{std::string("origin/feature"), first}));
  // The ref now equals the branch's head, so the merge base moves from the first commit to
  // main_head while the name stays the same.
  git({"update-ref", "refs/remotes/origin/feature", "HEAD"});
  EXPECT_EQ(run(open().base()), (vc::VcsBase{std::string("origin/feature"), main_head}));
}

// "master" is asked first but shares no history with the branch: the next
// name that does is the base.
TEST_F(GitRepoTest, ACandidateWithNoHistoryInCommonIsPassedOver) {
  write("a.txt", "a\n");
  commit_all();
  const std::string main_head = std::string(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  // An orphan branch starts without a parent, so its commit has no ancestor in common with main
  // and git finds no merge base for the pair.
  git({"checkout", "-q", "--orphan", "master"});
  write("b.txt", "b\n");
  commit_all();
  git({"checkout", "-q", "main"});
  EXPECT_EQ(run(open().base()), (vc::VcsBase{std::string("main"), main_head}));
}

// The fixture's repository starts without a commit. HEAD is the last candidate, so the error that
// comes out is the one from resolving HEAD.
TEST_F(GitRepoTest, ABranchWithoutCommitsHasNoBase) {
  auto error = vcs_error_of(open().base());
  const auto* failed = std::get_if<err::CommandFailed>(&error);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->command, "git rev-parse HEAD");
}

// Runs each line with sh -c in `dir`; fails the test at the first that fails.
void run_shell(const std::vector<std::string>& lines, const std::filesystem::path& dir) {
  // The lines run one after another, each in a new shell, so a cd or a variable set in one line
  // does not reach the next.
  for (const auto& line : lines) {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"sh", "-c", line};
    options.cwd = dir.string();
    // A failed assertion leaves only this function. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, without which the test would go on with a repository that was only
    // half prepared.
    ASSERT_TRUE(kelvo_base::run_blocking(options).ok()) << line;
  }
}

// What the ref files are read to answer is what git answers, in each layout
// git writes; where the files leave doubt (a lock, a symlink, a linked work
// tree, an unborn branch) nothing is read and git is asked.
TEST_F(GitRepoTest, RefFactsReadWithoutGitAreWhatGitAnswers) {
  // The order gives the positions in the per-name lists below: entry 2 of those lists, for
  // example, speaks of "master".
  const std::vector<std::string> names = {"origin/master", "origin/main", "master", "main"};
  // Holds a way to shape a repository and the facts expected from its files. The facts are
  // separate, so doubt about one of them need not withhold the others.
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> gits;  // run in the case's repository after its first commit
    std::vector<std::string> shell;              // then run there with sh -c
    bool head_read;
    // For each name, whether it is certain that no ref of that name exists. Together with the next
    // list this gives three outcomes: nowhere, at the head, or neither, which means the name
    // stands on another commit or the files leave doubt.
    std::vector<bool> nowhere;
    std::vector<bool> at_head;
    // True only when the remote's HEAD is known to be missing. False with no origin_head below is
    // the undecided case.
    bool origin_head_absent;
    std::optional<std::string> origin_head = std::nullopt;
  };
  // The cases follow git's lookup of a short name, which tries the git folder, then refs, tags,
  // heads and remotes. So a tag, a file .git/master or refs/origin/main makes a name resolve
  // although no such branch exists. In the locked case master has only a lock file, yet it may not
  // be called absent. In the last case main exists one commit behind the head, so its entry is
  // false in both lists.
  const std::vector<Case> cases = {
      {"loose", {}, {}, true, {true, true, true, false}, {false, false, false, true}, true},
      {"packed", {{"pack-refs", "--all"}}, {}, true, {true, true, true, false}, {false, false, false, true}, true},
      {"detached", {{"checkout", "-q", "--detach"}}, {}, true, {true, true, true, false}, {false, false, false, true},
       true},
      {"tag named master", {{"tag", "master"}}, {}, true, {true, true, false, false}, {false, false, true, true}, true},
      {"ref outside heads", {{"update-ref", "refs/origin/main", "HEAD"}}, {}, true, {true, false, true, false},
       {false, true, false, true}, true},
      {"file in the git folder", {}, {"git rev-parse HEAD > .git/master"}, true, {true, true, false, false},
       {false, false, true, true}, true},
      {"remote with its HEAD",
       {{"update-ref", "refs/remotes/origin/main", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"}},
       {},
       true,
       {true, false, true, false},
       {false, true, false, true},
       false,
       "origin/main"},
      {"remote HEAD's short name taken by a branch",
       {{"update-ref", "refs/remotes/origin/main", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"},
        {"branch", "origin/main"},
        {"pack-refs", "--all"}},
       {},
       true,
       {true, false, true, false},
       {false, true, false, true},
       false},
      {"remote packed", {{"update-ref", "refs/remotes/origin/master", "HEAD"}, {"pack-refs", "--all"}}, {}, true,
       {false, true, true, false}, {true, false, false, true}, true},
      {"locked refs", {}, {": > .git/refs/heads/main.lock", ": > .git/refs/heads/master.lock"}, false,
       {true, true, false, false}, {false, false, false, false}, true},
      {"symlinked head ref", {}, {"mv .git/refs/heads/main .git/refs/heads/real && ln -s real .git/refs/heads/main"},
       false, {true, true, true, false}, {false, false, false, false}, true},
      {"packed-refs being written", {{"pack-refs", "--all"}}, {": > .git/packed-refs.lock"}, false,
       {false, false, false, false}, {false, false, false, false}, false},
      {"a branch moved on from the head", {{"branch", "side"}, {"checkout", "-q", "side"}},
       {"echo more > b.txt && git add b.txt && git -c user.name=T -c user.email=t@example.com commit -q -m two"}, true,
       {true, true, true, false}, {false, false, false, false}, true},
  };
  // A new repository is made for each case, since locks, links and packed refs left by one would
  // spoil the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = scratch() / ("case" + std::to_string(i));
    std::filesystem::create_directories(dir);
    git({"init", "-q", "-b", "main"}, dir);
    kelvo_base::testing::write_below(dir, "a.txt", "a\n");
    git({"add", "-A"}, dir);
    git({"commit", "-q", "-m", "one"}, dir);
    // Git commands come before the shell lines because some of those leave lock files behind,
    // after which a git command such as pack-refs could no longer finish.
    for (const auto& args : c.gits) git(args, dir);
    ASSERT_NO_FATAL_FAILURE(run_shell(c.shell, dir));
    const auto facts = read_ref_facts(dir, GitRunOptions{}, names);
    // A result is present even for the cases with locks; what cannot be decided is left undecided
    // inside it. No result at all is kept for layouts that are not read, as checked after the
    // loop.
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->head.has_value(), c.head_read);
    EXPECT_EQ(facts->resolves_nowhere, c.nowhere);
    EXPECT_EQ(facts->names_head, c.at_head);
    EXPECT_EQ(facts->origin_head_absent, c.origin_head_absent);
    EXPECT_EQ(facts->origin_head, c.origin_head);
    // Whatever was read, git agrees with.
    if (facts->head) {
      EXPECT_EQ(*facts->head, kelvo_base::trim(git({"rev-parse", "HEAD"}, dir)));
    }
    for (std::size_t n = 0; n < names.size(); ++n) {
      // Checked in one direction only. Where the entry is false nothing was claimed, so git may
      // answer either way.
      if (facts->resolves_nowhere[n]) {
        EXPECT_FALSE(git_result({"merge-base", "HEAD", names[n]}, dir).ok()) << names[n];
      }
      if (facts->names_head[n]) {
        // When a name stands on the head, its merge base with the head is the head itself. The
        // reading of head is safe to dereference only because names_head may be true solely when
        // the head was read.
        EXPECT_EQ(*facts->head, kelvo_base::trim(git({"merge-base", "HEAD", names[n]}, dir))) << names[n];
      }
    }
    if (facts->origin_head) {
      EXPECT_EQ(*facts->origin_head, kelvo_base::trim(git({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}, dir)));
    }
    if (facts->origin_head_absent) {
      EXPECT_FALSE(git_result({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}, dir).ok());
    }
  }

  // A linked work tree and a branch without commits are git's to answer.
  git({"worktree", "add", "-q", (scratch() / "linked").string()}, scratch() / "case0");
  EXPECT_FALSE(read_ref_facts(scratch() / "linked", GitRunOptions{}, names).has_value());
  // The repository without commits does give a result: the head is unknown, while all four names
  // are certain to resolve nowhere.
  const auto unborn = read_ref_facts(root(), GitRunOptions{}, names);
  ASSERT_TRUE(unborn.has_value());
  EXPECT_FALSE(unborn->head.has_value());
  EXPECT_EQ(unborn->resolves_nowhere, (std::vector<bool>{true, true, true, true}));
}

// What the configuration reading takes from a file is what git lists from
// it; a text it refuses is one git refuses too, or one it is not sure of.
TEST_F(GitRepoTest, ConfigSettingsReadAreWhatGitReads) {
  // A configuration text with two separate expectations, one for the reader here and one for git.
  struct Case {
    std::string name;
    std::string text;
    bool read;
    // Set only where git must fail as well. Left false beside a refused text it claims nothing:
    // the setting before any section is refused here without saying what git does with it.
    bool git_refuses = false;
  };
  // The texts cover the places where git's format is easy to misread: section and setting names
  // are compared without case while a quoted subsection keeps it, a ";" inside quotes is text, and
  // a backslash at a line's end joins the next line, so c becomes "one two". In the same text e
  // has no value and f has an empty one, which git treats as different.
  const std::vector<Case> cases = {
      {"as git init writes it",
       "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n", true},
      {"a clone's remote and branch",
       "[remote \"origin\"]\n\turl = https://example.com/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
       "[branch \"Main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n",
       true},
      {"the old dotted section, in capitals", "[Branch.Main]\nMerge = refs/heads/main\n", true},
      {"a setting on the header's line", "[core] bare = true\n[a][b]c=d\n", true},
      {"quotes, comments, escapes and a continued line",
       "[a]\n\tb = \"x ; y\" # c\n\tc = one\\\n two\n\td = tab\\there \\\"q\\\"\n\te\n\tf =\n\tg = \" lead\"  trail  \n"
       "; whole line\n# whole line\n",
       true},
      {"CRLF lines and a byte order mark", "\xEF\xBB\xBF[a]\r\n\tb = c\r\n\td\r\n", true},
      {"a subsection with an escaped quote", "[a \"x\\\"y\\\\z\"]\n\tk = v\n", true},
      {"no final line feed", "[a]\nk = v", true},
      {"an unclosed header", "[core\n\tbare = true\n", false, true},
      {"a setting before any section", "k = v\n[a]\n", false},
      {"an unclosed quote", "[a]\nk = \"open\n", false, true},
      {"an unknown escape", "[a]\nk = bad\\q\n", false, true},
      {"a name not starting with a letter", "[a]\n9k = v\n", false, true},
      {"a comment after a bare name", "[a]\nk # c\n", false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = scratch() / ("config" + std::to_string(i));
    // Binary mode writes the bytes as they are, which the cases with carriage returns, a byte
    // order mark and no final line feed depend on.
    std::ofstream(file, std::ios::binary) << c.text;
    const auto entries = parse_git_config(c.text);
    EXPECT_EQ(entries.has_value(), c.read);
    // The list is NUL separated, so values that contain line feeds can still be compared exactly.
    const auto listed = git_result({"config", "--file", file.string(), "--list", "-z"}, scratch());
    if (c.git_refuses) {
      EXPECT_FALSE(listed.ok());
    }
    if (!entries) continue;
    // A text that was read here must also be acceptable to git; reading more than git does would
    // be an error even with sensible entries.
    ASSERT_TRUE(listed.ok());
    std::string expected;
    for (const auto& entry : *entries) {
      expected += entry.key;
      // Rebuilds git's format: the line feed stands only before an existing value. A bare name
      // gives "a.e" and a NUL, an empty value gives "a.f", a line feed and a NUL, so mixing the
      // two up shows as a difference.
      if (entry.value) expected += '\n' + *entry.value;
      expected += '\0';
    }
    EXPECT_EQ(expected, listed.output);
  }
}

// The top of a work tree and a missing upstream are read from the files only
// where git's discovery and configuration are plain, and then git agrees.
TEST_F(GitRepoTest, TopAndUpstreamReadWithoutGitAreWhatGitAnswers) {
  // Two questions are asked of one folder, and they are independent: a setting can put the top in
  // doubt and leave the upstream clear, or the reverse.
  struct Case {
    std::string name;
    std::vector<std::string> shell;  // run in the case's folder, which holds the repository "repo"
    std::string folder;              // asked about, in the case's folder
    bool top_read;
    // True claims that no upstream exists. False means only that this is not certain, not that
    // there is one.
    bool upstream_absent;
  };
  // core.worktree and core.bare change where the top is, but say nothing about branches, so only
  // the first answer is withheld. An include could bring in settings of either kind and withholds
  // both. A merge set for another branch is enough to give up certainty about the upstream, even
  // though main has none. The comment and alias case shows that the word "merge" alone is not
  // enough.
  std::vector<Case> cases = {
      {"plain", {}, "repo", true, true},
      {"through a link", {"ln -s repo link"}, "link", true, true},
      {"detached", {"git -C repo checkout -q --detach"}, "repo", true, true},
      {"a subfolder", {"mkdir repo/sub"}, "repo/sub", false, false},
      {"an empty .git in a subfolder", {"mkdir -p repo/sub/.git"}, "repo/sub", false, false},
      {"a git folder named by a file", {"mv repo/.git store && echo \"gitdir: $PWD/store\" > repo/.git"}, "repo", true,
       true},
      {"a git folder named relatively", {"mv repo/.git store && echo 'gitdir: ../store' > repo/.git"}, "repo", true,
       true},
      {"a linked work tree", {"git -C repo worktree add -q ../linked"}, "linked", true, true},
      {"a work tree set elsewhere", {"mkdir elsewhere && git -C repo config core.worktree ../elsewhere"}, "repo", false,
       true},
      {"a bare repository's config", {"git -C repo config core.bare true"}, "repo", false, true},
      {"an include", {"git -C repo config include.path extra"}, "repo", false, false},
      {"a config git refuses", {"printf '[core\\n' >> repo/.git/config"}, "repo", false, false},
      {"an extension", {"git -C repo config extensions.worktreeConfig true"}, "repo", false, true},
      {"an upstream",
       {"git -C repo config branch.main.remote .", "git -C repo config branch.main.merge refs/heads/main"},
       "repo",
       true,
       false},
      {"another branch's upstream", {"git -C repo config branch.other.merge refs/heads/x"}, "repo", true, false},
      {"a branch without one", {"git -C repo config branch.main.remote origin"}, "repo", true, true},
      {"a merge named only in a comment and a value",
       {"printf '# [branch \"main\"]\\n#\\tmerge = x\\n' >> repo/.git/config",
        "printf '[alias]\\n\\tm = config branch.main.merge\\n' >> repo/.git/config"},
       "repo", true, true},
  };
  // As root, another owner is git's safe.directory question.
  if (::geteuid() == 0) cases.push_back({"owned by someone else", {"chown -R 4321 repo"}, "repo", false, true});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = scratch() / ("tops" + std::to_string(i));
    std::filesystem::create_directories(dir / "repo");
    git({"init", "-q", "-b", "main"}, dir / "repo");
    kelvo_base::testing::write_below(dir / "repo", "a.txt", "a\n");
    git({"add", "-A"}, dir / "repo");
    git({"commit", "-q", "-m", "one"}, dir / "repo");
    // The shell lines run in the folder that holds the repository and not in it, because some of
    // them move its git folder, link to it or put a work tree beside it.
    ASSERT_NO_FATAL_FAILURE(run_shell(c.shell, dir));
    const std::filesystem::path folder = dir / c.folder;
    const auto top = read_plain_top(folder, GitRunOptions{});
    EXPECT_EQ(top.has_value(), c.top_read);
    if (top) {
      // Compared as text with git's answer, so the path through the link has to come out as the
      // resolved one that git prints.
      EXPECT_EQ(top->string(), kelvo_base::trim(git({"rev-parse", "--show-toplevel"}, folder)));
    }
    const bool absent = upstream_certainly_absent(folder, GitRunOptions{});
    EXPECT_EQ(absent, c.upstream_absent);
    if (absent) {
      // Git is asked only where absence was claimed. In the case of another branch's merge no
      // claim was made, and git would fail as well.
      EXPECT_FALSE(git_result({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, folder).ok());
    }
  }

  // Settings or a repository named by git's environment are git's to read.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"GIT_CONFIG_PARAMETERS", "'branch.main.merge'='refs/heads/main'"},
           {"GIT_DIR", (root() / ".git").string()}}) {
    SCOPED_TRACE(name);
    GitRunOptions options;
    // The same repository gives both answers when the environment is plain; the variable in the
    // options is what must make the readers stand back.
    options.env = {{name, value}};
    EXPECT_FALSE(read_plain_top(root(), options).has_value());
    EXPECT_FALSE(upstream_certainly_absent(root(), options));
  }
}

// Run as root under sudo, git judges ownership by the invoking user
// (SUDO_UID), so the files are not read for the top: a top remembered by a
// check made without sudo must not answer one made under it, nor the other
// way round, in either order, while the signature holds.
TEST_F(GitRepoTest, ARememberedTopAnswersOnlyChecksMadeAsItWas) {
  // Changing a folder's owner needs root as well, so the setup below could not be made by another
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "git's sudo ownership rule applies to root only";
  git({"commit", "-q", "--allow-empty", "-m", "one"});
  const std::filesystem::path other = scratch() / "other";
  std::filesystem::create_directories(other);
  git({"init", "-q", "-b", "main"}, other);
  // The owner's number is the one given as SUDO_UID below, so git under sudo would accept this
  // folder while git without sudo would not.
  ASSERT_NO_FATAL_FAILURE(run_shell({"chown -R 4321 other"}, scratch()));
  GitRunOptions plain;
  GitRunOptions sudo;
  sudo.env = {{"SUDO_UID", "4321"}};
  // The caller's signature, read a moment before: nothing has changed since.
  const RepoStateSignature signature{"top", "refs"};
  for (const std::filesystem::path& folder : {root(), other}) {
    SCOPED_TRACE(folder.string());
    // The sequence covers a switch from plain to sudo, one back to plain, and sudo twice in a row,
    // so an answer remembered by either kind of check is offered to the other.
    for (const GitRunOptions* options : {&plain, &sudo, &plain, &sudo, &sudo, &plain}) {
      // Compares addresses, which works because the loop walks over pointers to the two option
      // objects and copies neither.
      const bool under_sudo = options == &sudo;
      SCOPED_TRACE(under_sudo ? "under sudo" : "without sudo");
      const auto top = read_plain_top(folder, *options, signature);
      // The call without a signature gives the reference: the remembered answer must equal it.
      EXPECT_EQ(top, read_plain_top(folder, *options));
      // Only this user's own folder, and only without sudo, is read from the files.
      EXPECT_EQ(top.has_value(), folder == root() && !under_sudo);
    }
  }
}

// A branch's upstream is read from the configuration and the ref files only
// for the usual remote mapping, and then git names the same one, or fails
// where none is read.
TEST_F(GitRepoTest, UpstreamReadWithoutGitIsWhatGitAnswers) {
  // The four settings a clone normally has for main, written without contacting the remote. There
  // is no tracking ref yet, so the cases decide whether and where it exists.
  const std::vector<std::string> tracking = {"git config remote.origin.url https://example.com/r.git",
                                             "git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'",
                                             "git config branch.main.remote origin",
                                             "git config branch.main.merge refs/heads/main"};
  // Puts a case's own lines after the common ones. The order counts: a later "git config
  // branch.main.merge" replaces the common value, as the feature case relies on.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = tracking;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::string name;
    std::vector<std::string> shell;  // run in the repository after its first commit
    // Whether the files settle the question at all. True with no upstream below means it is
    // certain that git names none.
    bool read;
    std::optional<std::string> upstream = std::nullopt;
  };
  // The refusals mark the limits. A short name shared with a branch or tag makes git print a
  // longer form, so it is left to git. A mapping for a single branch is not the usual one and is
  // declined although its ref exists. A tracking ref not fetched yet is read as no upstream, while
  // a local upstream that is not there is declined.
  const std::vector<Case> cases = {
      {"none set", {}, true},
      {"a clone's", with({"git update-ref refs/remotes/origin/main HEAD"}), true, "origin/main"},
      {"packed", with({"git update-ref refs/remotes/origin/main HEAD", "git pack-refs --all"}), true, "origin/main"},
      {"behind the head",
       with({"git update-ref refs/remotes/origin/main HEAD",
             "git -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m two"}),
       true, "origin/main"},
      {"not fetched yet", tracking, true},
      {"another branch of the remote",
       with({"git config branch.main.merge refs/heads/feature", "git update-ref refs/remotes/origin/feature HEAD"}),
       true, "origin/feature"},
      {"its short name taken by a branch",
       with({"git update-ref refs/remotes/origin/main HEAD", "git branch origin/main"}), false},
      {"a local branch",
       {"git branch base", "git config branch.main.remote .", "git config branch.main.merge refs/heads/base"}, true,
       "base"},
      {"a local branch, packed",
       {"git branch base", "git pack-refs --all", "git config branch.main.remote .",
        "git config branch.main.merge refs/heads/base"},
       true, "base"},
      {"a local branch whose short name a tag takes",
       {"git branch base", "git tag base", "git config branch.main.remote .",
        "git config branch.main.merge refs/heads/base"},
       false},
      {"a local branch that is not there",
       {"git config branch.main.remote .", "git config branch.main.merge refs/heads/gone"}, false},
      {"another mapping",
       {"git config remote.origin.fetch +refs/heads/main:refs/remotes/origin/main",
        "git config branch.main.remote origin", "git config branch.main.merge refs/heads/main",
        "git update-ref refs/remotes/origin/main HEAD"},
       false},
      {"a merge without a remote", {"git config branch.main.merge refs/heads/main"}, false},
      {"detached", with({"git update-ref refs/remotes/origin/main HEAD", "git checkout -q --detach"}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = scratch() / ("upstream" + std::to_string(i));
    std::filesystem::create_directories(dir);
    git({"init", "-q", "-b", "main"}, dir);
    git({"commit", "-q", "--allow-empty", "-m", "one"}, dir);
    ASSERT_NO_FATAL_FAILURE(run_shell(c.shell, dir));
    const auto read = read_upstream(dir, GitRunOptions{});
    // An assertion, so that a wrong refusal is reported once for the case and not followed by
    // misleading errors.
    ASSERT_EQ(read.has_value(), c.read);
    if (!read) continue;
    EXPECT_EQ(read->name, c.upstream);
    const auto asked = git_result({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, dir);
    if (!read->name) {
      EXPECT_FALSE(asked.ok());
      continue;
    }
    EXPECT_EQ(kelvo_base::trim(asked.output), *read->name);
    // The object is the commit the upstream stands on, not the head. The case with a second commit
    // on main tells them apart, as the upstream stays on the first.
    EXPECT_EQ(read->object, kelvo_base::trim(git({"rev-parse", *read->name}, dir)));
  }
}

// Builds one work tree with many kinds of change at once, so their order and their separation in
// git's output are tested together.
TEST_F(GitRepoTest, ChangedFilesCarryStatusAreasCountsAndComponentOrder) {
  write("kept.txt", "one\ntwo\n");
  write("staged.txt", "s\n");
  write("gone.txt", "g\n");
  write("old-name.txt", "same content\nfor the rename\nthree\n");
  // The length is given because the text starts with a NUL; without it the string would be empty
  // and the file would not be binary.
  write("image.bin", std::string("\0\1\2\3", 4));
  write(":colon.txt", "c\n");  // reads like the start of a raw diff record
  commit_all();
  write("kept.txt", "one\nTWO\nthree\n");                     // unstaged edit
  write("staged.txt", "s\nmore\n");
  git({"add", "staged.txt"});
  // The index now holds two lines and the work tree three, which gives the file both areas.
  write("staged.txt", "s\nmore\nagain\n");                   // staged and then edited again
  std::filesystem::remove(root() / "gone.txt");
  git({"mv", "old-name.txt", "new-name.txt"});
  write("new-name.txt", "same content\nfor the rename\nthree\nfour\n");
  write(":colon.txt", "c\nd\n");
  write("image.bin", std::string("\0\1\2\4\5", 5));
  write("a/b", "x\ny");                                       // untracked, two lines without a final LF
  write("a-b", "");                                           // untracked and empty
  write("a.txt", "line\n");
  write("odd \"name\"\nwith newline.txt", "q\n");             // a name git would quote

  auto files = run(open().list_changes());
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path);
  // Paths are ordered component by component: "a/b" comes first because "a" is shorter than "a-b".
  // Plain byte order would give "a-b", "a.txt", "a/b", as "-" and "." sort before "/".
  EXPECT_EQ(order, (std::vector<std::string>{":colon.txt", "a/b", "a-b", "a.txt", "gone.txt", "image.bin", "kept.txt",
                                             "new-name.txt", "odd \"name\"\nwith newline.txt", "staged.txt"}));
  // Returns a copy. For a missing path it records a failure and returns an empty record, so the
  // remaining checks still run.
  auto find = [&](const std::string& path) {
    for (const auto& f : files) {
      if (f.path == path) return f;
    }
    ADD_FAILURE() << path;
    return vc::VcsChangedFile{};
  };
  using A = vc::VcsChangeArea;
  using S = vc::VcsChangedFileStatus;
  // The last three values are added lines, removed lines and whether the file is binary. "x\ny"
  // counts as two lines although the second has no line feed.
  EXPECT_EQ(find("a/b"), (vc::VcsChangedFile{"a/b", std::nullopt, S::Untracked, {A::Untracked}, 2, 0, false}));
  EXPECT_EQ(find("a-b"), (vc::VcsChangedFile{"a-b", std::nullopt, S::Untracked, {A::Untracked}, 0, 0, false}));
  // The line "two" became "TWO" and "three" was added: two lines in, one out.
  EXPECT_EQ(find("kept.txt"), (vc::VcsChangedFile{"kept.txt", std::nullopt, S::Modified, {A::Unstaged}, 2, 1, false}));
  // Counted against the base: "s" became three lines, so two were added, one of them staged and
  // the other not.
  EXPECT_EQ(find("staged.txt"),
            (vc::VcsChangedFile{"staged.txt", std::nullopt, S::Modified, {A::Staged, A::Unstaged}, 2, 0, false}));
  EXPECT_EQ(find("gone.txt"), (vc::VcsChangedFile{"gone.txt", std::nullopt, S::Deleted, {A::Unstaged}, 0, 1, false}));
  // A binary file reports zero for both counts, with the flag to tell this from a file without
  // changed lines.
  EXPECT_EQ(find("image.bin"), (vc::VcsChangedFile{"image.bin", std::nullopt, S::Modified, {A::Unstaged}, 0, 0, true}));
  auto renamed = find("new-name.txt");
  EXPECT_EQ(renamed.status, S::Renamed);
  EXPECT_EQ(renamed.old_path, "old-name.txt");
  EXPECT_EQ(renamed.areas, (std::vector<A>{A::Staged, A::Unstaged}));
  EXPECT_EQ(renamed.additions, 1u);  // the rename's own line counts, not the whole file's
  EXPECT_EQ(renamed.deletions, 0u);
  EXPECT_EQ(find(":colon.txt"),
            (vc::VcsChangedFile{":colon.txt", std::nullopt, S::Modified, {A::Unstaged}, 1, 0, false}));
  EXPECT_EQ(find("odd \"name\"\nwith newline.txt").status, S::Untracked);

  auto status = run(open().status_with_changes());
  // The status and the list come from one call and must agree; the count is the number of files,
  // not of areas.
  EXPECT_EQ(status.status.changed_file_count, files.size());
  EXPECT_EQ(status.changes, files);
  // The changes asked without the rest of the status are the same, against
  // the same base.
  auto bare = run(GitRepo::changes_with_base_in(root(), "git"));
  EXPECT_EQ(bare.changes, files);
  EXPECT_EQ(bare.base, status.status.base);
}

// An untracked file is read a block at a time: its lines and whether it is
// UTF-8 come out as for the whole text, wherever a character, a line feed or
// a bad byte falls against the blocks; a FIFO counts nothing and waits for
// no writer.
TEST_F(GitRepoTest, UntrackedFilesCountAsTheirWholeTextWhereverTheBlocksEnd) {
  write("t.txt", "t\n");
  commit_all();
  // 65536 bytes. The cases place their bytes around multiples of this size, so it has to follow
  // the size of the reads it is meant to straddle.
  const std::size_t block = std::size_t{64} << 10;
  struct Case {
    std::string name;
    std::string content;
  };
  // One byte short of a block, so the next byte appended is the last of the first block. In the
  // two-byte case the lead byte lands there and its second byte opens the next block.
  const std::string a(block - 1, 'a');
  std::string lines;
  // 300000 bytes over more than four blocks. As 65536 leaves a remainder of 1 when divided by 3,
  // the first three block ends fall at different places within "ab\n".
  for (int i = 0; i < 100000; ++i) lines += "ab\n";
  // The four-byte character is split two and two. A lead byte at the very end of the file must
  // count as bad, although the same byte before another block could be the start of a character.
  // Zero bytes are valid UTF-8, so that file counts as text with one line.
  const std::vector<Case> cases = {
      {"two-byte-across", a + "\xc3\xa9\n"},
      {"four-byte-across", std::string(block - 2, 'a') + "\xf0\x9f\x98\x80 x"},
      {"cut-at-the-end", a + "\xc3"},
      {"bad-lead-at-a-block-end", a + "\xff" + std::string(10, 'b')},
      {"bad-byte-in-the-third-block", std::string(2 * block + 5, 'a') + "\x80\n"},
      {"many-lines", lines},
      {"no-line-feed-in-three-blocks", std::string(3 * block, 'a')},
      {"line-feed-as-the-last-byte-of-a-block", a + "\n"},
      {"zeros", std::string(block + 7, '\0')},
  };
  for (const auto& c : cases) write(c.name, c.content);
  // Opening a FIFO for reading normally blocks until something writes to it, so a listing that
  // opened this one like a file would hang.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);

  const auto files = run(open().list_changes());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == c.name; });
    ASSERT_NE(file, files.end());
    // The expectation is worked out over the whole text at once, independent of blocks: the number
    // of line feeds, plus one when text follows the last of them.
    const bool utf8 = kelvo_base::is_valid_utf8(c.content);
    auto expected = static_cast<std::uint32_t>(std::count(c.content.begin(), c.content.end(), '\n'));
    if (!c.content.empty() && c.content.back() != '\n') ++expected;
    EXPECT_EQ(file->binary, !utf8);
    EXPECT_EQ(file->additions, utf8 ? expected : 0u);
  }
  const auto fifo = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.path == "fifo"; });
  // Whether the FIFO is listed at all is left open; only if it is must its counts be zero.
  if (fifo != files.end()) {
    EXPECT_EQ(fifo->additions, 0u);
    EXPECT_FALSE(fifo->binary);
  }
}

// Counts kept from an earlier listing stand only while the file is the one
// counted: rewritten at the same size, replaced by a rename, turned into a
// folder's name or removed, it is read again.
TEST_F(GitRepoTest, UntrackedCountsKeptFromAnEarlierListingFollowTheFile) {
  write("t.txt", "t\n");
  commit_all();
  write("same-size.txt", "abcd\n");
  write("renamed-over.txt", "one\n");
  write("removed.txt", "x\n");
  write("kept.txt", "k\nk\n");
  // Every file counts as settled, so its counts are kept.
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  // Puts the clock back on the way out, also when a failed assertion or an exception ends the test
  // early; otherwise later tests in the process would run an hour ahead.
  struct ClockBack {
    ~ClockBack() { git::set_settled_clock_for_testing({}); }
  } clock_back;
  // Makes a full listing through a newly opened repository, so counts can carry over only by what
  // the process or the disk kept.
  auto counts = [&] {
    std::map<std::string, std::uint32_t> lines;
    for (const auto& f : run(open().list_changes())) lines[f.path] = f.additions;
    return lines;
  };
  // The first listing fills the kept counts. The values matter for what follows: each file changed
  // below also changes its line count, so an old count would be visible.
  EXPECT_EQ(counts(), (std::map<std::string, std::uint32_t>{
                          {"kept.txt", 2}, {"removed.txt", 1}, {"renamed-over.txt", 1}, {"same-size.txt", 1}}));
  // Both texts are five bytes long, but the line count goes from one to three, so a check by size
  // alone would keep the old answer.
  write("same-size.txt", "a\nb\n\n");
  write("other.txt", "one\ntwo\nthree\n");
  // The name stays and the file behind it is another one, brought in with its own identity and
  // times.
  std::filesystem::rename(root() / "other.txt", root() / "renamed-over.txt");
  std::filesystem::remove(root() / "removed.txt");
  // The old file's name is now a folder. Its count must neither remain under the old name nor be
  // given to the file inside.
  write("removed.txt/inside.txt", "1\n2\n");
  EXPECT_EQ(counts(), (std::map<std::string, std::uint32_t>{{"kept.txt", 2},
                                                            {"removed.txt/inside.txt", 2},
                                                            {"renamed-over.txt", 3},
                                                            {"same-size.txt", 3}}));
}

// A tree with thousands of untracked files keeps their counts for the next
// process beside the state file; there too a count stands only for the file
// it was read from: one rewritten at its size with its modification time put
// back (only the change time moves), one rewritten among the many, one new.
// A stored file cut short is passed over.
TEST_F(GitRepoTest, UntrackedCountsStoredForTheNextProcessFollowTheFile) {
  write("t.txt", "t\n");
  commit_all();
  // Enough files to reach the size at which counts are also written to disk.
  for (int i = 0; i < 1100; ++i) write("many/f" + std::to_string(i) + ".txt", "x\n");
  write("same-size.txt", "ab\n");
  write("kept.txt", "k\nk\n");
  git::set_settled_clock_for_testing(std::chrono::system_clock::now() + std::chrono::hours(1));
  // Besides the clock, the states kept in memory have to go, since they describe a repository that
  // is deleted with the scratch folder.
  struct Restore {
    ~Restore() {
      git::set_settled_clock_for_testing({});
      git::forget_known_states();
    }
  } restore;
  GitRunOptions options;
  // The counts are stored in a folder next to this path, so choosing it inside the scratch folder
  // keeps the test away from the user's data and lets the test find the stored file.
  options.state_file = scratch() / "data" / "git-state.json";
  const auto counts = [&] {
    std::map<std::string, std::uint32_t> lines;
    for (const auto& f : run(run(GitRepo::open(root(), "git", options)).list_changes())) lines[f.path] = f.additions;
    return lines;
  };
  auto expected = counts();
  // 1100 files under "many" and the two written after them; t.txt is committed and unchanged, so
  // it is not listed.
  ASSERT_EQ(expected.size(), 1102u);
  EXPECT_EQ(expected["many/f7.txt"], 1u);
  EXPECT_EQ(expected["kept.txt"], 2u);
  std::vector<std::filesystem::path> stored;
  for (const auto& entry : std::filesystem::directory_iterator(scratch() / "data" / "git-untracked")) {
    stored.push_back(entry.path());
  }
  // One repository gives one stored file. The test cuts that file short later on, so it has to
  // know which one it is.
  ASSERT_EQ(stored.size(), 1u);

  git::forget_known_states();  // as a new process
  // With memory emptied, this listing can use only the stored counts or read again; in both cases
  // it must equal the first.
  EXPECT_EQ(counts(), expected);

  git::forget_known_states();
  // Taken before the rewrite and set again after it. "ab\n" and "a\nb" are both three bytes, so
  // size and modification time match the stored entry while the lines go from one to two.
  const auto modified = std::filesystem::last_write_time(root() / "same-size.txt");
  write("same-size.txt", "a\nb");
  std::filesystem::last_write_time(root() / "same-size.txt", modified);
  write("many/f500.txt", "1\n2\n3\n");
  write("many/new.txt", "n\n");
  expected["same-size.txt"] = 2;
  expected["many/f500.txt"] = 3;
  expected["many/new.txt"] = 1;
  EXPECT_EQ(counts(), expected);
  // And within one process, from the counts it kept itself.
  write("many/f501.txt", "1\n2\n");
  expected["many/f501.txt"] = 2;
  EXPECT_EQ(counts(), expected);

  git::forget_known_states();
  const std::string whole = kelvo_base::read_file(stored[0]);
  // Half of the stored file is left, as after a write that broke off. kept.txt changes in the same
  // step, so the listing must both survive the damaged file and read the new content.
  kelvo_base::write_file_atomic(stored[0], whole.substr(0, whole.size() / 2));
  write("kept.txt", "k\n");
  expected["kept.txt"] = 1;
  EXPECT_EQ(counts(), expected);
}

// The order by component is the order of the components' own texts.
TEST(PathComponentsLessTest, OrdersAsTheComponentsDo) {
  // Includes the awkward shapes: an empty path, empty components at the front, middle and end, and
  // bytes on both sides of "/". By bytes "a!/c" precedes "a/b", since "!" is less than "/"; by
  // component "a" precedes "a!".
  const std::vector<std::string> paths = {"",     "a",     "a/b", "a-b",   "a.txt", "a/b/c", "a//b", "ab",
                                          "/a",   "a/",    "b",   "\xc3\xa9", "A",    "a b",   "a/B", "a!/c"};
  // All pairs are tried in both directions and each path with itself, where the answer must be
  // false; sorting with a comparison that breaks this is undefined.
  for (const auto& a : paths) {
    for (const auto& b : paths) {
      const auto pa = kelvo_base::split(a, "/");
      const auto pb = kelvo_base::split(b, "/");
      // The expected order splits both paths and compares the parts, which is slow but plainly
      // right, and serves as the measure for the direct comparison.
      EXPECT_EQ(path_components_less(a, b), std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end()))
          << '"' << a << "\" against \"" << b << '"';
    }
  }
}

// The work tree is clean after the second commit, so the file is listed only because the base is
// main's commit and not the head.
TEST_F(GitRepoTest, CommitsAheadOfTheBaseAreCommitted) {
  write("a.txt", "a\n");
  commit_all();
  git({"checkout", "-q", "-b", "feature"});
  write("a.txt", "a\nb\n");
  commit_all();
  auto files = run(open().list_changes());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].areas, std::vector<vc::VcsChangeArea>{vc::VcsChangeArea::Committed});
  EXPECT_EQ(files[0].additions, 1u);
}

// Shows that untracked files get a diff in git's form although git itself has no diff for them,
// and how the area narrows the answer.
TEST_F(GitRepoTest, ChangedContentOfUntrackedAndTrackedFiles) {
  write("t.txt", "one\ntwo\n");
  commit_all();
  write("t.txt", "one\nTWO\n");
  write("new.txt", "x\r\ny");
  // These two bytes can occur nowhere in UTF-8, which is what makes this file binary.
  write("blob.bin", std::string("\xff\xfe", 2));
  auto repo = open();

  // Without an area the file's own state decides. The carriage return is dropped and the last line
  // gets a line feed, so "x\r\ny" shows as two added lines under "+1,2".
  auto untracked = run(repo.read_changed_content("new.txt", 0, 100, false, std::nullopt));
  EXPECT_EQ(untracked.content,
            "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  // Four header lines, the hunk line and two added lines: the total counts the diff's lines, not
  // the file's.
  EXPECT_EQ(untracked.total_lines, 7u);
  EXPECT_FALSE(untracked.binary);

  auto binary = run(repo.read_changed_content("blob.bin", 0, 100, false, vc::VcsChangeArea::Untracked));
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.content, "diff --git a/blob.bin b/blob.bin\nnew file mode 100644\nBinary files /dev/null and b/blob.bin differ\n");

  auto tracked = run(repo.read_changed_content("t.txt", 0, 100, false, std::nullopt));
  EXPECT_NE(tracked.content->find("-two\n+TWO\n"), std::string::npos);
  EXPECT_FALSE(tracked.binary);
  // The edit was never staged. An area that holds no change for the file gives empty content and
  // not an error, as also for the untracked area below.
  auto staged_only = run(repo.read_changed_content("t.txt", 0, 100, false, vc::VcsChangeArea::Staged));
  EXPECT_EQ(staged_only.content, "");
  auto not_untracked = run(repo.read_changed_content("t.txt", 0, 100, false, vc::VcsChangeArea::Untracked));
  EXPECT_EQ(not_untracked.content, "");
  EXPECT_EQ(not_untracked.total_lines, 0u);

  // The path is refused for leaving the repository, although a file of that name exists inside it.
  auto bad = vcs_error_of(repo.read_changed_content("../t.txt", 0, 10, false, std::nullopt));
  EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(bad));
}

// Opens the repository from a folder below its top, which must still give the top as root while
// the listing stays within the folder asked for.
TEST_F(GitRepoTest, ListFilesOfASubfolderGivesAbsolutePaths) {
  write("top.txt", "t\n");
  write("sub/tracked.txt", "s\n");
  commit_all();
  write("sub/new file.txt", "n\n");
  // The rule at the top applies in the subfolder too, so skip.log must be missing from the result
  // while the untracked "new file.txt" is there.
  write(".gitignore", "*.log\n");
  write("sub/skip.log", "ignored\n");
  auto repo = run(GitRepo::open(root() / "sub", "git"));
  EXPECT_EQ(repo.root(), root());
  auto files = run(repo.list_files((root() / "sub").string()));
  // Sorted here, so the order of the listing is not part of what this test holds fixed.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{(root() / "sub/new file.txt").string(),
                                              (root() / "sub/tracked.txt").string()}));
}

// A stand-in for git first on PATH, so a test can see what happens when git
// hangs or is missing.
class FakeGitTest : public GitTest {
 protected:
  // Writes the script but leaves PATH alone; a test calls use_fake_path afterwards, when the
  // fixture has done its own work with the real git.
  void put_fake_git(const std::string& script) {
    std::filesystem::create_directories(scratch() / "bin");
    std::filesystem::path fake = scratch() / "bin" / "git";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(fake) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  }
  // Registers PATH with the value it already has, because use_fake_path changes it directly
  // through setenv. A missing variable becomes an empty string, since building a string from a
  // null pointer is undefined.
  kelvo_base::testing::ScopedEnv path_{"PATH", std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  // The fake first; `alone` leaves the system's programs out too.
  void use_fake_path(bool alone = false) {
    std::string path = (scratch() / "bin").string();
    // Keeping the old folders lets the script find programs such as sleep. The variable is set by
    // this point, as path_ is constructed before a test's body runs.
    if (!alone) path += ":" + std::string(std::getenv("PATH"));
    ::setenv("PATH", path.c_str(), 1);
  }
};

TEST_F(FakeGitTest, AHangingGitIsKilledAtTheLimitWithItsChildren) {
  // The script starts a child, writes down its process id and then waits for it, so both are alive
  // when the limit is reached. Ending only the script would leave the sleep running.
  put_fake_git("sleep 30 &\necho $! > \"$HOME/child.pid\"\nwait");
  use_fake_path();
  GitRunOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto error = vcs_error_of(git_at(root(), {"fetch"}, "git", vc::VcsOperation::SyncFetch, options));
  // A run stopped by the limit has no exit code, and the limit itself appears in the message in
  // milliseconds.
  EXPECT_EQ(error, vc::VcsError(err::CommandFailed{"git", vc::VcsOperation::SyncFetch, "git fetch", std::nullopt,
                                                   "timed out after 300ms"}));
  std::ifstream pid_file(scratch() / "home" / "child.pid");
  int pid = 0;
  pid_file >> pid;
  // The id stays 0 if the script did not get as far as writing the file; the check below would
  // then say nothing about the child.
  ASSERT_GT(pid, 0);
  // The group went with it: the background sleep is gone, or dead and
  // waiting to be reaped by whoever inherited it.
  auto alive = [pid] { return !kelvo_base::testing::process_is_dead(pid); };
  // Waits at most 200 times 10 ms, about two seconds. That is far less than the sleep's 30
  // seconds, so the child cannot pass the test by ending on its own.
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
}

TEST_F(FakeGitTest, AMissingGitIsACommandFailureWithoutExitCode) {
  // The folder is left empty, so PATH names an existing place that holds no git.
  std::filesystem::create_directories(scratch() / "bin");
  use_fake_path(true);
  auto error = vcs_error_of(git_at(root(), {"status"}, "git", vc::VcsOperation::Status));
  const auto* failed = std::get_if<err::CommandFailed>(&error);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->command, "git status");
  // No exit code tells a program that could not be started from one that ran and failed; the
  // reason is in the error text.
  EXPECT_FALSE(failed->exit_code.has_value());
  EXPECT_FALSE(failed->stderr_text.empty());
  // Without git, a folder holding a repository is no work tree either.
  EXPECT_FALSE(read_plain_top(root(), GitRunOptions{}).has_value());
  // Opening reports the missing program as a failed command, the same kind of error that other
  // failed git runs give.
  EXPECT_TRUE(std::holds_alternative<err::CommandFailed>(vcs_error_of(GitRepo::open(root(), "git"))));
}

TEST_F(FakeGitTest, GitSeesNoStandardInput) {
  // read succeeds only when a line arrives. With an inherited terminal it would wait for the user,
  // which is the hang a git prompt would cause; at the end of input it fails at once and
  // "no-input" is printed.
  put_fake_git("if read line; then echo got-input; else echo no-input; fi");
  use_fake_path();
  EXPECT_EQ(run(git_at(root(), {"x"}, "git", vc::VcsOperation::Status)), "no-input\n");
}

}  // namespace
}  // namespace kelvo_ext_git::git
