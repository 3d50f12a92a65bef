// Shared pieces of the GitHub review tests: a runtime to run tasks on, git
// repositories in scratch folders and a fake `gh` that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_github_review::testing {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The git runs of the code under test inherit this: the user's and the
// system's git settings (which other programs may be rewriting) stay out of
// the tests.
inline const bool kGitSettingsIsolated = [] {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

inline kelvo_base::Runtime& test_runtime() {
  static kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  return runtime;
}

template <typename T>
T run(kelvo_base::Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

// The publish error a task throws; a test failure when it throws none or
// another kind of exception.
template <typename T>
kelvo_api::review::ReviewPublishError publish_error(kelvo_base::Task<T> task) {
  try {
    run(std::move(task));
  } catch (const kelvo_api::review::ReviewPublishError& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not a ReviewPublishError: " << error.what();
    throw;
  }
  ADD_FAILURE() << "no error thrown";
  throw std::runtime_error("no error");
}

// A repository with one commit on `branch` and, when given, an origin.
class GitRepo {
 public:
  explicit GitRepo(const std::string& branch = "main", const std::string& origin = "") {
    git("init -q -b '" + branch + "'");
    git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m first");
    if (!origin.empty()) git("remote add origin '" + origin + "'");
  }
  void git(const std::string& args) {
    std::string log = dir_.path().string() + ".git-log";
    std::string command = "git -C '" + dir_.path().string() + "' " + args + " >'" + log + "' 2>&1";
    int status = std::system(command.c_str());
    std::string output = slurp(log);
    fs::remove(log);
    ASSERT_EQ(status, 0) << command << "\n" << output;
  }
  // The top-level folder as git prints it (symbolic links resolved).
  std::string root() const { return fs::canonical(dir_.path()).string(); }

 private:
  kelvo_base::testing::TempDir dir_;
};

// A `gh` that appends each call's arguments to argv.log (one per line, a
// call ending in "--end--"), keeps its standard input and the working
// folder of "pr" calls (the only ones run in the workspace), and answers
// from files the test leaves: view.out for "pr view", submit.out for
// "api --method", files.out for other "api" calls; then stderr and exit.
class FakeGh {
 public:
  FakeGh() {
    spit(program(), R"(#!/bin/sh
dir=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done; echo --end--; } >> "$dir/argv.log"
[ "$1" = pr ] && pwd > "$dir/cwd.log"
cat > "$dir/stdin.log"
if [ "$1" = pr ]; then out=view.out; elif [ "$2" = --method ]; then out=submit.out; else out=files.out; fi
[ -f "$dir/$out" ] && cat "$dir/$out"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
exit $(cat "$dir/exit" 2>/dev/null || echo 0)
)");
    fs::permissions(program(), fs::perms::owner_all);
  }
  fs::path program() const { return dir_.path() / "gh"; }
  void answer(const std::string& file, const std::string& text) { spit(dir_.path() / file, text); }
  void fail(int exit, const std::string& err) {
    spit(dir_.path() / "exit", std::to_string(exit));
    spit(dir_.path() / "stderr", err);
  }
  std::vector<Args> calls() const {
    std::vector<Args> calls;
    Args current;
    std::istringstream in(slurp(dir_.path() / "argv.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        calls.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }
  std::string input() const { return slurp(dir_.path() / "stdin.log"); }
  std::string cwd() const {
    std::string text = slurp(dir_.path() / "cwd.log");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  kelvo_base::testing::TempDir dir_;
};

}  // namespace kelvo_ext_github_review::testing
