// A turn's shell call as `kelvo app-server` runs it under `env -i` against the
// loopback fake model server: in a git work tree the files the command made
// are reported as observed changes; outside one the call runs with no report
// (and no git asked), and either way the turn comes back to the model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

class ToolRoundProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(fake_.base_url()) << "api_key = \"sk-test\"\n";
    fs::permissions(root_ / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The observed-change notifications of one turn whose model runs `command`
  // through the shell tool, then answers.
  std::vector<Json> observed_in_turn(const std::string& command) { return observed_in_turn(std::vector{command}); }
  // One shell call for each of `commands`, in one turn; `bin` goes first on
  // the server's PATH.
  // With `grown_mib`, how far the server's peak memory grew over the turn.
  std::vector<Json> observed_in_turn(const std::vector<std::string>& commands, const fs::path& bin = {},
                                     const std::string& prompt = "run it", std::size_t* grown_mib = nullptr) {
    kelvo_cli_test::AppServerChild server(root_, {"app-server"}, bin);
    const std::size_t asked_before = fake_.requests().size();
    const std::string work = (root_ / "work").string();
    auto ws = server.call(1, "workspace/create",
                          R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
    EXPECT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    auto started = server.call(
        2, "thread/start", R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})");
    EXPECT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    const std::string thread = started.at("result").at("thread").at("id").get_string();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      fake_.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_" + std::to_string(i + 1), "shell",
                                                                        Json{{"command", commands[i]}}));
    }
    fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
    const std::size_t peak_before = peak_mib(server.pid());
    auto turn = server.call(3, "turn/start", R"({"threadId":")" + thread + R"(","prompt":")" + prompt + R"("})");
    EXPECT_TRUE(turn.find("result")) << kelvo_base::to_json_string(turn);
    std::vector<Json> observed;
    for (const Json& value : server.until("turn/completed")) {
      const auto* method = value.find("method");
      if (method && *method == Json("workspace/changeObserved")) observed.push_back(value.at("params"));
    }
    if (grown_mib != nullptr) *grown_mib = peak_mib(server.pid()) - peak_before;
    EXPECT_EQ(fake_.requests().size() - asked_before, commands.size() + 1);
    return observed;
  }

  static std::size_t peak_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
    }
    return 0;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_fake_model_server::FakeModelServer fake_;
};

std::vector<std::string> observed_paths(const std::vector<Json>& observed) {
  std::vector<std::string> out;
  for (const Json& note : observed) {
    const Json* change = note.find("change");
    const Json* files = change != nullptr ? change->find("files") : nullptr;
    if (files == nullptr || files->if_array() == nullptr) continue;
    for (const Json& file : *files->if_array()) out.push_back(file.at("path").get_string());
  }
  return out;
}

bool run_git(const fs::path& root, std::vector<std::string> args) {
  kelvo_base::BlockingRunOptions options;
  options.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                  "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "git", "-c", "user.name=Test",
                  "-c", "user.email=test@example.com", "-C", (root / "work").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  return kelvo_base::run_blocking(options).ok();
}

// <root>/work as a git work tree with `kept.txt` (holding `text`) committed
// on main, and <root>/bin/git, which logs each call's arguments to
// <root>/gits before running git. With a `branch`, the work tree is left on
// that branch, one commit (of `topic.txt`) ahead of main.
void commit_kept_file_and_log_git(const fs::path& root, const std::string& text, const std::string& branch = {}) {
  ASSERT_TRUE(run_git(root, {"init", "-q", "-b", "main"}));
  std::ofstream(root / "work" / "kept.txt") << text;
  ASSERT_TRUE(run_git(root, {"add", "-A"}));
  ASSERT_TRUE(run_git(root, {"commit", "-q", "-m", "initial"}));
  if (!branch.empty()) {
    ASSERT_TRUE(run_git(root, {"checkout", "-q", "-b", branch}));
    std::ofstream(root / "work" / "topic.txt") << "t\n";
    ASSERT_TRUE(run_git(root, {"add", "-A"}));
    ASSERT_TRUE(run_git(root, {"commit", "-q", "-m", "topic"}));
  }
  // Files git wrote a moment ago are not trusted to show the next change.
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& entry : fs::recursive_directory_iterator(root / "work" / ".git")) {
    if (!entry.is_symlink()) fs::last_write_time(entry.path(), past);
  }
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  // The note leaves out the settings that turn the repository's file-system
  // monitor off and then, the folder being untrusted, its hooks and the
  // transports that run commands; a run without them is noted as "monitor
  // on" or "hooks on".
  const std::string to = " >> '" + (root / "gits").string() + "'\n";
  const std::string untrusted = "-c core.hookspath=/dev/null -c protocol.ext.allow=never -c protocol.file.allow=user";
  std::ofstream(bin / "git") << "#!/bin/sh\nif [ \"$1 $2\" != \"-c core.fsmonitor=false\" ]; then\n"
                             << "  echo \"monitor on: $*\"" << to << "elif [ \"$3 $4 $5 $6 $7 $8\" != \"" << untrusted
                             << "\" ]; then\n  shift 2\n"
                             << "  echo \"hooks on: $*\"" << to << "  set -- -c core.fsmonitor=false \"$@\"\nelse\n"
                             << "  shift 8\n  echo \"$*\"" << to << "  set -- -c core.fsmonitor=false " << untrusted
                             << " \"$@\"\nfi\n"
                             << "exec /usr/bin/git \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
}

// The arguments of each git run <root>/bin/git logged, a line each.
std::vector<std::string> logged_git_runs(const fs::path& root) {
  std::ifstream log(root / "gits");
  std::vector<std::string> runs;
  for (std::string line; std::getline(log, line);) runs.push_back(line);
  return runs;
}

