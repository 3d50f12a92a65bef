// The entry-point hint a turn's request carries, as `kelvo exec` (a new
// process each turn, reading what the last one kept in the data folder) and
// one `kelvo app-server` (turns of one process) send it under `env -i`
// against the loopback fake model server: after files the hint rests on are
// edited, created and deleted between turns, the next turn's hint names
// what the tree holds now. And what a turn answered in text leaves set up in
// a large work tree: no watch of it, which only a turn that runs a command
// needs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

class PlannerReadsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "config" / "config.toml") << fake_provider_toml(fake_.base_url());
    // Enough files for the planner to keep what it read for the next process.
    for (int i = 0; i < 600; ++i) {
      write("bulk/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt", "plain\n");
    }
    write("notes/alpha.txt", "nothing\n");
    write("notes/gamma.txt", "a zebra\n");
    // Files written within the last two seconds are read again every turn
    // (a second write could leave their times as they were): waited out, so
    // that the first turn keeps what it read and the next must notice the
    // changes. Change times cannot be set back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }

  fs::path work() const { return root_ / "work"; }
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((work() / relative).parent_path());
    std::ofstream(work() / relative, std::ios::binary | std::ios::trunc) << text;
  }

  // Between the turns: a file rewritten to the same size with its
  // modification time put back, one created and one deleted.
  void change_the_notes() const {
    const fs::path alpha = work() / "notes/alpha.txt";
    struct stat before {};
    ASSERT_EQ(::stat(alpha.c_str(), &before), 0);
    std::fstream(alpha, std::ios::binary | std::ios::in | std::ios::out) << "zebra!!\n";
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, alpha.c_str(), times, 0), 0);
    write("notes/beta.txt", "zebra\n");
    fs::remove(work() / "notes/gamma.txt");
  }

  // A workspace on the work tree and a thread in it (requests 1 and 2).
  void start_thread(kelvo_cli_test::AppServerChild& server, std::string& thread) {
    const std::string folder = work().string();
    auto ws = server.call(1, "workspace/create",
                          R"({"roots":[{"path":")" + folder + R"("}],"defaultRootPath":")" + folder + R"("})");
    ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    auto started = server.call(
        2, "thread/start", R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})");
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    thread = started.at("result").at("thread").at("id").get_string();
  }
  // The hint in request `at`; "" when it has none.
  std::string hint(std::size_t at) const {
    const std::string body = fake_.requests().at(at).body;
    const std::size_t from = body.find("Likely entry points:");
    return from == std::string::npos ? std::string() : body.substr(from, body.find('"', from) - from);
  }

  // The work tree as a git repository with everything committed. What git
  // wrote a moment ago is not trusted to show the next change, so its times
  // are put back: the change check may then watch the tree.
  void commit_all() const {
    const auto git = [&](std::vector<std::string> args) {
      kelvo_base::BlockingRunOptions options;
      options.argv = {"env", "-i", "PATH=/usr/bin:/bin", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
                      "git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-C", work().string()};
      options.argv.insert(options.argv.end(), args.begin(), args.end());
      options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      return kelvo_base::run_blocking(options).ok();
    };
    ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
    ASSERT_TRUE(git({"add", "-A"}));
    ASSERT_TRUE(git({"commit", "-q", "-m", "initial"}));
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const auto& entry : fs::recursive_directory_iterator(work() / ".git")) {
      if (!entry.is_symlink()) fs::last_write_time(entry.path(), past);
    }
  }

  void expect_hints(const std::string& first, const std::string& second) const {
    EXPECT_NE(first.find("notes/gamma.txt"), std::string::npos) << first;
    EXPECT_EQ(first.find("notes/alpha.txt"), std::string::npos) << first;
    EXPECT_NE(second.find("notes/alpha.txt"), std::string::npos) << "the rewritten file: " << second;
    EXPECT_NE(second.find("notes/beta.txt"), std::string::npos) << "the new file: " << second;
    EXPECT_EQ(second.find("notes/gamma.txt"), std::string::npos) << "the deleted file: " << second;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_fake_model_server::FakeModelServer fake_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(PlannerReadsProgram, EachExecTurnsHintFollowsTheFilesAsTheyAreNow) {
  const auto exec = [&] {
    fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
    auto options = kelvo_program_options({"exec", "--mode", "bypass", "where is the zebra"}, work(),
                                         {{"HOME", (root_ / "home").string()},
                                          {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                          {"KELVO_DATA_DIR", (root_ / "config").string()}});
    const auto output = runtime_.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.status.code, 0) << output.stderr_bytes;
    return hint(fake_.requests().size() - 1);
  };
  const std::string first = exec();
  EXPECT_FALSE(fs::is_empty(root_ / "config" / "entrypoint-reads")) << "kept for the next process";
  ASSERT_NO_FATAL_FAILURE(change_the_notes());
  expect_hints(first, exec());
}

// In a git work tree, where the first turn's commands leave the change
// check's watch of the tree kept, which then tells the planner whether
// anything changed since its last turn.
TEST_F(PlannerReadsProgram, EachTurnOfOneServerHintsTheFilesAsTheyAreNow) {
  ASSERT_NO_FATAL_FAILURE(commit_all());
  kelvo_cli_test::AppServerChild server(root_, {"app-server"});
  std::string thread;
  ASSERT_NO_FATAL_FAILURE(start_thread(server, thread));
  int id = 3;
  // A turn of `calls` shell calls, then text: the hint its first request
  // carried.
  const auto turn = [&](int calls) {
    const std::size_t first = fake_.requests().size();
    for (int i = 0; i < calls; ++i) {
      fake_.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
          "call_" + std::to_string(id) + "_" + std::to_string(i), "shell", Json{{"command", "true " + std::to_string(i)}}));
    }
    fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
    auto reply = server.call(id++, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"where is the zebra"})");
    EXPECT_TRUE(reply.find("result")) << kelvo_base::to_json_string(reply);
    EXPECT_EQ(kelvo_cli_test::turn_status(server.until("turn/completed")), "completed");
    EXPECT_EQ(fake_.requests().size() - first, static_cast<std::size_t>(calls) + 1);
    return hint(first);
  };
  const std::string first = turn(5);
  EXPECT_EQ(turn(0), first) << "nothing changed";
  ASSERT_NO_FATAL_FAILURE(change_the_notes());
  expect_hints(first, turn(0));
}

