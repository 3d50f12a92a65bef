// The daemon folder's rules: where it lies, its locks, "endpoint.json" in
// both readers, and the launch helpers that tabs use around it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "kelvo_desktop/tab/attach.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
namespace dt = kelvo_desktop::tab;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;
using kelvo_cli_testing::error_of;

// Points the config and home folders into a scratch folder and unsets the data folder variable.
// The config folder itself is deliberately not created, so a test can tell from its "desktop"
// subfolder whether the code under test wrote anything. The scratch folder comes first because the
// members after it use its path.
struct ConfigScope {
  TempDir scratch;
  ScopedEnv config{"KELVO_CONFIG_DIR", (scratch.path() / "config").string()};
  ScopedEnv data{"KELVO_DATA_DIR", std::nullopt};
  ScopedEnv home{"HOME", (scratch.path() / "home").string()};
  fs::path project = scratch.path() / "project";
  ConfigScope() {
    fs::create_directories(project);
    fs::create_directories(scratch.path() / "home");
  }
};

// The folder name comes from a hash of the project's canonical path, so a symlink and its target
// share one daemon folder. The backend adds a last path component, so two backends on one project
// stay apart.
TEST(DaemonFolder, OneProjectOneFolderPerBackendWhateverThePathTaken) {
  ConfigScope scope;
  fs::path link = scope.scratch.path() / "link";
  fs::create_directory_symlink(scope.project, link);

  dd::DaemonConfig real = dd::config({}, scope.project);
  dd::DaemonConfig linked = dd::config({}, link);
  dd::DaemonConfig codex = dd::config({"--backend", "codex"}, link);

  // The digest is written as 64 hex digits, that is 256 bits, which gives a folder name of fixed
  // length whatever the length of the project path.
  std::string hash = dd::project_hash(fs::canonical(scope.project).native());
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(real.folder, scope.scratch.path() / "config" / "desktop" / hash / "kelvo");
  EXPECT_EQ(linked.folder, real.folder);
  EXPECT_EQ(codex.folder, real.folder.parent_path() / "codex");
  EXPECT_TRUE(fs::is_directory(codex.folder));
  // Masked to the permission bits, the folder must be 0700: nobody but the owner can list or enter
  // it.
  EXPECT_EQ(fs::status(real.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The known digest of "/": a fixed point of the hashing.
  EXPECT_EQ(dd::project_hash("/"), "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1");
}

// Both the missing project and the option without a value must be found before any folder is made.
TEST(DaemonFolder, FailuresCreateNothing) {
  ConfigScope scope;
  // Only checks that some error is raised, since "<no error>" is what the helper returns when
  // nothing is thrown.
  EXPECT_NE(error_of([&] { dd::config({}, scope.scratch.path() / "missing"); }), "<no error>");
  EXPECT_EQ(error_of([&] { dd::config({"--backend"}, scope.project); }), "--backend requires a backend ID");
  EXPECT_FALSE(fs::exists(scope.scratch.path() / "config" / "desktop"));
}

// Opening a lock file and holding the lock are separate steps: lock() creates or opens the file,
// and only try_lock_exclusive() takes it. The file's existence therefore says nothing about
// whether a daemon is running.
TEST(DaemonFolder, LocksAreFreeUnlessAnOpenFileHoldsThem) {
  TempDir dir;
  fs::path path = dir.path() / "daemon.lock";
  {
    // Exists but nobody holds it: free.
    dd::LockFile first = dd::lock(path);
    EXPECT_TRUE(fs::exists(path));
  }
  dd::LockFile holder = dd::lock(path);
  ASSERT_TRUE(holder.try_lock_exclusive());
  dd::LockFile other = dd::lock(path);
  // Refused even within one process, so the lock belongs to the open file and not to the process.
  EXPECT_FALSE(other.try_lock_exclusive());
  holder.close();
  // The handle opened while the lock was held can take it once the holder closes; it need not be
  // opened again.
  EXPECT_TRUE(other.try_lock_exclusive());
  other.close();
  // Deleting an unlocked lock file is harmless: it comes back.
  fs::remove(path);
  dd::LockFile again = dd::lock(path);
  EXPECT_TRUE(again.try_lock_exclusive());
}

TEST(DaemonFolder, EndpointFileIsCompactOrderedAndReplacedWhole) {
  TempDir dir;
  dd::Endpoint endpoint{std::nullopt, 4100, std::string(64, 'a'), "kelvo/mock/mock", "kelvo", 77};
  dd::write_endpoint(dir.path(), endpoint);
  // An exact text comparison: no spaces, a fixed key order, and no "build" key at all when the
  // build is unset, rather than a null.
  EXPECT_EQ(kelvo_base::read_file(dir.path() / "endpoint.json"),
            R"({"port":4100,"fingerprint":")" + std::string(64, 'a') +
                R"(","model":"kelvo/mock/mock","backend":"kelvo","pid":77})");
  endpoint.build = std::string(64, 'b');
  dd::write_endpoint(dir.path(), endpoint);
  // The second write went over an existing file, and the whole record, now with its build, must
  // read back equal.
  EXPECT_EQ(dd::read_endpoint(dir.path()), endpoint);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "endpoint.json") << "temporary left behind";
  }
}