// The second shell call of a turn finds the work tree's top and base
// remembered from the first, so its check asks git for one status and one
// diff on each side; a commit the command makes is still seen, its file
// counted against the base the check began with.
TEST_F(ToolRoundProgram, ASecondShellCallAsksGitOnlyForTheChangesAndSeesACommit) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\ntwo\n"));
  const fs::path bin = root_ / "bin";
  const std::string commit = "git -c user.name=T -c user.email=t@example.com commit -q -am more";
  const auto observed = observed_in_turn(
      {"echo three >> kept.txt", "echo > /dev/null", "echo four >> kept.txt && " + commit}, bin);
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].at("change").at("toolCallId"), Json("call_1"));
  EXPECT_EQ(observed[0].at("change").at("files")[0].at("additions"), Json(1));
  EXPECT_EQ(observed[1].at("change").at("toolCallId"), Json("call_3"));
  const Json& files = observed[1].at("change").at("files");
  ASSERT_EQ(files.get_array().size(), 1u) << kelvo_base::to_json_string(files);
  EXPECT_EQ(files[0].at("path"), Json("kept.txt"));
  EXPECT_EQ(files[0].at("additions"), Json(2));

  const auto runs = logged_git_runs(root_);
  // The second call, which changed nothing, sits between the first call's
  // check and the third's: the runs of its two listings.
  std::size_t statuses = 0;
  for (const auto& run : runs) statuses += run.find("status --porcelain=v2") != std::string::npos ? 1 : 0;
  EXPECT_EQ(statuses, 6u);
  // The top, the head, the missing upstream and origin HEAD, and main's
  // merge base (main holds the head) are read from the repository's files:
  // git is asked only for the changes (and runs the command's commit).
  for (const auto& run : runs) {
    if (run.find(" commit -q") != std::string::npos) continue;
    EXPECT_TRUE(run.starts_with("--no-optional-locks") || run.starts_with("diff ")) << run;
  }
}

// In a clone whose branch tracks its remote's, the upstream and its merge
// base are read from the repository's files as well.
TEST_F(ToolRoundProgram, InACloneTheUpstreamIsReadWithoutGit) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"config", "remote.origin.url", "https://example.com/r.git"},
           {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
           {"config", "branch.main.remote", "origin"},
           {"config", "branch.main.merge", "refs/heads/main"},
           {"update-ref", "refs/remotes/origin/main", "HEAD"},
           {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"}}) {
    ASSERT_TRUE(run_git(root_, args));
  }
  const auto observed = observed_in_turn({"echo two >> kept.txt"}, root_ / "bin");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].at("change").at("files")[0].at("additions"), Json(1));
  for (const auto& run : logged_git_runs(root_)) {
    EXPECT_TRUE(run.starts_with("--no-optional-locks") || run.starts_with("diff ")) << run;
  }
}

// On a branch ahead of main, the paths committed since the base are listed
// once for the calls that leave the head where it was, and again once a call
// commits; the commit's file is still seen against the base.
TEST_F(ToolRoundProgram, OnABranchTheCommittedPathsAreListedOncePerHead) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n", "topic"));
  const std::string commit = "git -c user.name=T -c user.email=t@example.com commit -q -am more";
  const auto observed = observed_in_turn(
      {"echo two >> kept.txt", "echo > /dev/null", "echo three >> kept.txt && " + commit}, root_ / "bin");
  ASSERT_EQ(observed.size(), 2u);
  const Json& files = observed[1].at("change").at("files");
  ASSERT_EQ(files.get_array().size(), 1u) << kelvo_base::to_json_string(files);
  EXPECT_EQ(files[0].at("path"), Json("kept.txt"));
  EXPECT_EQ(files[0].at("additions"), Json(2));

  const auto runs = logged_git_runs(root_);
  const auto committed_diffs = std::count_if(runs.begin(), runs.end(), [](const std::string& run) {
    return run.starts_with("diff --name-only");
  });
  EXPECT_EQ(committed_diffs, 2) << "before the first call, and after the commit";
}

// A second server in the same data folder takes the work tree's top and base
// from the first one's record: its shell call asks git only for the changes.
TEST_F(ToolRoundProgram, ANewServerTakesTheTopAndTheBaseFromTheDataFolder) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  const fs::path bin = root_ / "bin";
  EXPECT_EQ(observed_in_turn({"echo two >> kept.txt"}, bin).size(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "config" / "git-state.json"));
  fs::remove(root_ / "gits");

  const auto observed = observed_in_turn({"echo three >> kept.txt"}, bin);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].at("change").at("files")[0].at("additions"), Json(2));
  const auto runs = logged_git_runs(root_);
  for (const auto& run : runs) {
    EXPECT_FALSE(run.starts_with("rev-parse") || run.starts_with("merge-base") || run.starts_with("symbolic-ref"))
        << run;
  }
  const auto statuses = std::count_if(runs.begin(), runs.end(), [](const std::string& run) {
    return run.find("status --porcelain=v2") != std::string::npos;
  });
  EXPECT_EQ(statuses, 2);
}

// On a branch, a second server in the same data folder also takes the paths
// committed since the base from the first one's record, and still sees a
// commit its own call makes.
TEST_F(ToolRoundProgram, OnABranchANewServerTakesTheCommittedPathsFromTheDataFolder) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n", "topic"));
  const fs::path bin = root_ / "bin";
  EXPECT_EQ(observed_in_turn({"echo two >> kept.txt"}, bin).size(), 1u);
  fs::remove(root_ / "gits");

  const std::string commit = "git -c user.name=T -c user.email=t@example.com commit -q -am more";
  const auto observed = observed_in_turn({"echo three >> kept.txt", "echo four >> kept.txt && " + commit}, bin);
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].at("change").at("files")[0].at("additions"), Json(2));
  const Json& files = observed[1].at("change").at("files");
  ASSERT_EQ(files.get_array().size(), 1u) << kelvo_base::to_json_string(files);
  EXPECT_EQ(files[0].at("path"), Json("kept.txt"));
  EXPECT_EQ(files[0].at("additions"), Json(3));
  const auto runs = logged_git_runs(root_);
  const auto committed_diffs = std::count_if(runs.begin(), runs.end(), [](const std::string& run) {
    return run.starts_with("diff --name-only");
  });
  EXPECT_EQ(committed_diffs, 1) << "only after the commit";
}

