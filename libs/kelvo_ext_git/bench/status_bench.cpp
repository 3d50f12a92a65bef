// Status plus changed files of a 10,000-file repository with 200 changes,
// against the same git commands run back to back from a shell; and a
// worktree fork of that repository against a bare `git worktree add`; and
// the change check a shell call makes in a small settled work tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_ext_git/fork_provider.hpp"
#include "kelvo_ext_git/provider.hpp"

namespace {

namespace fs = std::filesystem;

void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) std::abort();
}

// A new folder for a bench's repository, its HOME too: git reads none of
// the user's or the system's configuration.
fs::path bench_folder(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fs::path base = fs::canonical(pattern);
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return base;
}

// One repository for the whole program, made once.
struct Repo {
  Repo() {
    base = bench_folder("/tmp/kelvo-git-bench-XXXXXX");
    root = base / "repo";
    fs::create_directories(root);
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(root / ("dir" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        kelvo_base::write_file_atomic(root / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"),
                                      "line one\nline two\nline " + std::to_string(f) + "\n", 0644,
                                      kelvo_base::FileSync::Unsynced);
      }
    }
    sh("cd " + root.string() +
       " && git init -q -b main && git add -A && git -c user.name=B -c user.email=b@e commit -q -m init");
    // 200 changes: 120 edits, 40 deletions, 40 new files.
    for (int i = 0; i < 120; ++i) {
      kelvo_base::write_file_atomic(root / ("dir" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".txt"),
                                    "changed\n", 0644, kelvo_base::FileSync::Unsynced);
    }
    for (int i = 0; i < 40; ++i) fs::remove(root / ("dir" + std::to_string(i)) / "file99.txt");
    for (int i = 0; i < 40; ++i) {
      kelvo_base::write_file_atomic(root / ("dir" + std::to_string(i)) / "new.txt", "new\nfile\n", 0644,
                                    kelvo_base::FileSync::Unsynced);
    }
    clean = base / "clean";
    sh("git clone -q " + root.string() + " " + clean.string());
  }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base, root, clean;
};

Repo& repo() {
  static Repo r;
  return r;
}

kelvo_base::Runtime& runtime() {
  static kelvo_base::Runtime r({.worker_threads = 2});
  return r;
}

