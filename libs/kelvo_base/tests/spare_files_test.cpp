#include "kelvo_base/spare_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/files.hpp"
#include "kelvo_base/later_close.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

class SpareFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-spares-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    forget_spare_files();  // folders of earlier tests take no room
  }
  void TearDown() override {
    forget_spare_files();
    fs::remove_all(dir_);
  }

  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  // A spare of `folder`, asked for and made.
  static UniqueFd ready_spare(const fs::path& folder) {
    UniqueFd first(take_spare_file(folder));
    wait_for_spare_files();
    if (first.get() >= 0) return first;
    return UniqueFd(take_spare_file(folder));
  }

  fs::path dir_;
};

using Names = std::vector<std::string>;

TEST_F(SpareFilesTest, ASpareIsUnseenUntilNamedAndNamingIsAnExclusiveCreate) {
  UniqueFd spare = ready_spare(dir_);
  ASSERT_GE(spare.get(), 0);
  EXPECT_EQ(names(dir_), Names{}) << "a spare shows in the folder before it is named";
  struct stat st {};
  ASSERT_EQ(::fstat(spare.get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u) << "a spare is private";
  ASSERT_EQ(::write(spare.get(), "new", 3), 3);
  ASSERT_EQ(name_spare_file(spare.get(), dir_ / "a"), 0);
  EXPECT_EQ(read_file(dir_ / "a"), "new");

  // A name that is taken stays as it was, and the folder still gets spares.
  UniqueFd second = ready_spare(dir_);
  ASSERT_GE(second.get(), 0);
  ASSERT_EQ(::write(second.get(), "other", 5), 5);
  EXPECT_EQ(name_spare_file(second.get(), dir_ / "a"), EEXIST);
  EXPECT_EQ(read_file(dir_ / "a"), "new");
  second.reset();
  EXPECT_GE(ready_spare(dir_).get(), 0);
  EXPECT_EQ(names(dir_), Names{"a"});
}

TEST_F(SpareFilesTest, AFolderMadeAgainAtItsPathGetsNoSpareOfTheOldOne) {
  const fs::path folder = dir_ / "thread";
  fs::create_directory(folder);
  ASSERT_GE(ready_spare(folder).get(), 0);
  UniqueFd held(take_spare_file(folder));  // asks for the next one
  wait_for_spare_files();
  fs::rename(folder, dir_ / "moved");
  fs::create_directory(folder);
  EXPECT_EQ(take_spare_file(folder), -1);
  UniqueFd fresh = ready_spare(folder);
  ASSERT_GE(fresh.get(), 0);
  ASSERT_EQ(name_spare_file(fresh.get(), folder / "f"), 0);
  EXPECT_EQ(names(folder), Names{"f"});
  EXPECT_EQ(names(dir_ / "moved"), Names{});
}

TEST_F(SpareFilesTest, AMissingFolderGetsNone) {
  EXPECT_EQ(take_spare_file(dir_ / "missing"), -1);
  wait_for_spare_files();
  EXPECT_EQ(take_spare_file(dir_ / "missing"), -1);
}

// A child shares its parent's open files: naming the parent's spare there
// would give the parent's next file the child's inode.
TEST_F(SpareFilesTest, AForkedChildMakesItsOwn) {
  UniqueFd mine = ready_spare(dir_);
  ASSERT_GE(mine.get(), 0);
  UniqueFd next(take_spare_file(dir_));
  wait_for_spare_files();
  next.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (take_spare_file(dir_) != -1) ::_exit(1);
    wait_for_spare_files();
    const int own = take_spare_file(dir_);
    ::_exit(own >= 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child took its parent's spare; 2: it got none of its own";
  const UniqueFd after(take_spare_file(dir_));
  EXPECT_GE(after.get(), 0) << "the child took the parent's spare away";
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each spare is an open descriptor: a process writing into many folders
// keeps only a few, and none once it lets go of them.
TEST_F(SpareFilesTest, OnlyAFewFoldersKeepASpareAndForgettingFreesThem) {
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3 * static_cast<int>(kSpareFolders); ++i) {
    const fs::path folder = dir_ / std::to_string(i);
    fs::create_directory(folder);
    EXPECT_EQ(take_spare_file(folder), -1);
  }
  wait_for_spare_files();
  EXPECT_EQ(open_descriptors(), before + kSpareFolders);
  // A folder written to again gets one in place of the one used longest ago.
  EXPECT_EQ(take_spare_file(dir_ / "20"), -1);
  wait_for_spare_files();
  UniqueFd again(take_spare_file(dir_ / "20"));
  EXPECT_GE(again.get(), 0);
  again.reset();
  wait_for_spare_files();
  wait_for_later_closes();  // the spare it replaced
  EXPECT_EQ(open_descriptors(), before + kSpareFolders);

  forget_spare_files(dir_ / "20");
  EXPECT_EQ(open_descriptors(), before + kSpareFolders - 1);
  forget_spare_files();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace kelvo_base
