#include "kelvo_base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/process_state.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

bool eventually_dead(int pid) {
  for (int i = 0; i < 400; ++i) {
    if (testing::process_is_dead(pid)) return true;
    ::usleep(5000);
  }
  return false;
}

ProcessOptions program(std::string name, bool pipe_stdin = false) {
  ProcessOptions options;
  options.program = std::move(name);
  options.pipe_stdin = pipe_stdin;
  return options;
}

ProcessOptions sh(std::string script) {
  ProcessOptions options = program("sh");
  options.args = {"-c", std::move(script)};
  return options;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvo-process-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOutput run(ProcessOptions options, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                    std::string input = {}) {
    std::optional<std::chrono::steady_clock::duration> d;
    if (limit) d = *limit;
    return runtime_.block_on(run_process(std::move(options), d, std::move(input)));
  }

  static RuntimeOptions two_workers() {
    RuntimeOptions options;
    options.worker_threads = 2;
    return options;
  }
  Runtime runtime_{two_workers()};
  fs::path dir_;
};

TEST_F(ProcessTest, CollectsOutputsAndExitStatus) {
  struct Case {
    const char* script;
    std::string out, err;
    std::optional<int> code, signal;
  } cases[] = {
      {"echo hi", "hi\n", "", 0, std::nullopt},
      {"printf a; printf b >&2; exit 3", "a", "b", 3, std::nullopt},
      {"kill -9 $$", "", "", std::nullopt, 9},
  };
  for (const auto& c : cases) {
    ProcessOutput out = run(sh(c.script));
    EXPECT_EQ(out.stdout_bytes, c.out) << c.script;
    EXPECT_EQ(out.stderr_bytes, c.err) << c.script;
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_FALSE(out.timed_out);
  }
}

// A run reports its own child's resident peak, not the largest of all the
// children this process has reaped. A spawned child is also charged this
// process's peak at its start: that is reset to its resident size first,
// and the small run may be charged that much.
TEST_F(ProcessTest, ARunReportsItsOwnChildsResidentPeak) {
  constexpr long kHeldKib = 120'000'000 / 1024;
  const ProcessOutput big = run(sh("x=$(head -c 120000000 /dev/zero | tr '\\0' a); echo ${#x}"));
  ASSERT_EQ(big.stdout_bytes, "120000000\n");
  EXPECT_GE(big.peak_resident_kib, kHeldKib);
  std::ofstream("/proc/self/clear_refs") << "5";
  struct rusage own {};
  ::getrusage(RUSAGE_SELF, &own);
  const ProcessOutput small = run(sh("true"));
  EXPECT_GT(small.peak_resident_kib, 0);
  EXPECT_LT(small.peak_resident_kib, std::max(kHeldKib, own.ru_maxrss + 16 * 1024));
}

TEST_F(ProcessTest, StdinIsNullUnlessPiped) {
  // `cat` would hang on an inherited terminal; with /dev/null it ends at once.
  EXPECT_EQ(run(program("cat")).stdout_bytes, "");
  ProcessOptions piped = program("cat", true);
  std::string big(200000, 'x');  // larger than a pipe buffer in both directions
  EXPECT_EQ(run(piped, std::nullopt, big).stdout_bytes, big);
}

TEST_F(ProcessTest, EndlessOutputKeepsOnlyItsTail) {
  ProcessOptions options = sh("head -c 3000000 /dev/zero | tr '\\0' a; printf end");
  options.max_output_bytes = 1000;
  ProcessOutput out = run(options);
  EXPECT_EQ(out.stdout_bytes.size(), 1000u);
  EXPECT_EQ(out.stdout_bytes.substr(997), "end");
  EXPECT_TRUE(out.output_truncated);
}

// The live view sees every byte of both streams, also what the kept tail
// drops; two workers may call it at once.
TEST_F(ProcessTest, EveryPieceReadReachesTheOutputWatcher) {
  ProcessOptions options = sh("head -c 300000 /dev/zero | tr '\\0' a; printf b >&2");
  options.max_output_bytes = 1000;
  std::mutex mutex;
  std::string seen_out;
  std::string seen_err;
  options.on_output = [&](kelvo_base::OutputStream stream, std::string_view piece) {
    std::lock_guard lock(mutex);
    (stream == kelvo_base::OutputStream::Stdout ? seen_out : seen_err).append(piece);
  };
  ProcessOutput out = run(options);
  EXPECT_EQ(out.stdout_bytes.size(), 1000u);
  EXPECT_EQ(seen_out, std::string(300000, 'a'));
  EXPECT_EQ(seen_err, "b");
}

TEST_F(ProcessTest, WorkingFolderAndEnvironment) {
  ProcessOptions options = sh("pwd; echo \"$KELVO_PROCESS_TEST\"");
  options.cwd = dir_;
  options.env = {{"KELVO_PROCESS_TEST", "set"}};
  EXPECT_EQ(run(options).stdout_bytes, fs::canonical(dir_).string() + "\nset\n");
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  try {
    run(program("kelvo-no-such-program"));
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to start kelvo-no-such-program: No such file or directory (os error 2)");
  }
  ProcessOptions missing_cwd = sh("true");
  missing_cwd.cwd = dir_ / "missing";
  EXPECT_THROW(run(missing_cwd), Error);
}