void BM_ProviderStatusWithChanges(benchmark::State& state) {
  kelvo_ext_git::GitProvider provider;
  for (auto _ : state) {
    auto result = runtime().block_on(provider.status_with_changes(repo().root));
    if (result.changes.size() != 200) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ProviderStatusWithChanges)->Unit(benchmark::kMillisecond)->MinTime(3);

// The commands the provider runs for it, one after the other.
void BM_ShellSameCommands(benchmark::State& state) {
  std::string script = "cd " + repo().root.string() +
                       " && B=$(git rev-parse main) && git rev-parse --show-toplevel >/dev/null"
                       " && (git rev-parse --abbrev-ref --symbolic-full-name @{upstream} >/dev/null 2>&1;"
                       " git symbolic-ref --short refs/remotes/origin/HEAD >/dev/null 2>&1;"
                       " git rev-parse origin/master >/dev/null 2>&1; git rev-parse origin/main >/dev/null 2>&1;"
                       " git rev-parse master >/dev/null 2>&1; true)"
                       " && git rev-parse main >/dev/null && git merge-base HEAD main >/dev/null"
                       " && git diff --name-status -z $B -- >/dev/null"
                       " && git ls-files --others --exclude-standard -z >/dev/null"
                       " && git diff --name-only -z $B HEAD -- >/dev/null"
                       " && git diff --cached --name-only -z HEAD -- >/dev/null"
                       " && git diff --name-only -z -- >/dev/null && git diff --numstat -z $B -- >/dev/null"
                       " && cat dir*/new.txt >/dev/null"
                       " && git rev-parse HEAD >/dev/null && git rev-parse --abbrev-ref HEAD >/dev/null"
                       " && git remote >/dev/null";
  for (auto _ : state) sh(script);
}
BENCHMARK(BM_ShellSameCommands)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_WorktreeFork(benchmark::State& state) {
  kelvo_ext_git::GitWorktreeForkProvider provider;
  for (auto _ : state) {
    kelvo_api::forks::ForkRequest request;
    request.source_workspace = repo().clean;
    request.name = "bench";
    auto fork = runtime().block_on(provider.create_fork(request));
    state.PauseTiming();
    sh("git -C " + repo().clean.string() + " worktree remove --force " + fork.workspace + " && git -C " +
       repo().clean.string() + " branch -q -D kelvo/fork/bench");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorktreeFork)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BareWorktreeAdd(benchmark::State& state) {
  std::string path = (repo().base / "bare-wt").string();
  for (auto _ : state) {
    sh("git -C " + repo().clean.string() + " worktree add -q -b bare " + path + " HEAD");
    state.PauseTiming();
    sh("git -C " + repo().clean.string() + " worktree remove --force " + path + " && git -C " +
       repo().clean.string() + " branch -q -D bare");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareWorktreeAdd)->Unit(benchmark::kMillisecond)->MinTime(3);

// A user's small work tree as the shell-turn benches make it: a commit of
// README.md, a change to it and an untracked file, every time settled.
struct SmallTree {
  SmallTree() {
    base = bench_folder("/tmp/kelvo-git-small-XXXXXX");
    root = base / "project";
    fs::create_directories(root);
    sh("cd " + root.string() +
       " && printf 'a readme\\n' >README.md && git init -q -b main && git add -A"
       " && git -c user.name=B -c user.email=b@e commit -q -m initial"
       " && echo 'a change' >>README.md && echo new >untracked.txt"
       " && find . -path ./.git -prune -o -exec touch -h -d '-2 minutes' {} +"
       " && git update-index -q --refresh && find .git -exec touch -h -d '-1 minute' {} +");
    // Change times cannot be set back: they settle by waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~SmallTree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base, root;
};

SmallTree& small_tree() {
  static SmallTree t;
  return t;
}

// What a shell call asks before and after its command: the provider's
// claim, the changes with their base, and the changes against that base.
void BM_ShellCallChangeCheckSmallTree(benchmark::State& state) {
  kelvo_ext_git::git::GitRunOptions options;
  options.state_file = small_tree().base / "data" / "git-state.json";
  kelvo_ext_git::GitProvider provider(options);
  const fs::path root = small_tree().root;
  for (auto _ : state) {
    auto claim = runtime().block_on(provider.detect(root));
    auto before = runtime().block_on(provider.changes_with_base(root));
    auto after = runtime().block_on(provider.list_changes_against_base(root, *before.base));
    if (!claim || before.changes.size() != 2 || after.size() != 2) std::abort();
    benchmark::DoNotOptimize(after);
  }
}
BENCHMARK(BM_ShellCallChangeCheckSmallTree)->Unit(benchmark::kMicrosecond)->MinTime(2);

// Its three questions one by one (0 the claim, 1 the baseline, 2 the check after).
void BM_ShellCallChangeCheckSmallTreeStep(benchmark::State& state) {
  kelvo_ext_git::git::GitRunOptions options;
  options.state_file = small_tree().base / "data" / "git-state.json";
  kelvo_ext_git::GitProvider provider(options);
  const fs::path root = small_tree().root;
  auto before = runtime().block_on(provider.changes_with_base(root));
  for (auto _ : state) {
    if (state.range(0) == 0) benchmark::DoNotOptimize(runtime().block_on(provider.detect(root)));
    if (state.range(0) == 1) benchmark::DoNotOptimize(runtime().block_on(provider.changes_with_base(root)));
    if (state.range(0) == 2) {
      benchmark::DoNotOptimize(runtime().block_on(provider.list_changes_against_base(root, *before.base)));
    }
  }
}
BENCHMARK(BM_ShellCallChangeCheckSmallTreeStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