// A work tree left as it was since git last listed it is not listed again:
// the check after a command that changed nothing, and a new server's first
// check, take git's answers from then; a command's edit is still seen. The
// entry-point planner's status, for a prompt naming a file, likewise: a new
// server plans the same hint with no git.
// File change times cannot be set back, so the work tree waits until its
// files are old enough to be trusted.
TEST_F(ToolRoundProgram, AnUnchangedWorkTreeIsListedOnceAcrossCallsAndServers) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  std::ofstream(root_ / "work" / "notes.txt") << "untracked\n";
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  fs::last_write_time(root_ / "work" / "kept.txt", past);
  fs::last_write_time(root_ / "work" / "notes.txt", past);
  ASSERT_TRUE(run_git(root_, {"update-index", "-q", "--refresh"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const fs::path bin = root_ / "bin";
  const auto statuses = [&](std::string_view kind) {
    const auto runs = logged_git_runs(root_);
    return std::count_if(runs.begin(), runs.end(),
                         [&](const std::string& run) { return run.find(kind) != std::string::npos; });
  };
  // The hint in the first request from `at` on.
  const auto hint = [&](std::size_t at_request) {
    const std::string body = fake_.requests().at(at_request).body;
    const std::size_t at = body.find("Likely entry points:");
    return at == std::string::npos ? std::string() : body.substr(at, body.find('"', at) - at);
  };
  const std::string prompt = "read kept.txt and notes.txt";
  const std::size_t first_turn = fake_.requests().size();
  EXPECT_TRUE(observed_in_turn({"cat kept.txt", "cat notes.txt"}, bin, prompt).empty());
  EXPECT_EQ(statuses("status --porcelain=v2"), 1) << "the first check's listing only";
  EXPECT_EQ(statuses("status --short"), 1);
  const std::string planned = hint(first_turn);
  EXPECT_NE(planned.find("kept.txt"), std::string::npos) << planned;
  fs::remove(root_ / "gits");

  const std::size_t second_turn = fake_.requests().size();
  const auto observed = observed_in_turn({"cat kept.txt", "echo two >> kept.txt"}, bin, prompt);
  EXPECT_EQ(hint(second_turn), planned);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].at("change").at("toolCallId"), Json("call_2"));
  const Json& files = observed[0].at("change").at("files");
  ASSERT_EQ(files.get_array().size(), 1u) << kelvo_base::to_json_string(files);
  EXPECT_EQ(files[0].at("path"), Json("kept.txt"));
  EXPECT_EQ(files[0].at("additions"), Json(1));
  EXPECT_EQ(statuses("status --porcelain=v2"), 1) << "only after the edit";
  EXPECT_EQ(statuses("status --short"), 0) << "the planner's answer is taken from the first server's";
}

// An untracked file that a command rewrites to the same size is observed
// with the lines it holds now: the first call's checks answered from what
// the server remembered of the unchanged tree, the last one from the file.
TEST_F(ToolRoundProgram, AnUntrackedFileRewrittenToTheSameSizeIsObservedWithItsNewLines) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  std::ofstream(root_ / "work" / "notes.txt") << "ab\ncd\n";
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  fs::last_write_time(root_ / "work" / "kept.txt", past);
  fs::last_write_time(root_ / "work" / "notes.txt", past);
  ASSERT_TRUE(run_git(root_, {"update-index", "-q", "--refresh"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto observed = observed_in_turn({"cat notes.txt", "cat notes.txt", "printf 'abcde\\n' > notes.txt"});
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].at("change").at("toolCallId"), Json("call_3"));
  const Json& files = observed[0].at("change").at("files");
  ASSERT_EQ(files.get_array().size(), 1u) << kelvo_base::to_json_string(files);
  EXPECT_EQ(files[0].at("path"), Json("notes.txt"));
  EXPECT_EQ(files[0].at("status"), Json("untracked"));
  EXPECT_EQ(files[0].at("additions"), Json(1));
}

