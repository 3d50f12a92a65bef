#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_runner_unix_local/kelvo_ext_runner_unix_local.hpp"

namespace {

namespace fs = std::filesystem;
namespace ul = kelvo_ext_runner_unix_local;
namespace rr = kelvo_api::remote_runner;
using kelvo_base::Json;
using kelvo_base::Task;

class UnixLocalRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outer_ = fs::canonical(dir_.path());
    root_ = outer_ / "w";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outer_ / "x");
    std::ofstream(outer_ / "secret") << "outside";
    std::ofstream(root_ / "sub" / "inside.txt") << "inside";
    fs::create_directory_symlink(outer_ / "x", root_ / "link");
    fs::create_symlink(outer_ / "secret", root_ / "secret-link");
  }
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::shared_ptr<rr::RemoteRunnerSession> session(Json config) {
    rr::RunnerDestination destination;
    destination.id = "dest";
    destination.provider_id = "unix-local";
    destination.config = std::move(config);
    return run(provider_.create_session(destination));
  }
  std::shared_ptr<rr::RemoteRunnerSession> session() { return session(Json{{"root", root_.string()}}); }
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "<no error>";
  }

  kelvo_base::testing::TempDir dir_;
  fs::path outer_;
  fs::path root_;
  ul::UnixLocalRunnerProvider provider_;
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(UnixLocalRunnerTest, SessionsAreNumberedAndTheirStateResumesOnTheSameRoot) {
  auto first = session();
  auto second = session(Json{{"root", 7}});  // not a string: the current folder
  EXPECT_EQ(first->state().session_id, "unix-local-1");
  EXPECT_EQ(second->state().session_id, "unix-local-2");
  EXPECT_EQ(kelvo_base::to_json_string(first->state().metadata),
            R"({"kind":"unix-local","root":")" + root_.string() + R"("})");
  EXPECT_EQ(second->state().metadata.at("root").get_string(), fs::canonical(fs::current_path()).string());

  ul::UnixLocalRunnerProvider other_process;
  auto resumed = run(other_process.resume_session(first->state()));
  EXPECT_EQ(resumed->state(), first->state());

  EXPECT_EQ(error_of([&] { session(Json{{"root", (outer_ / "gone").string()}}); }),
            "workspace root does not exist: " + (outer_ / "gone").string());

  rr::RunnerDestination destination;
  EXPECT_NO_THROW(run(provider_.validate_destination(destination)));
  rr::RunnerMount mount;
  mount.intent.kind = rr::RunnerMountKind::S3;
  destination.default_manifest.mounts.push_back(mount);
  EXPECT_EQ(error_of([&] { run(provider_.validate_destination(destination)); }),
            "unix-local runner only supports provider-native mounts");
}

TEST_F(UnixLocalRunnerTest, PathsAreCheckedAfterLinksAreFollowed) {
  auto s = session();
  EXPECT_EQ(run(s->read_file("sub/inside.txt")), "inside");
  EXPECT_EQ(run(s->read_file((root_ / "sub/inside.txt").string())), "inside");

  struct Case {
    bool write;
    std::string path;
    std::string expected;
  } cases[] = {
      {false, "", "path is required"},
      {false, "../secret", "path " + (outer_ / "secret").string() + " is outside workspace " + root_.string()},
      {false, "secret-link", "path " + (outer_ / "secret").string() + " is outside workspace " + root_.string()},
      {false, "missing.txt", "path does not exist: missing.txt"},
      {true, "", "path is required"},
      {true, "a/../../x", "path " + (outer_ / "x").string() + " is outside workspace " + root_.string()},
      {true, "../../../../../../../../../../../../x", "path escapes workspace"},
      {true, "link/file.txt", "path " + (outer_ / "x").string() + " is outside workspace " + root_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.write) {
      EXPECT_EQ(error_of([&] { run(s->write_file(c.path, "data")); }), c.expected);
    } else {
      EXPECT_EQ(error_of([&] { run(s->read_file(c.path)); }), c.expected);
    }
  }
  EXPECT_FALSE(fs::exists(outer_ / "x" / "file.txt"));

  run(s->write_file("new/dir/file.txt", "hello"));
  EXPECT_EQ(run(s->read_file("new/dir/file.txt")), "hello");
  run(s->write_file("new/dir/file.txt", "hi"));
  EXPECT_EQ(run(s->read_file("new/dir/file.txt")), "hi");
}

TEST_F(UnixLocalRunnerTest, CommandsRunInTheRootAndReportTheirExit) {
  auto s = session();
  rr::RunnerCommandRequest request;
  request.command_id = "cmd-1";
  request.program = "/bin/sh";
  request.args = {"-c", "pwd; echo err >&2; echo \"$GREETING\"; exit 3"};
  request.env = {{"GREETING", "hello"}};
  auto result = run(s->run_command(request));
  EXPECT_EQ(result.command_id, "cmd-1");
  EXPECT_EQ(result.stdout_text, root_.string() + "\nhello\n");
  EXPECT_EQ(result.stderr_text, "err\n");
  EXPECT_EQ(result.exit_code, 3);

  request.cwd = "sub";
  request.args = {"-c", "pwd; kill -9 $$"};
  result = run(s->run_command(request));
  EXPECT_EQ(result.stdout_text, (root_ / "sub").string() + "\n");
  EXPECT_EQ(result.exit_code, std::nullopt);

  request.cwd = "../x";
  EXPECT_EQ(error_of([&] { run(s->run_command(request)); }),
            "path " + (outer_ / "x").string() + " is outside workspace " + root_.string());
  request.cwd.reset();
  request.program = "/no/such/program";
  EXPECT_EQ(error_of([&] { run(s->run_command(request)); }), "failed to run /no/such/program");
  EXPECT_FALSE(run(s->cancel_command("c1")));
  EXPECT_EQ(run(s->expose_port(8080)).url, "http://127.0.0.1:8080");
}

TEST_F(UnixLocalRunnerTest, AnAbandonedCommandIsKilledWithItsGroup) {
  auto s = session();
  rr::RunnerCommandRequest request;
  request.command_id = "cmd-2";
  request.program = "/bin/sh";
  // The child and its grandchild each write their pid, then wait.
  request.args = {"-c", "sleep 30 & echo $! > grandchild.pid; echo $$ > child.pid; wait"};
  run([](std::shared_ptr<rr::RemoteRunnerSession> session, rr::RunnerCommandRequest r, fs::path root) -> Task<void> {
    auto running = kelvo_base::spawn(session->run_command(r));
    for (int i = 0; i < 500 && !fs::exists(root / "child.pid"); ++i) {
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
    running.abort();
  }(s, request, root_));
  int grandchild = 0;
  std::ifstream(root_ / "grandchild.pid") >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the command's group outlived the abandoned wait";
}

}  // namespace
