/*
 * Tests ownership of a file descriptor with real pipe ends, then the reading of UTF-8 files from a
 * temporary directory. Whether a descriptor is still open is asked of the kernel, not of the
 * owner.
 */
#include "kelvo_base/unique_fd.hpp"

#include <fcntl.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/utf8_file.hpp"

namespace kelvo_base {
namespace {

// F_GETFD changes nothing and fails if the number is not an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OwnsOneDescriptorThroughMovesResetsAndRelease) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int a = pipe_fds[0];
  const int b = pipe_fds[1];
  {
    UniqueFd first(a);
    UniqueFd second(b);
    UniqueFd moved(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(moved.get(), a);
    moved = std::move(second);  // the old descriptor is closed at once
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(moved.get(), b);
    // After release the caller has to close b, so the end of this scope leaves it open.
    EXPECT_EQ(moved.release(), b);
    EXPECT_EQ(moved.get(), -1);
  }
  EXPECT_TRUE(is_open(b));  // released, so not closed
  UniqueFd owner(b);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(owner.close(), 0);  // nothing left to close
}

TEST(ReadUtf8File, GivesTheTextOrTheErrorWithItsContext) {
  testing::TempDir dir;
  const auto good = testing::write_below(dir.path(), "good.md", "h\xc3\xa9llo");
  const auto bad = testing::write_below(dir.path(), "bad.md", "h\xffllo");
  EXPECT_EQ(read_utf8_file(good), "h\xc3\xa9llo");
  // Without a context, the fault itself is the outermost error.
  EXPECT_EQ(testing::error_of([&] { read_utf8_file(bad); }), "stream did not contain valid UTF-8");
  EXPECT_EQ(testing::error_chain([&] { read_utf8_file(bad, "read command bad.md"); }),
            "read command bad.md: stream did not contain valid UTF-8");
  // With a context, error_of gives just that outer text, while error_chain above also appends the
  // cause.
  EXPECT_EQ(testing::error_of([&] { read_utf8_file(dir.path() / "missing.md", "read command missing.md"); }),
            "read command missing.md");
}

}  // namespace
}  // namespace kelvo_base