// Among thousands of untracked files, a new server takes their counts from
// the data folder, where the first kept them, and lists them with git
// ls-files beside a status that lists none; it still sees each file its
// command changed with its own lines: one rewritten at its size, one grown
// among the many, one made, one staged, and not one made where git ignores.
TEST_F(ToolRoundProgram, AmongThousandsOfUntrackedFilesANewServerSeesWhatItsCommandChanged) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  std::ofstream(root_ / "work" / ".git" / "info" / "exclude") << "ignored/\n";
  fs::create_directories(root_ / "work" / "many");
  for (int i = 0; i < 1200; ++i) std::ofstream(root_ / "work" / "many" / ("f" + std::to_string(i) + ".txt")) << "x\n";
  std::ofstream(root_ / "work" / "notes.txt") << "ab\ncd\n";
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "work")) {
    if (entry.path().native().find("/.git") == std::string::npos) fs::last_write_time(entry.path(), past);
  }
  ASSERT_TRUE(run_git(root_, {"update-index", "-q", "--refresh"}));
  // Settled: counts are kept only for files whose times are older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(observed_in_turn({"cat notes.txt"}, root_ / "bin").empty());
  ASSERT_TRUE(fs::exists(root_ / "config" / "git-untracked"));
  EXPECT_FALSE(fs::is_empty(root_ / "config" / "git-untracked"));
  // With the counts kept, the next server lists the untracked files apart,
  // and keeps that listing for the one after it (the same git on its path).
  EXPECT_TRUE(observed_in_turn({"cat notes.txt"}, root_ / "bin").empty());

  fs::remove(root_ / "gits");
  const std::string command =
      "printf 'abcde\\n' > notes.txt && echo y >> many/f500.txt && echo z > many/new.txt && git add many/f7.txt && "
      "mkdir ignored && echo i > ignored/i.txt && mv many/f9.txt many/g9.txt";
  const auto observed = observed_in_turn({command}, root_ / "bin");
  ASSERT_EQ(observed_paths(observed),
            (std::vector<std::string>{"many/f500.txt", "many/f7.txt", "many/g9.txt", "many/new.txt", "notes.txt"}))
      << (observed.empty() ? std::string("no notification") : kelvo_base::to_json_string(observed[0]));
  const Json& files = observed[0].at("change").at("files");
  for (const auto& [at, status, lines] : {std::tuple{0, "untracked", 2}, std::tuple{1, "added", 1},
                                          std::tuple{2, "untracked", 1}, std::tuple{3, "untracked", 1},
                                          std::tuple{4, "untracked", 1}}) {
    EXPECT_EQ(files[at].at("status"), Json(status)) << at;
    EXPECT_EQ(files[at].at("additions"), Json(lines)) << at;
  }
  const auto runs = logged_git_runs(root_);
  // git walked the untracked files after the command alone: before it the
  // listing the last server kept stood, as nothing had changed since.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "ls-files --others --exclude-standard -z"), 1)
      << kelvo_base::join(runs, " | ");
}

TEST_F(ToolRoundProgram, AShellCallInAGitWorkTreeReportsTheFilesItMade) {
  const auto git = [&](std::vector<std::string> args) {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                    "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "git", "-c", "user.name=Test",
                    "-c", "user.email=test@example.com", "-C", (root_ / "work").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    return kelvo_base::run_blocking(options).ok();
  };
  ASSERT_TRUE(git({"init", "-q"}));
  std::ofstream(root_ / "work" / "kept.txt") << "one\ntwo\n";
  std::ofstream(root_ / "work" / "moved.txt") << "a\nb\nc\nd\n";
  ASSERT_TRUE(git({"add", "-A"}));
  ASSERT_TRUE(git({"commit", "-q", "-m", "initial"}));
  std::ofstream(root_ / "work" / "before.txt") << "already changed\n";
  // A new file, an edit of a tracked one and a staged rename: each with its
  // own line counts.
  const auto observed =
      observed_in_turn("echo hi > made.txt && echo three >> kept.txt && git mv moved.txt renamed.txt");
  ASSERT_EQ(observed_paths(observed), (std::vector<std::string>{"kept.txt", "made.txt", "renamed.txt"}))
      << (observed.empty() ? std::string("no notification") : kelvo_base::to_json_string(observed[0]));
  const Json& files = observed[0].at("change").at("files");
  EXPECT_EQ(files[0].at("additions"), Json(1));
  EXPECT_EQ(files[0].at("deletions"), Json(0));
  EXPECT_EQ(files[1].at("additions"), Json(1));
  EXPECT_EQ(files[2].at("oldPath").get_string(), "moved.txt") << kelvo_base::to_json_string(files[2]);
  EXPECT_TRUE(fs::exists(root_ / "work" / "made.txt"));
}

// A tree too large to walk (here, mostly ignored build output) is watched
// from the turn's start and its untracked files listed beside the status:
// each call still reports exactly what it changed, and a call that read
// only reports nothing.
TEST_F(ToolRoundProgram, InATreeTooLargeToWalkEachCallReportsWhatItChanged) {
  const auto git = [&](std::vector<std::string> args) {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                    "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "git", "-c", "user.name=Test",
                    "-c", "user.email=test@example.com", "-C", (root_ / "work").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    return kelvo_base::run_blocking(options).ok();
  };
  const fs::path work = root_ / "work";
  ASSERT_TRUE(git({"init", "-q"}));
  std::ofstream(work / ".gitignore") << "build/\n";
  std::ofstream(work / "kept.txt") << "one\n";
  ASSERT_TRUE(git({"add", "-A"}));
  ASSERT_TRUE(git({"commit", "-q", "-m", "initial"}));
  for (int i = 0; i < 8300; ++i) {
    const fs::path folder = work / "build" / ("o" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / (std::to_string(i) + ".o")).close();
  }
  std::ofstream(work / "notes.txt") << "already there\n";
  const auto observed = observed_in_turn(
      std::vector<std::string>{"cat kept.txt", "echo two >> kept.txt", "mkdir -p fresh/a && echo n > fresh/a/new.txt",
                               "echo o > build/new.o"});
  std::vector<std::string> seen;
  for (const Json& change : observed) {
    std::string line = change.at("change").at("toolCallId").get_string() + ":";
    for (const Json& file : change.at("change").at("files").get_array()) {
      line += " " + file.at("path").get_string() + "=" + file.at("status").get_string();
    }
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"call_2: kept.txt=modified", "call_3: fresh/a/new.txt=untracked"}))
      << kelvo_base::join(seen, " | ");
}

// A large file left untracked in the work tree (a data set, an image, a
// sparse file) is counted by each change check a block at a time: the
// server's memory does not grow with it, and the call's change is seen.
TEST_F(ToolRoundProgram, ALargeUntrackedFileIsCountedInLittleMemory) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  std::ofstream(root_ / "work" / "large.bin").close();
  fs::resize_file(root_ / "work" / "large.bin", std::uintmax_t{512} << 20);
  std::size_t grown = 0;
  const auto observed = observed_in_turn({"echo two >> kept.txt"}, {}, "run it", &grown);
  EXPECT_EQ(observed_paths(observed), std::vector<std::string>{"kept.txt"});
  EXPECT_LT(grown, 128u) << "MiB more at the peak over the turn";
}

