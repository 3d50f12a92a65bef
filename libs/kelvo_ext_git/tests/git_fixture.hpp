// Temporary git repositories for the tests: a private HOME, no global or
// system configuration, an identity in the repository's own configuration,
// and a runtime to drive the asynchronous operations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_api/version_control/types.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_git::testing {

namespace vc = kelvo_api::version_control;

// Each test gets one repository on branch main with no commit yet. The git helpers run git
// synchronously as a child process, while run, vcs_error_of and error_of block on a Task until it
// ends, so a test can alternate the two on one thread.
class GitTest : public ::testing::Test {
 protected:
  // The initializers set up the environment before the body runs, so even the first git init reads
  // no configuration of the machine's user. A failing git here is recorded as a test failure and
  // does not throw.
  GitTest()
      : home_("HOME", (scratch_.path() / "home").string()),
        global_("GIT_CONFIG_GLOBAL", std::string("/dev/null")),
        nosystem_("GIT_CONFIG_NOSYSTEM", std::string("1")),
        prompt_("GIT_TERMINAL_PROMPT", std::string("0")) {
    std::filesystem::create_directories(scratch_.path() / "home");
    // canonical needs an existing path, so it is applied to the scratch folder and "repo" is
    // appended afterwards. root() then holds no symbolic link even where the temporary folder is
    // reached through one.
    root_ = std::filesystem::canonical(scratch_.path()) / "repo";
    std::filesystem::create_directories(root_);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test"});
    git({"config", "user.email", "test@example.com"});
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path scratch() const { return std::filesystem::canonical(scratch_.path()); }

  // Runs git in `dir` (the repository by default); fails the test on error.
  std::string git(std::vector<std::string> args, std::filesystem::path dir = {}) {
    auto r = git_result(std::move(args), dir);
    EXPECT_TRUE(r.ok()) << "git failed with exit " << r.exit_code.value_or(-1);
    return r.output;
  }
  // Returns the result whatever the exit code, for commands that are expected to fail. The
  // identity goes in by "-c" as well, so commits also work in a clone or a second repository that
  // has none configured.
  kelvo_base::BlockingRunResult git_result(std::vector<std::string> args, std::filesystem::path dir = {}) {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    // The "-c" options belong to git itself and must come before the subcommand, so the caller's
    // arguments are appended last.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = (dir.empty() ? root_ : dir).string();
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    return kelvo_base::run_blocking(options);
  }

  void write(const std::string& relative, std::string_view text) {
    kelvo_base::testing::write_below(root_, relative, text);
  }
  void commit_all(const std::string& message = "commit") {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // The error a task fails with; fails the test when it succeeds.
  template <typename T>
  vc::VcsError vcs_error_of(kelvo_base::Task<T> task) {
    // Only VcsFailure is caught: any other exception leaves this function and ends the test as an
    // unexpected one.
    try {
      (void)runtime_.block_on(std::move(task));
    } catch (const vc::VcsFailure& failure) {
      return failure.error();
    }
    ADD_FAILURE() << "expected a version-control error";
    return vc::VcsError{};
  }

  // The message chain of the kelvo_base::Error a task fails with.
  template <typename T>
  std::string error_of(kelvo_base::Task<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        runtime_.block_on(std::move(task));
      } else {
        (void)runtime_.block_on(std::move(task));
      }
    } catch (const kelvo_base::Error& e) {
      return e.format_chain();
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "expected an error";
    return {};
  }

 private:
  // Members are built in this order and destroyed in reverse. The folder must come first, because
  // home_ takes its path from it, and it then outlives the overrides and the runtime.
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::testing::ScopedEnv home_;
  kelvo_base::testing::ScopedEnv global_;
  kelvo_base::testing::ScopedEnv nosystem_;
  kelvo_base::testing::ScopedEnv prompt_;
  std::filesystem::path root_;
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

}  // namespace kelvo_ext_git::testing