TEST(DaemonFolder, EndpointReadersTellUsableFromDamaged) {
  // Unknown keys and an absent "build" are accepted. Port 65536 is refused as one above the 16-bit
  // maximum of 65535, and so are a missing fingerprint, an unclosed object and an empty file.
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {R"({"port":1,"fingerprint":"f","model":"","backend":"kelvo","pid":2})", true},
      {R"({"extra":true,"port":1,"fingerprint":"f","model":"m","backend":"codex","pid":2})", true},
      {R"({"build":"x","port":1,"fingerprint":"f","model":"m","backend":"kelvo","pid":2})", true},
      {R"({"port":65536,"fingerprint":"f","model":"m","backend":"kelvo","pid":2})", false},
      {R"({"port":1,"model":"m","backend":"kelvo","pid":2})", false},
      {R"({"port":1,"fingerprint":"f","model":"m","backend":"kelvo","pid":2)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    kelvo_base::write_file_atomic(dir.path() / "endpoint.json", c.text);
    // The two readers must agree on what is usable but report it differently: this one returns
    // nothing for a damaged file, while read_endpoint throws an error that names the path.
    EXPECT_EQ(dd::upgrade::endpoint(dir.path()).has_value(), c.parses) << c.text;
    std::string error = error_of([&] { dd::read_endpoint(dir.path()); });
    if (c.parses) {
      EXPECT_EQ(error, "<no error>") << c.text;
    } else {
      EXPECT_EQ(error, "Parsing " + (dir.path() / "endpoint.json").string()) << c.text;
    }
  }
  TempDir empty;
  EXPECT_FALSE(dd::upgrade::endpoint(empty.path()).has_value());
  // A missing file gives "Reading ..." where a damaged one gives "Parsing ...", so the message
  // tells the two apart.
  EXPECT_EQ(error_of([&] { dd::read_endpoint(empty.path()); }),
            "Reading " + (empty.path() / "endpoint.json").string());
}

TEST(DaemonAttach, RelaunchArgumentsDropTheOldChoice) {
  // Old backend, model, resume and transcript choices are dropped and other flags kept. The new
  // choice goes at the end: a model if given, otherwise the backend unless it is "kelvo". So
  // "--backend=codex resume t1 --chrome" for kelvo becomes just "--chrome". In the third case
  // "resume" has no id after it, and the "--chrome" that follows must not be swallowed as one.
  struct Case {
    std::vector<std::string> in;
    std::string backend;
    std::optional<std::string> model;
    std::vector<std::string> out;
  } cases[] = {
      {{"--model", "a/b", "--mode", "plan"}, "codex", std::nullopt, {"--mode", "plan", "--backend", "codex"}},
      {{"--backend=codex", "resume", "t1", "--chrome"}, "kelvo", std::nullopt, {"--chrome"}},
      {{"resume", "--chrome", "--record-api-transcript", "x.jsonl"}, "pi", std::string("pi/m"),
       {"--chrome", "--model", "pi/m"}},
      {{"--model=x", "--record-api-transcript=y"}, "kelvo", std::string("kelvo/m"), {"--model", "kelvo/m"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dd::relaunch_args(c.in, c.backend, c.model), c.out);
}

TEST(DaemonAttach, DisplayCheckAndExitText) {
  // Either variable is enough, and an empty value counts as unset: an empty DISPLAY passes only
  // because WAYLAND_DISPLAY is set.
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool ok;
  } cases[] = {
      {":0", std::nullopt, true},
      {"", "wayland-0", true},
      {"", "", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(error_of([] { dd::require_display(); }), c.ok ? "<no error>" : std::string(dd::kNoDisplay));
  }
  // The argument is a raw wait status, not an exit code: the code sits in the second byte, so 1 <<
  // 8 (256) means exit code 1, while a plain 9 in the low bits means killed by signal 9.
  EXPECT_EQ(dd::describe_exit(1 << 8), "exit status: 1");
  EXPECT_EQ(dd::describe_exit(9), "signal: 9");
}

TEST(DaemonAttach, BranchLabelOnlyInsideACheckout) {
  TempDir dir;
  EXPECT_FALSE(dd::branch_label(dir.path()).has_value());
  std::string init = "git -C '" + dir.path().string() + "' init -q -b feature/x >/dev/null 2>&1";
  // Any failure of the command skips the rest, including a git that does not know the -b option.
  if (std::system(init.c_str()) != 0) GTEST_SKIP() << "git is not available";
  // The new repository has no commits, so the label must come from the branch name alone, and its
  // slash must be kept.
  EXPECT_EQ(dd::branch_label(dir.path()), "feature/x");
}

TEST(DaemonAttach, ATabFailsClearlyBeforeStartingAnything) {
  ConfigScope scope;
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto ends = kelvo_tui::app::NativeSurface::create();
  auto attach = [&](dt::DesktopTab tab) {
    // The tab only borrows the surface, so the pair created above has to outlive each attach call.
    tab.surface = &ends.surface;
    try {
      runtime.block_on(dt::attach_desktop_tab(std::move(tab)));
    } catch (const kelvo_base::Error& error) {
      return error.format_chain();
    }
    return std::string("<no error>");
  };
  dt::DesktopTab missing;
  missing.project = scope.scratch.path() / "gone";
  // rfind with position 0 tests for a prefix: the message must start with this text, and the
  // system's own wording of the cause may follow.
  EXPECT_EQ(attach(missing).rfind("Opening " + (scope.scratch.path() / "gone").string() + ": ", 0), 0u);
  dt::DesktopTab remote;
  remote.project = scope.project;
  // A destination that could pass for an ssh option never reaches ssh.
  remote.remote_target = "ssh://-oProxyCommand=x";
  EXPECT_EQ(attach(remote), "Enter an SSH host or ssh://user@host:port/path");
  dt::DesktopTab bad;
  bad.project = scope.project;
  bad.args = {"--model"};
  EXPECT_EQ(attach(bad), "--model requires a value");
  // Checked once after all three attempts, so none of them may have created a daemon folder.
  EXPECT_FALSE(fs::exists(scope.scratch.path() / "config" / "desktop"));
}

}  // namespace
