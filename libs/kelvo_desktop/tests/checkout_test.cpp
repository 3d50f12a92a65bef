// The remote checkout: GitHub addresses, the local project's origin through
// the real git, and the set-up script run by /bin/sh standing in for the
// remote shell, with its home folder in a scratch directory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/checkout.hpp"
#include "kelvo_desktop/model/remote_work.hpp"
#include "kelvo_desktop/model/switcher_choices.hpp"
#include "kelvo_desktop/tests/background_fake.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace fs = std::filesystem;
namespace checkout = kelvo_desktop::model::checkout;
namespace sw = kelvo_desktop::model::switcher;

// Checks how a GitHub checkout is prepared on another machine, from parsing an address to opening
// the result as a project. CheckoutTest drives checkout::origin and checkout::setup against real
// git repositories, with Remote::run replaced by a local shell process. SetupFlowTest fakes the
// machine's answer instead and steps the switcher by hand: choose spawns work in
// DeferredBackground, finish(n) runs it and applies what it posted, and the test then looks at the
// rows, the redraws and the active project.
void sh(const std::string& script, const fs::path& cwd) {
  // The folder is quoted here but the script is not, so a caller quotes its own arguments, as
  // git_repo does for the address.
  const std::string line = "cd '" + cwd.string() + "' && " + script + " >/dev/null 2>&1";
  // A failed assertion returns from this helper alone: the calling test is marked failed but goes
  // on with its next line.
  ASSERT_EQ(std::system(line.c_str()), 0) << script;
}

// A git checkout in `dir` whose origin is `url` (none when empty).
void git_repo(const fs::path& dir, const std::string& url) {
  fs::create_directories(dir);
  sh("git init -q .", dir);
  if (!url.empty()) sh("git remote add origin '" + url + "'", dir);
}