// A child dies with this process, not with the thread that started it: a
// worker or blocking-pool thread may end while its commands run on.
TEST_F(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] { child.emplace(ChildProcess::spawn(runtime_.executor(), program("cat", true))); }).join();
  ASSERT_TRUE(child.has_value());
  PipeWriter input = child->take_stdin();
  PipeReader output = child->take_stdout();
  runtime_.block_on(input.write_all("still here\n"));
  input.close();
  EXPECT_EQ(runtime_.block_on(output.read_to_end()), "still here\n");
  EXPECT_EQ(runtime_.block_on(child->wait()).code, 0);
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
  // The background sleep keeps stdout open: only killing the group ends it.
  fs::path pid_file = dir_ / "pid";
  ProcessOutput out = run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait"),
                          std::chrono::milliseconds(300));
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.stdout_bytes, "started\n");
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_dead(grandchild));
}

// The leader's exit is awaited beside the pipes: output written after it
// ends, by a child still holding them, is kept, and the status is the
// leader's, with a time limit and without.
TEST_F(ProcessTest, OutputAfterTheLeaderExitsIsKept) {
  for (bool limited : {false, true}) {
    std::optional<std::chrono::milliseconds> limit;
    if (limited) limit = std::chrono::seconds(30);
    ProcessOutput out = run(sh("(sleep 0.2; echo late; echo late-err >&2) & echo early; exit 4"), limit);
    EXPECT_EQ(out.stdout_bytes, "early\nlate\n") << limited;
    EXPECT_EQ(out.stderr_bytes, "late-err\n") << limited;
    EXPECT_EQ(out.status.code, 4) << limited;
    EXPECT_FALSE(out.timed_out) << limited;
  }
}

// A process the child left holding its pipes is waited for only so long
// after the exit: the run ends with what came by then and the child's own
// status, not at its time limit; output that comes within the wait is kept.
TEST_F(ProcessTest, PipesHeldPastTheExitAreWaitedForOnlySoLong) {
  ProcessOptions held = sh("sleep 30 & echo early; exit 4");
  held.output_wait_after_exit = std::chrono::milliseconds(200);
  const auto began = std::chrono::steady_clock::now();
  ProcessOutput out = run(held, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(out.stdout_bytes, "early\n");
  EXPECT_EQ(out.status.code, 4);
  EXPECT_TRUE(out.output_left_open);
  EXPECT_FALSE(out.timed_out);

  ProcessOptions late = sh("(sleep 0.2; echo late) & echo early");
  late.output_wait_after_exit = std::chrono::seconds(20);
  out = run(late);
  EXPECT_EQ(out.stdout_bytes, "early\nlate\n");
  EXPECT_EQ(out.status.code, 0);
  EXPECT_FALSE(out.output_left_open);
}

struct RunEnd {
  bool threw = false;
  bool returned = false;
};

Task<void> run_until_cancelled(ProcessOptions options, RunEnd* end) {
  try {
    ProcessOutput out = co_await run_process(std::move(options), std::chrono::seconds(30));
    (void)out;
    end->returned = true;
  } catch (...) {
    end->threw = true;
  }
}

// Ends once the child has put its pid in place (whole: it is moved there).
Task<void> pid_written(fs::path pid_file) {
  while (!fs::exists(pid_file)) co_await sleep(std::chrono::milliseconds(5));
}

// A run cancelled from outside, before its own limit, ends by the abort:
// never with a result that says it timed out; its child is stopped. So does
// one cancelled while it waits past the exit for pipes a leftover holds.
TEST_F(ProcessTest, ACancelledRunIsAbortedNotTimedOut) {
  for (const bool past_exit : {false, true}) {
    fs::path pid_file = dir_ / (past_exit ? "leftover-pid" : "pid");
    const std::string publish = "'" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                pid_file.string() + "'";
    // The leftover tells its pid once the shell was reaped: the run then
    // waits past the exit.
    ProcessOptions options =
        past_exit ? sh("( while kill -0 $$ 2>/dev/null; do sleep 0.01; done; sh -c 'echo $PPID' > " + publish +
                       "; exec sleep 30 ) & exit 0")
                  : sh("echo $$ > " + publish + "; exec sleep 30");
    if (past_exit) options.output_wait_after_exit = std::chrono::seconds(20);
    RunEnd end;
    runtime_.block_on([](ProcessOptions options, fs::path pid_file, RunEnd* end) -> Task<void> {
      (void)co_await select(run_until_cancelled(std::move(options), end), pid_written(std::move(pid_file)));
    }(std::move(options), pid_file, &end));
    EXPECT_TRUE(end.threw) << past_exit;
    EXPECT_FALSE(end.returned) << past_exit;
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0) << past_exit;
    if (past_exit) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually_dead(pid)) << past_exit;
  }
}