// The inotify watches process `pid` holds, all of its descriptors together.
std::size_t inotify_watches(pid_t pid) {
  std::size_t watches = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) watches += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
  }
  return watches;
}

TEST_F(PlannerReadsProgram, ATextTurnSetsUpNoWatchOfALargeTreeAndACommandsTurnDoes) {
  write(".gitignore", "build/\n");
  ASSERT_NO_FATAL_FAILURE(commit_all());
  // Build output past what a check walks: the tree is watched once checked.
  for (int i = 0; i < 8400; ++i) {
    const fs::path at = work() / "build" / ("o" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(at);
    std::ofstream(at / (std::to_string(i) + ".o"));
  }
  kelvo_cli_test::AppServerChild server(root_, {"app-server"});
  std::string thread;
  ASSERT_NO_FATAL_FAILURE(start_thread(server, thread));
  const auto turn = [&](int id) {
    auto reply = server.call(id, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"say hello"})");
    EXPECT_TRUE(reply.find("result")) << kelvo_base::to_json_string(reply);
    EXPECT_EQ(kelvo_cli_test::turn_status(server.until("turn/completed")), "completed");
  };
  // A prompt no file holds a word of: the hint needs no git status either.
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
  turn(3);
  // A set-up started in the background would have watched the tree by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(inotify_watches(server.pid()), 50u) << "after a text turn";
  fake_.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", "shell", Json{{"command", "echo made > made.txt"}}));
  fake_.enqueue(kelvo_fake_model_server::chat_completions_text("done", "fake-model"));
  turn(4);
  EXPECT_GE(inotify_watches(server.pid()), 85u) << "the tree's folders, after a command";
}

#endif  // KELVO_PROGRAM

}  // namespace