// A work tree unpacked from elsewhere may name a program in its own
// .git/config that git starts for a status or a diff: its file-system
// monitor. Neither the planner's status for a prompt naming a file nor a
// shell call's change check runs it, and the change is still seen.
TEST_F(ToolRoundProgram, AWorkTreesOwnFileSystemMonitorIsNeverStarted) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  const fs::path started = root_ / "monitor-started";
  std::ofstream(root_ / "monitor") << "#!/bin/sh\necho \"$*\" >> '" << started.string() << "'\n";
  fs::permissions(root_ / "monitor", fs::perms::owner_all);
  ASSERT_TRUE(run_git(root_, {"config", "core.fsmonitor", (root_ / "monitor").string()}));
  const auto observed = observed_in_turn({"echo two >> kept.txt"}, root_ / "bin", "what does kept.txt hold");
  EXPECT_EQ(observed_paths(observed), std::vector<std::string>{"kept.txt"});
  std::ifstream ran(started);
  EXPECT_FALSE(ran.is_open()) << "started as: " << std::string(std::istreambuf_iterator<char>(ran), {});
  const auto runs = logged_git_runs(root_);
  for (const auto& run : runs) EXPECT_FALSE(run.starts_with("monitor on")) << run;
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                          [](const std::string& run) { return run.ends_with("status --short"); }))
      << "the planner asked";
}

// The same work tree's configuration may name a filter (clean and smudge
// commands, which a status or a diff runs for a file whose times moved) and
// a diff driver's textconv. Until the user trusts the folder, Kelvo's own
// gits run none of them, and a filter the user set up (here overridden by
// the repository's own configuration) still runs; once trusted, the
// repository's runs as git would run it.
TEST_F(ToolRoundProgram, AWorkTreesOwnFiltersRunOnlyOnceTheFolderIsTrusted) {
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "one\n"));
  std::ofstream(root_ / "work" / ".gitattributes") << "kept.txt filter=repo diff=repo\nuser.txt filter=user\n";
  std::ofstream(root_ / "work" / "user.txt") << "u\n";
  ASSERT_TRUE(run_git(root_, {"add", "-A"}));
  ASSERT_TRUE(run_git(root_, {"commit", "-q", "-m", "attributes"}));
  const fs::path ran = root_ / "programs-ran";
  for (const char* who : {"repo", "user"}) {
    std::ofstream(root_ / who) << "#!/bin/sh\necho \"" << who << " $*\" >> '" << ran.string() << "'\ncat\n";
    fs::permissions(root_ / who, fs::perms::owner_all);
  }
  const std::string repo = (root_ / "repo").string();
  ASSERT_TRUE(run_git(root_, {"config", "filter.repo.clean", repo + " clean"}));
  ASSERT_TRUE(run_git(root_, {"config", "filter.repo.smudge", repo + " smudge"}));
  ASSERT_TRUE(run_git(root_, {"config", "filter.repo.required", "true"}));
  ASSERT_TRUE(run_git(root_, {"config", "diff.repo.textconv", repo + " textconv"}));
  ASSERT_TRUE(run_git(root_, {"config", "filter.user.clean", repo + " clean-over-user"}));
  std::ofstream(root_ / "home" / ".gitconfig")
      << "[filter \"user\"]\n\tclean = " << (root_ / "user").string() << " clean\n";
  const auto programs_ran = [&] {
    std::vector<std::string> lines;
    std::ifstream log(ran);
    for (std::string line; std::getline(log, line);) lines.push_back(line.substr(0, line.find(' ')));
    fs::remove(ran);
    return lines;
  };

  auto observed = observed_in_turn({"echo two >> kept.txt; echo v >> user.txt"}, root_ / "bin", "what is in kept.txt");
  EXPECT_EQ(observed_paths(observed), (std::vector<std::string>{"kept.txt", "user.txt"}));
  auto lines = programs_ran();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "repo"), 0) << "the repository's filter ran";
  EXPECT_GT(std::count(lines.begin(), lines.end(), "user"), 0) << "the user's own filter did not run";
  const auto runs = logged_git_runs(root_);
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const std::string& run) {
    return run.starts_with("-c filter.repo.clean= ") && run.ends_with("status --short");
  })) << "the planner's status";

  std::ofstream(root_ / "config" / "trusted_workspaces.json")
      << kelvo_base::to_json_string(Json{{"workspaces", kelvo_base::JsonArray{Json((root_ / "work").string())}}})
      << "\n";
  observed = observed_in_turn({"echo three >> kept.txt"}, root_ / "bin", "what is in kept.txt");
  EXPECT_EQ(observed_paths(observed), std::vector<std::string>{"kept.txt"});
  lines = programs_ran();
  EXPECT_GT(std::count(lines.begin(), lines.end(), "repo"), 0) << "a trusted folder's filter did not run";
}