TEST_F(ProcessTest, DroppingAChildKillsAndReapsIt) {
  int pid = runtime_.block_on([]() -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    ChildProcess child = ChildProcess::spawn(ex, sh("sleep 30"));
    co_return child.pid();
  }());
  EXPECT_TRUE(eventually_dead(pid));
}

// A watched child that exits while a process it started holds its output
// open: the process is ended, so the output reaches its end after all that
// was written. A watch dropped before the exit ends nothing.
TEST_F(ProcessTest, AWatchedChildsLeftoversEndWithIt) {
  ProcessOptions leaving = sh("sleep 600 & echo $!; exec sleep 0.1");
  leaving.pipe_stdout = true;
  const std::string left = runtime_.block_on([](ProcessOptions options) -> Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    ChildProcess child = ChildProcess::spawn(ex, options);
    ChildGroupWatch watch = ChildGroupWatch::start(ex, child);
    PipeReader out = child.take_stdout();
    std::string text;
    std::vector<char> buffer(256);
    for (std::size_t n; (n = co_await out.read_some(buffer)) != 0;) text.append(buffer.data(), n);
    co_return text;
  }(leaving));
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(eventually_dead(std::stoi(left)));

  const int kept = runtime_.block_on([](ProcessOptions options) -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    ChildProcess child = ChildProcess::spawn(ex, options);
    std::optional<ChildGroupWatch> watch(ChildGroupWatch::start(ex, child));
    PipeReader out = child.take_stdout();
    std::vector<char> buffer(256);
    const std::size_t n = co_await out.read_some(buffer);
    watch.reset();
    co_await child.wait();
    child.keep_group_on_drop();
    co_return std::stoi(std::string(buffer.data(), n));
  }(leaving));
  ::usleep(100000);
  EXPECT_FALSE(testing::process_is_dead(kept));
  ::kill(kept, SIGKILL);
}

TEST_F(ProcessTest, ChildrenDoNotInheritOtherChildrensPipes) {
  runtime_.block_on([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    ChildProcess first = ChildProcess::spawn(ex, program("cat", true));
    ChildProcess second = ChildProcess::spawn(ex, sh("sleep 30"));
    auto fd_target = [](int pid, const std::string& fd) {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec).string();
    };
    // The first child's stdin pipe, as the kernel names it ("pipe:[inode]").
    std::string first_stdin = fd_target(first.pid(), "0");
    EXPECT_EQ(first_stdin.rfind("pipe:", 0), 0u);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(second.pid()) + "/fd")) {
      EXPECT_NE(fd_target(second.pid(), entry.path().filename().string()), first_stdin);
    }
    // Closing the first child's stdin ends it, which it would not if the
    // second child held a copy of the write end.
    first.take_stdin().close();
    ExitStatus status = co_await first.wait();
    EXPECT_EQ(status.code, 0);
  }());
}

TEST_F(ProcessTest, ChildrenSeeOnlyTheirStandardDescriptors) {
  const kelvo_base::testing::InheritableDescriptor held;
  ASSERT_GE(held.number(), 3);
  ProcessOutput out = run(sh("ls /proc/$$/fd"));
  EXPECT_EQ(out.stdout_bytes, "0\n1\n2\n");
}

// Whatever this process catches, ignores or blocks, a command starts with
// every signal at its default (glibc's own two ignored, as posix_spawn leaves
// them) and none blocked.
TEST_F(ProcessTest, ChildrenStartWithDefaultSignalsAndNoneBlocked) {
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  struct sigaction old_usr2 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &old_usr2), 0);
  // cat, unlike grep, catches nothing itself.
  ProcessOutput out = run(sh("exec cat /proc/self/status"));
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  std::string signals;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) signals += line + "\n";
  }
  EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\nSigCgt:\t0000000000000000\n");
}

// A name is looked up on PATH: a missing folder or a file that may not run is
// passed over; when only refusals were found, the refusal is the error.
TEST_F(ProcessTest, NamesAreSearchedOnPathPastUnusableEntries) {
  auto write_script = [](const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
  };
  write_script(dir_ / "a" / "kelvo-probe", "#!/bin/sh\necho a\n", fs::perms::owner_read | fs::perms::owner_write);
  write_script(dir_ / "b" / "kelvo-probe", "#!/bin/sh\necho b\n", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", ((dir_ / "missing").string() + ":" + (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" + saved).c_str(), 1);
  std::string found;
  std::string refused;
  try {
    found = run(program("kelvo-probe")).stdout_bytes;
    ::setenv("PATH", ((dir_ / "missing").string() + ":" + (dir_ / "a").string()).c_str(), 1);
    run(program("kelvo-probe"));
  } catch (const Error& e) {
    refused = e.what();
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, "b\n");
  EXPECT_EQ(refused, "failed to start kelvo-probe: Permission denied (os error 13)");
}

}  // namespace
}  // namespace kelvo_base
