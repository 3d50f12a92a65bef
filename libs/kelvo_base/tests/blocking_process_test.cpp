/*
 * Runs small system programs through `run_blocking` and checks what the result reports: captured
 * output, exit status, spawn failure or timeout. Each case fills its own options, so no state
 * passes between runs.
 */
#include "kelvo_base/blocking_process.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"

namespace {

using kelvo_base::BlockingRunOptions;
using Stream = BlockingRunOptions::Stream;

TEST(RunBlocking, TheChildGetsOnlyItsStandardDescriptors) {
  const kelvo_base::testing::InheritableDescriptor held;
  // Numbers 0 to 2 belong to the standard streams, so only a descriptor from 3 up would show as an
  // extra line in the listing.
  ASSERT_GE(held.number(), 3);
  BlockingRunOptions list;
  list.argv = {"sh", "-c", "ls /proc/$$/fd"};
  list.stdout_mode = Stream::Pipe;
  auto listed = kelvo_base::run_blocking(list);
  EXPECT_EQ(listed.output, "0\n1\n2\n");
}

TEST(RunBlocking, CapturesInputOutputStatusAndLimits) {
  BlockingRunOptions cat;
  cat.argv = {"cat"};
  cat.stdin_mode = Stream::Pipe;
  cat.stdout_mode = Stream::Pipe;
  // `cat` ends only at end of file, so the run finishes only if the child's input is closed after
  // these bytes.
  cat.input = "hello\n";
  auto echoed = kelvo_base::run_blocking(cat);
  EXPECT_TRUE(echoed.ok());
  EXPECT_EQ(echoed.output, "hello\n");

  // No shell reads the arguments.
  BlockingRunOptions echo;
  echo.argv = {"echo", "$HOME; exit 3"};
  echo.stdout_mode = Stream::Pipe;
  EXPECT_EQ(kelvo_base::run_blocking(echo).output, "$HOME; exit 3\n");

  BlockingRunOptions in_root;
  in_root.argv = {"pwd"};
  in_root.cwd = "/";
  in_root.stdout_mode = Stream::Pipe;
  EXPECT_EQ(kelvo_base::run_blocking(in_root).output, "/\n");

  BlockingRunOptions failing;
  failing.argv = {"sh", "-c", "exit 3"};
  EXPECT_EQ(kelvo_base::run_blocking(failing).exit_code, 3);

  BlockingRunOptions missing;
  missing.argv = {"kelvo-no-such-program"};
  EXPECT_NE(kelvo_base::run_blocking(missing).spawn_error, 0);

  BlockingRunOptions limited;
  limited.argv = {"head", "-c", "100000", "/dev/zero"};
  limited.stdout_mode = Stream::Pipe;
  // The child writes 100000 bytes but 10 are kept; passing the limit does not make the run fail.
  limited.output_limit = 10;
  auto capped = kelvo_base::run_blocking(limited);
  EXPECT_TRUE(capped.ok());
  EXPECT_EQ(capped.output.size(), 10u);

  // A child that reads nothing of a large input and exits: an error, not a
  // SIGPIPE for this process.
  BlockingRunOptions deaf;
  deaf.argv = {"true"};
  deaf.stdin_mode = Stream::Pipe;
  // 1 << 20 is 1048576 bytes, more than a default Linux pipe holds (65536), so the write cannot
  // complete unread.
  deaf.input = std::string(1 << 20, 'x');
  EXPECT_TRUE(kelvo_base::run_blocking(deaf).ok());

  BlockingRunOptions slow;
  slow.argv = {"sleep", "5"};
  slow.stdout_mode = Stream::Pipe;
  slow.time_limit = std::chrono::milliseconds(50);
  auto killed = kelvo_base::run_blocking(slow);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_FALSE(killed.exit_code);
}

}  // namespace