// A submodule's own configuration (in the superproject's .git/modules, or in
// its own .git folder inside the work tree) may name a filter, a textconv, a
// file-system monitor and a hooks folder too: the superproject's status and
// diff run git in the changed submodule, which reads them. Until the user
// trusts the folder, none of them runs; once trusted, they run as git would
// run them.
TEST_F(ToolRoundProgram, ASubmodulesOwnProgramsRunOnlyOnceTheFolderIsTrusted) {
  const fs::path base = root_;
  for (const bool in_tree : {false, true}) {
    SCOPED_TRACE(in_tree ? "its .git folder in the work tree" : "its folder in .git/modules");
    const fs::path top = base / (in_tree ? "in-tree" : "absorbed");
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(top / dir);
    std::ofstream(top / "config" / "config.toml") << fake_provider_toml(fake_.base_url()) << "api_key = \"sk-test\"\n";
    fs::permissions(top / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(top, "one\n"));
    fs::create_directories(top / "lib");
    ASSERT_TRUE(run_git(top, {"-C", "../lib", "init", "-q", "-b", "main"}));
    std::ofstream(top / "lib" / "s.txt") << "s\n";
    std::ofstream(top / "lib" / ".gitattributes") << "s.txt filter=sub diff=sub\n";
    ASSERT_TRUE(run_git(top, {"-C", "../lib", "add", "-A"}));
    ASSERT_TRUE(run_git(top, {"-C", "../lib", "commit", "-q", "-m", "lib"}));
    // A clone made in place before it is added keeps its own .git folder.
    if (in_tree) {
      ASSERT_TRUE(run_git(top, {"clone", "-q", "../lib", "sub"}));
    }
    ASSERT_TRUE(run_git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "../lib", "sub"}));
    ASSERT_TRUE(run_git(top, {"commit", "-q", "-m", "submodule"}));
    ASSERT_EQ(fs::is_directory(top / "work" / "sub" / ".git"), in_tree);
    const fs::path ran = top / "programs-ran";
    std::ofstream(top / "sub-program") << "#!/bin/sh\necho \"sub $*\" >> '" << ran.string() << "'\ncat\n";
    fs::permissions(top / "sub-program", fs::perms::owner_all);
    fs::create_directories(top / "hooks");
    std::ofstream(top / "hooks" / "post-index-change") << "#!/bin/sh\necho hook >> '" << ran.string() << "'\n";
    fs::permissions(top / "hooks" / "post-index-change", fs::perms::owner_all);
    const std::string program = (top / "sub-program").string();
    for (const char* key : {"filter.sub.clean", "filter.sub.smudge", "diff.sub.textconv", "core.fsmonitor"}) {
      ASSERT_TRUE(run_git(top, {"-C", "sub", "config", key, program + " " + key}));
    }
    ASSERT_TRUE(run_git(top, {"-C", "sub", "config", "core.hooksPath", (top / "hooks").string()}));
    const auto programs_ran = [&] {
      std::vector<std::string> lines;
      std::ifstream log(ran);
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      fs::remove(ran);
      return lines;
    };
    root_ = top;

    // A file whose times moved and whose size did not is read through its
    // clean filter to tell whether it changed.
    auto observed = observed_in_turn({"touch -d 2030-01-01 sub/s.txt; echo two >> kept.txt"}, top / "bin",
                                     "what is in kept.txt");
    EXPECT_EQ(observed_paths(observed), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(programs_ran(), std::vector<std::string>{}) << "the submodule's programs ran";
    const auto runs = logged_git_runs(top);
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const std::string& run) {
      return run.find("-c filter.sub.clean= ") != std::string::npos &&
             run.find("-c core.hookspath=/dev/null ") != std::string::npos && run.ends_with("status --short");
    })) << "the planner's status";

    std::ofstream(top / "config" / "trusted_workspaces.json")
        << kelvo_base::to_json_string(Json{{"workspaces", kelvo_base::JsonArray{Json((top / "work").string())}}})
        << "\n";
    observed_in_turn({"touch -d 2031-01-01 sub/s.txt"}, top / "bin", "what is in kept.txt");
    EXPECT_FALSE(programs_ran().empty()) << "a trusted folder's submodule filter did not run";
  }
}

// The entry-point hint of a turn whose prompt names a file is planned with
// git's list of changed files, started as the turn began; a prompt hook
// that changes a file before the context is planned is still seen: the file
// it changed is ranked up as a recent change.
TEST_F(ToolRoundProgram, APromptHooksChangeIsInItsTurnsEntryPoints) {
  std::ofstream(root_ / "work" / "a_notes.txt") << "x\n";
  std::ofstream(root_ / "work" / "b_notes.txt") << "x\n";
  ASSERT_NO_FATAL_FAILURE(commit_kept_file_and_log_git(root_, "k\n"));
  fs::create_directories(root_ / "work" / ".kelvo");
  // Slow enough that a status started with the turn has its answer first.
  std::ofstream(root_ / "work" / ".kelvo" / "hooks.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"sleep 0.3; echo y >> b_notes.txt"}]}]}})";
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
  auto options = kelvo_program_options({"exec", "--trust-workspace", "read a_notes.txt"}, root_ / "work",
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                        {"KELVO_DATA_DIR", (root_ / "config").string()}});
  for (auto& [name, value] : options.env) {
    if (name == "PATH") value = (root_ / "bin").string() + ":" + value;
  }
  kelvo_base::Runtime runtime;
  auto output = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // a_notes.txt matches two of the prompt's words, b_notes.txt one and the
  // hook's change.
  const std::string& body = requests[0].body;
  const std::size_t hint = body.find("Likely entry points:");
  ASSERT_NE(hint, std::string::npos) << body.substr(0, 2000);
  const std::size_t b = body.find("b_notes.txt", hint);
  const std::size_t a = body.find("a_notes.txt", hint);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, a) << body.substr(hint, 300);
  std::size_t planner_statuses = 0;
  for (const auto& run : logged_git_runs(root_)) planner_statuses += run.ends_with("status --short") ? 1 : 0;
  EXPECT_EQ(planner_statuses, 2u) << "one as the turn began, one after the hook";
}

TEST_F(ToolRoundProgram, AShellCallOutsideGitRunsWithNothingObserved) {
  EXPECT_TRUE(observed_in_turn("echo hi > made.txt").empty());
  EXPECT_TRUE(fs::exists(root_ / "work" / "made.txt"));
}