TEST(CheckoutRepository, GithubAddressesInEveryFormAndWhatIsRefused) {
  const struct {
    const char* text;
    std::optional<std::string> repo;
  } cases[] = {
      {"https://github.com/Owner/Repo", "Owner/Repo"},
      {"  https://github.com/Owner/Repo.git/\n", "Owner/Repo"},
      {"git@github.com:Owner/Repo.git", "Owner/Repo"},
      {"ssh://git@github.com/Owner/Repo", "Owner/Repo"},
      {"https://github.com/o/r.git.git", "o/r"},
      {"https://github.com/my_org/my.repo-2", "my_org/my.repo-2"},
      {"https://github.com/Owner/", std::nullopt},
      {"https://github.com/Owner", std::nullopt},
      {"https://github.com/Owner/Repo/extra", std::nullopt},
      {"https://github.com/-owner/Repo", std::nullopt},
      {"https://github.com/owner/.repo", std::nullopt},
      {"https://gitlab.com/Owner/Repo", std::nullopt},
      {"HTTPS://github.com/Owner/Repo", std::nullopt},
      {"https://github.com/Ow ner/Repo", std::nullopt},
      {"https://github.com/Owner/Re'po", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checkout::repository(c.text), c.repo) << c.text;
}

// Members are built in the order they are declared: home and bin are computed from dir, so dir has
// to stay above them.
class CheckoutTest : public ::testing::Test {
 protected:
  std::string run(kelvo_base::Task<std::string> task) { return runtime.block_on(std::move(task)); }
  // A task that ends without throwing yields "no error", so a missing failure shows up as a
  // readable mismatch against the expected message.
  std::string error_of(kelvo_base::Task<std::string> task) {
    try {
      (void)runtime.block_on(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  // The remote machine: /bin/sh with the scratch home, and `bin` first on
  // its PATH.
  checkout::Remote remote() {
    checkout::Remote r;
    r.names_folder = [](const std::string& d) { return d.find("/srv") != std::string::npos; };
    // The coroutine reads this through the lambda object, not from its own frame, so the Remote
    // has to live until the task is done. The destination is ignored: each one leads to the same
    // scratch home.
    r.run = [this](std::string, std::string script, std::chrono::seconds limit) -> kelvo_base::Task<std::string> {
      kelvo_base::ProcessOptions o;
      o.program = "/bin/sh";
      o.args = {"-c", std::move(script)};
      // The script's home folder is the scratch one, and until a test creates bin the lookup of
      // git falls through to /usr/bin.
      o.env = {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
      const auto out = co_await kelvo_base::run_process(o, limit);
      if (!out.status.success()) throw kelvo_base::Error("Remote command failed: " + out.stderr_bytes);
      co_return out.stdout_bytes;
    };
    return r;
  }

  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  kelvo_base::testing::TempDir dir;
  const fs::path home = dir.path() / "remote-home";
  const fs::path bin = dir.path() / "bin";
};

TEST_F(CheckoutTest, TheOriginOfTheLocalProject) {
  git_repo(dir.path() / "gh", "git@github.com:Owner/Repo.git");
  git_repo(dir.path() / "other", "https://example.com/owner/repo.git");
  git_repo(dir.path() / "none", "");
  EXPECT_EQ(run(checkout::origin(dir.path() / "gh")), "Owner/Repo");
  EXPECT_EQ(error_of(checkout::origin(dir.path() / "other")), "Open a GitHub checkout with an origin first");
  EXPECT_EQ(error_of(checkout::origin(dir.path() / "none")), "Open a GitHub checkout with an origin first");
  EXPECT_EQ(error_of(checkout::origin(std::nullopt)), "Select a local GitHub project first");
}

TEST_F(CheckoutTest, SetupReusesACheckoutOfTheSameRepositoryAndClonesOtherwise) {
  fs::create_directories(home);
  // An existing checkout of the same repository, in another form and case.
  git_repo(home / "Repo", "git@github.com:owner/repo.git");
  const std::string reused = run(checkout::setup(remote(), "ssh://box", "Owner/Repo"));
  EXPECT_EQ(reused, "ssh://box/" + fs::canonical(home / "Repo").string().substr(1));

  // No folder of that name: git clones the https address. The remote's git
  // reaches GitHub through a local bare repository here.
  const fs::path bare = dir.path() / "bare" / "Tool.git";
  fs::create_directories(bare);
  sh("git init -q --bare .", bare);
  fs::create_directories(bin);
  {
    std::ofstream git(bin / "git");
    // For clone the wrapper counts on the address as the third argument and the folder as the
    // fourth. It clones the bare repository instead, then sets origin back to the requested
    // address, so the result looks like a GitHub clone; other git commands pass through unchanged.
    git << "#!/bin/sh\n"
           "if [ \"$1\" = clone ]; then\n"
           "  /usr/bin/git clone -q -- '" << bare.string() << "' \"$4\" 2>/dev/null && "
           "/usr/bin/git -C \"$4\" remote set-url origin \"$3\"; exit $?\n"
           "fi\n"
           "exec /usr/bin/git \"$@\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string cloned = run(checkout::setup(remote(), "ssh://box", "Acme/Tool"));
  EXPECT_EQ(cloned, "ssh://box/" + fs::canonical(home / "Tool").string().substr(1));
  EXPECT_TRUE(fs::exists(home / "Tool" / ".git"));
}

TEST_F(CheckoutTest, SetupFailuresNameTheirCause) {
  fs::create_directories(home / "Repo");  // a folder that is no checkout
  git_repo(home / "Other", "https://github.com/someone/else.git");
  const std::string in_the_way = error_of(checkout::setup(remote(), "ssh://box", "Owner/Repo"));
  EXPECT_TRUE(in_the_way.starts_with("Check Git access and the existing ~/Repo folder")) << in_the_way;
  const std::string other = error_of(checkout::setup(remote(), "ssh://box", "owner/Other"));
  EXPECT_TRUE(other.starts_with("Check Git access and the existing ~/Other folder")) << other;
  EXPECT_EQ(error_of(checkout::setup(remote(), "ssh://box/srv/app", "Owner/Repo")),
            "Choose a machine without a folder path");
  EXPECT_EQ(error_of(checkout::setup(remote(), "ssh://box", "Owner/Re'po")), "Invalid GitHub repository");
}

TEST(CheckoutTarget, TheMarkerOnTheLastLineNamesTheRemoteFolder) {
  EXPECT_EQ(checkout::setup_target("ssh://box", "cloning\n\nZINTO_DIR /home/u/Repo\r\n"), "ssh://box/home/u/Repo");
  EXPECT_EQ(checkout::setup_target("lumo://m1", "\nZINTO_DIR /w\n"), "lumo://m1/w");
  // Refused are an empty output, a lone line break, a marker followed by another line, a relative
  // path and a marker followed by a blank line: a single line end is all that may come after it.
  for (const char* bad : {"", "\n", "ZINTO_DIR /home/u/Repo\nlater\n", "ZINTO_DIR relative\n", "\nZINTO_DIR /x\n\n"}) {
    EXPECT_THROW((void)checkout::setup_target("ssh://box", bad), kelvo_base::Error) << bad;
  }
}

// The preparing page: only the latest run's outcome is applied, a failure
// takes the status row's place, a target opens as a remote project.
class SetupFlowTest : public ::testing::Test {
 protected:
  SetupFlowTest() {
    git_repo(project, "https://github.com/Owner/Repo");
    // attacher, sink and err are declared before ws, so they are destroyed after the workspace
    // that was given them.
    ws = std::make_unique<Workspace>(WorkspaceStart{target::Local{project.string()}, dir.path() / "state", {}, 1080},
                                     SavedSession{}, attacher, sink, err);
    cx.background = background;
    cx.remote.names_folder = [](const std::string&) { return false; };
    // fail is read when the work runs, not when the host is chosen, so a test sets it before
    // calling finish.
    cx.remote.run = [this](std::string destination, std::string, std::chrono::seconds) -> kelvo_base::Task<std::string> {
      ran.push_back(destination);
      if (fail) throw kelvo_base::Error("Remote command failed: denied");
      co_return "ZINTO_DIR /home/u/Repo\n";
    };
    cx.current = [this]() -> sw::Switcher* { return open ? &*open : nullptr; };
    cx.close = [this] { open.reset(); };
    cx.redraw = [this] { ++redraws; };
  }
  // Dereferences open, so it may be called only while the switcher is open.
  std::vector<sw::Row> rows() { return sw::choices(*ws, *open); }

  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  kelvo_base::testing::TempDir dir;
  const fs::path project = dir.path() / "app";
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  std::shared_ptr<DeferredBackground> background = std::make_shared<DeferredBackground>();
  sw::RemoteContext cx;
  std::optional<sw::Switcher> open;
  std::vector<std::string> ran;
  bool fail = false;
  int redraws = 0;
};

TEST_F(SetupFlowTest, OnlyTheLatestRunIsAppliedAndATargetOpensARemoteProject) {
  open.emplace(sw::Page::SetupHosts, std::vector<std::string>{"box"});
  const sw::Choice setup{sw::ChoiceKind::SetupOn, "box", 0};
  EXPECT_TRUE(sw::choose(*ws, *open, setup, std::nullopt, nullptr, &cx).keep_open);
  EXPECT_EQ(open->page(), sw::Page::Preparing);
  ASSERT_EQ(rows().size(), 1U);
  EXPECT_EQ(rows()[0].title, "Preparing project on box\u2026");
  EXPECT_EQ(rows()[0].detail, "Git clone");
  EXPECT_EQ(rows()[0].choice.kind, sw::ChoiceKind::Status);
  // Back, and a second attempt: the first one's answer is dropped.
  ASSERT_TRUE(open->back());
  // Set before either run has been finished, so the first one fails as well; its failure must
  // still leave the page alone.
  fail = true;
  sw::choose(*ws, *open, setup, std::nullopt, nullptr, &cx);
  background->finish(0, runtime);
  EXPECT_EQ(redraws, 0);
  EXPECT_EQ(rows()[0].title, "Preparing project on box\u2026");
  background->finish(1, runtime);
  EXPECT_EQ(redraws, 1);
  ASSERT_TRUE(open);
  EXPECT_EQ(rows()[0].title, "Check Git access and the existing ~/Repo folder: Remote command failed: denied");
  // Both runs reached the machine: going back drops the outcome of the first but does not cancel
  // its work.
  EXPECT_EQ(ran, (std::vector<std::string>{"ssh://box", "ssh://box"}));

  // A third run succeeds: the switcher closes and the remote project opens.
  fail = false;
  ASSERT_TRUE(open->back());
  sw::choose(*ws, *open, setup, std::nullopt, nullptr, &cx);
  // DeferredBackground keeps finished works in its list, so the third spawn has index 2.
  background->finish(2, runtime);
  EXPECT_FALSE(open);
  const Project* active = ws->active_project();
  ASSERT_NE(active, nullptr);
  ASSERT_TRUE(std::holds_alternative<target::Ssh>(active->target));
  EXPECT_EQ(std::get<target::Ssh>(active->target).address, "ssh://box/home/u/Repo");
}

TEST_F(SetupFlowTest, AProjectThatIsNoGithubCheckoutSaysSo) {
  // The repository goes away after the workspace was built, so the origin is looked up for the
  // setup itself, not remembered from the start.
  fs::remove_all(project / ".git");
  open.emplace(sw::Page::SetupHosts, std::vector<std::string>{"box"});
  sw::choose(*ws, *open, sw::Choice{sw::ChoiceKind::SetupOn, "box", 0}, std::nullopt, nullptr, &cx);
  background->finish(0, runtime);
  EXPECT_EQ(rows()[0].title, "Open a GitHub checkout with an origin first");
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace kelvo_desktop_test
