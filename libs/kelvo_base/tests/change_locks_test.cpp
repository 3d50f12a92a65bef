#include "kelvo_base/change_locks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

class ChangeLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(scratch_.path());
    testing::write_below(root_, "src/app.txt", "app\n");
    testing::write_below(root_, "src/lib/util.txt", "one\n");
    testing::write_below(root_, "docs/guide.md", "guide\n");
    fs::create_directory_symlink(root_ / "src/lib", root_ / "lib-link");
  }
  std::vector<fs::path> below(const std::vector<std::string>& relative) const {
    std::vector<fs::path> out;
    for (const auto& path : relative) out.push_back(root_ / path);
    return out;
  }

  testing::TempDir scratch_;
  fs::path root_;
};

TEST_F(ChangeLocks, ChangesOfOnePlaceWaitForEachOtherAndOthersDoNot) {
  struct Case {
    std::vector<std::string> held;
    std::vector<std::string> asked;
    bool waits;
  };
  const Case cases[] = {
      {{"src/app.txt"}, {"src/app.txt"}, true},
      {{"src/lib/util.txt"}, {"lib-link/util.txt"}, true},  // one folder under two names
      {{"docs/guide.md"}, {"src/app.txt"}, false},
      // A change of a whole folder (a restore of "src") and a change below it.
      {{"src/lib/util.txt"}, {"src"}, true},
      {{"src"}, {"src/lib/util.txt"}, true},
      {{"src"}, {"docs/guide.md"}, false},
      // A file not there yet locks the nearest folder that is.
      {{"src/new/deep/file.txt"}, {"src/app.txt"}, true},
      // Several paths at once: any one held is enough to wait.
      {{"src/lib/util.txt"}, {"docs/guide.md", "src/lib/util.txt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.front() + " then " + c.asked.back());
    auto held = ChangeLock::try_acquire(below(c.held));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(ChangeLock::try_acquire(below(c.asked)).has_value(), !c.waits);
    held.reset();
    EXPECT_TRUE(ChangeLock::try_acquire(below(c.asked)).has_value()) << "still held after release";
  }
}

// Another process on the same folder (a second app server) is held off too.
TEST_F(ChangeLocks, AnotherProcessHoldingTheFileIsWaitedFor) {
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = ChangeLock::acquire(below({"src/app.txt"}));
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    if (::read(finish[0], &byte, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(ChangeLock::try_acquire(below({"src/app.txt"})).has_value());
  EXPECT_TRUE(ChangeLock::try_acquire(below({"docs/guide.md"})).has_value());
  ASSERT_EQ(::write(finish[1], "f", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ChangeLock::try_acquire(below({"src/app.txt"})).has_value());
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

}  // namespace
}  // namespace kelvo_base