TEST_F(ToolRoundProgram, AShellCommandSeesOnlyItsStandardDescriptors) {
  // The model connection, among others, is open while the command runs. The
  // `true` keeps `ls` a child, so that it lists the shell's descriptors.
  observed_in_turn("ls /proc/$$/fd > fds.txt; true");
  std::ifstream listed(root_ / "work" / "fds.txt");
  std::string text((std::istreambuf_iterator<char>(listed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "0\n1\n2\n");
}

// A turn held in its shell call (the command waits on a pipe only the test
// opens) holds up no other thread: a second thread's whole turn and a plain
// request are answered while it waits, and it ends once let go.
TEST_F(ToolRoundProgram, AHeldShellCallHoldsUpNoOtherThread) {
  const fs::path pipe = root_ / "work" / "held.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  kelvo_cli_test::AppServerChild server(root_);
  const std::string work = (root_ / "work").string();
  const std::string held = server.start_thread_in(work);
  const std::string other = server.start_thread_in(work);
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(other.empty());
  // Answered in the order asked: the held turn's call, the other turn's
  // text, then the held turn's text once its call is let go.
  fake_.enqueue(
      kelvo_fake_model_server::chat_completions_tool_call("call_1", "shell", Json{{"command", "cat held.fifo"}}));
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("other done", "fake-model"));
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("held done", "fake-model"));

  struct Seen {
    bool shell_started = false;
    bool held_completed = false;
    bool other_completed = false;
    bool listed = false;
  } seen;
  const auto read_until = [&](auto done) {
    while (!done()) {
      const std::string line = server.read_line();
      if (line.empty()) {
        ADD_FAILURE() << "the server closed its output";
        return;
      }
      const Json message = kelvo_base::parse_json(line);
      const Json* method = message.find("method");
      const Json* params = message.find("params");
      const Json* thread = params != nullptr ? params->find("threadId") : nullptr;
      const bool of_held = thread != nullptr && *thread == Json(held);
      if (method && *method == Json("item/started") && of_held && line.find("cat held.fifo") != std::string::npos) {
        seen.shell_started = true;
      }
      if (method && *method == Json("turn/completed")) {
        if (of_held) seen.held_completed = true;
        if (thread != nullptr && *thread == Json(other)) seen.other_completed = true;
      }
      if (message.find("id") && *message.find("id") == Json(90)) {
        EXPECT_TRUE(message.find("result")) << line;
        EXPECT_NE(line.find(other), std::string::npos) << line;
        seen.listed = true;
      }
    }
  };

  server.send(80, "turn/start", R"({"threadId":")" + held + R"(","prompt":"wait"})");
  read_until([&] { return seen.shell_started; });
  server.send(81, "turn/start", R"({"threadId":")" + other + R"(","prompt":"go on"})");
  read_until([&] { return seen.other_completed; });
  server.send(90, "thread/list", "{}");
  read_until([&] { return seen.listed; });
  EXPECT_FALSE(seen.held_completed);

  // Opening the pipe waits for the command to read it.
  {
    std::ofstream release(pipe);
    release << "let go\n";
  }
  read_until([&] { return seen.held_completed; });
  ASSERT_EQ(fake_.requests().size(), 3u);
  EXPECT_NE(fake_.requests()[2].body.find("let go"), std::string::npos) << fake_.requests()[2].body;
}

// Shell lines that only read run side by side: another thread's `cat` is
// not held up by a `cat` that waits on a pipe (before, every shell call ran
// alone, so the second turn waited for the first).
TEST_F(ToolRoundProgram, AReadingShellCallRunsBesideAHeldReadingCall) {
  const fs::path work_dir = root_ / "work";
  const fs::path pipe = work_dir / "held.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(work_dir / "README.md") << "a readme\n";
  kelvo_cli_test::AppServerChild server(root_);
  const std::string work = work_dir.string();
  const std::string held = server.start_thread_in(work);
  const std::string other = server.start_thread_in(work);
  ASSERT_FALSE(held.empty());
  ASSERT_FALSE(other.empty());
  fake_.enqueue(
      kelvo_fake_model_server::chat_completions_tool_call("call_1", "shell", Json{{"command", "cat held.fifo"}}));
  fake_.enqueue(
      kelvo_fake_model_server::chat_completions_tool_call("call_2", "shell", Json{{"command", "cat README.md"}}));
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("other done", "fake-model"));
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("held done", "fake-model"));

  bool shell_started = false;
  bool held_completed = false;
  bool other_completed = false;
  const auto read_until = [&](const bool& done) {
    while (!done) {
      const std::string line = server.read_line();
      if (line.empty()) {
        ADD_FAILURE() << "the server closed its output";
        return;
      }
      const Json message = kelvo_base::parse_json(line);
      const Json* method = message.find("method");
      const Json* params = message.find("params");
      const Json* thread = params != nullptr ? params->find("threadId") : nullptr;
      if (method && *method == Json("item/started") && thread && *thread == Json(held) &&
          line.find("cat held.fifo") != std::string::npos) {
        shell_started = true;
      }
      if (method && *method == Json("turn/completed") && thread) {
        if (*thread == Json(held)) held_completed = true;
        if (*thread == Json(other)) other_completed = true;
      }
    }
  };
  server.send(80, "turn/start", R"({"threadId":")" + held + R"(","prompt":"wait"})");
  read_until(shell_started);
  server.send(81, "turn/start", R"({"threadId":")" + other + R"(","prompt":"read"})");
  read_until(other_completed);
  EXPECT_FALSE(held_completed);
  ASSERT_GE(fake_.requests().size(), 3u);
  EXPECT_NE(fake_.requests()[2].body.find("a readme"), std::string::npos) << fake_.requests()[2].body;
  {
    std::ofstream release(pipe);
    release << "let go\n";
  }
  read_until(held_completed);
}

// What one thread was told, in order (its status changes left out: they
// are merged when they come close together), and the kinds its log holds.
struct ThreadTrace {
  std::vector<std::string> told;
  std::vector<std::string> stored;
};

std::string told_name(const Json& message) {
  std::string name = message.at("method").get_string();
  const Json* event = message.at("params").find("event");
  const Json* item = event != nullptr ? event->find("item") : nullptr;
  if (item != nullptr && item->find("type") != nullptr) name += " " + item->at("type").get_string();
  return name;
}

std::vector<std::string> stored_kinds(const fs::path& log) {
  std::vector<std::string> kinds;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const Json record = kelvo_base::parse_json(line);
    kinds.push_back(record.find("kind") != nullptr ? record.at("kind").get_string() : "?");
  }
  return kinds;
}

// Many turns started at once in one server, past the requests it runs at
// once and the turns its first workers serve, each with a shell call: every
// turn/start is answered, and each thread is told and stores the same as a
// thread whose turn runs alone.
TEST_F(ToolRoundProgram, TurnsStartedAtOnceEachRunAsOneAlone) {
  std::ofstream(root_ / "work" / "README.md") << "a readme\n";
  // Each conversation gets the whole script, however many ask at once.
  fake_.set_fallback([](const kelvo_fake_model_server::RecordedRequest& request) {
    if (kelvo_fake_model_server::conversation_round(request) == 0) {
      return kelvo_fake_model_server::chat_completions_tool_call("call_1", "shell",
                                                                 Json{{"command", "cat README.md"}});
    }
    return kelvo_fake_model_server::chat_completions_text("done", "fake-model");
  });
  kelvo_cli_test::AppServerChild server(root_);
  const std::string work = (root_ / "work").string();
  const auto run_together = [&](std::size_t turns, int first_id) {
    std::vector<std::string> threads;
    for (std::size_t i = 0; i < turns; ++i) threads.push_back(server.start_thread_in(work));
    for (std::size_t i = 0; i < turns; ++i) {
      server.send(first_id + static_cast<int>(i), "turn/start",
                  R"({"threadId":")" + threads[i] + R"(","prompt":"read it"})");
    }
    std::map<std::string, ThreadTrace> traces;
    std::size_t answered = 0;
    std::size_t completed = 0;
    while (completed < turns || answered < turns) {
      const std::string line = server.read_line();
      if (line.empty()) {
        ADD_FAILURE() << "the server closed its output";
        break;
      }
      const Json message = kelvo_base::parse_json(line);
      if (const Json* id = message.find("id"); id != nullptr && message.find("method") == nullptr) {
        EXPECT_TRUE(message.find("result")) << line;
        ++answered;
        continue;
      }
      const Json* params = message.find("params");
      const Json* thread = params != nullptr ? params->find("threadId") : nullptr;
      if (thread == nullptr || thread->if_string() == nullptr) continue;
      if (message.at("method") == Json("thread/status/changed")) continue;
      traces[thread->get_string()].told.push_back(told_name(message));
      if (message.at("method") == Json("turn/completed")) ++completed;
    }
    for (auto& [thread, trace] : traces) {
      trace.stored = stored_kinds(root_ / "config" / "threads" / thread / "events.jsonl");
    }
    EXPECT_EQ(traces.size(), turns);
    return traces;
  };

  const std::map<std::string, ThreadTrace> alone = run_together(1, 100);
  ASSERT_EQ(alone.size(), 1u);
  const ThreadTrace& one = alone.begin()->second;
  ASSERT_FALSE(one.told.empty());
  EXPECT_NE(std::find(one.told.begin(), one.told.end(), "item/completed toolExecution"), one.told.end())
      << ::testing::PrintToString(one.told);
  for (const auto& [thread, trace] : run_together(24, 200)) {
    EXPECT_EQ(trace.told, one.told) << thread;
    EXPECT_EQ(trace.stored, one.stored) << thread;
  }
}

// An external tool's limit from the environment far past what the clock
// holds means no limit in practice: the call waits for the client, whose
// answer is the one the model reads, rather than timing out as it is asked.
TEST_F(ToolRoundProgram, AHugeExternalToolLimitWaitsForTheClientsAnswer) {
  kelvo_cli_test::AppServerChild server(root_, {"app-server"}, {},
                                        {"KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS=18446744073709551615"});
  const std::string work = (root_ / "work").string();
  const Json ws = server.call(1, "workspace/create",
                              R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
  ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
  const Json started = server.call(
      2, "thread/start",
      R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() +
          R"(","externalTools":[{"name":"lookup","description":"looks a word up","parameters":{"type":"object","properties":{}}}]})");
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  const std::string thread = started.at("result").at("thread").at("id").get_string();
  fake_.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", "lookup", Json{{"word", "kelp"}}));
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
  server.send(3, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"look it up"})");

  const std::vector<Json> before = server.until("thread/toolExecutionRequested");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().at("method"), Json("thread/toolExecutionRequested"));
  const std::string request_id = before.back().at("params").at("requestId").get_string();
  const Json resolved =
      server.call(4, "tools/resolve", R"({"requestId":")" + request_id + R"(","output":"a seaweed"})");
  EXPECT_EQ(resolved.at("result").at("resolved"), Json(true)) << kelvo_base::to_json_string(resolved);
  EXPECT_EQ(server.wait_turn_completed(), "completed");
  ASSERT_EQ(fake_.requests().size(), 2u);
  const Json answered = fake_.requests()[1].json().at("messages").get_array().back();
  EXPECT_EQ(answered.at("content"), Json("a seaweed")) << kelvo_base::to_json_string(answered);
}

#endif

}  // namespace
