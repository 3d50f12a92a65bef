/*
 * Checks that random UUIDs are well formed and distinct, also across a fork, and which texts the
 * validator accepts. The fork test has the child send its ids through a pipe, so that the parent
 * can compare them with its own next ones.
 */
#include "kelvo_base/uuid.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kelvo_base {
namespace {

TEST(UuidTest, NewUuidsAreLowerCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which
    // leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Ids come from a per-thread block of random bytes: a forked child must not
// hand out the ids its parent hands out next from the same block.
TEST(UuidTest, AForkedChildNeverRepeatsItsParentsNextIds) {
  (void)new_uuid_v4();  // the block is filled and partly used before the fork
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    for (int i = 0; i < 8; ++i) {
      const std::string id = new_uuid_v4() + "\n";
      // A failed or short write ends the child with status 2, which the parent checks below; _exit
      // skips the cleanup inherited from the test program.
      if (::write(pipe_fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(new_uuid_v4());
  std::string text;
  char buffer[512];
  // The read returns 0 once no write end is open, so the parent had to close its own first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One id is 36 characters plus a line feed.
  ASSERT_EQ(text.size(), 8u * 37u);
  for (std::size_t at = 0; at < text.size(); at += 37) {
    const std::string id = text.substr(at, 36);
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_FALSE(parent.contains(id)) << id;
  }
}

TEST(UuidTest, ValidatorWantsTheHyphenatedHexForm) {
  EXPECT_TRUE(is_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_uuid("0F8FAD5B-D9CB-169F-A165-70867728950E"));
  // The sixth text has the right length but a misplaced hyphen; the last contains a "g".
  const char* bad[] = {
      "",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5b-d9cb-469f-a165-70867728950e0",
      "0f8fad5b-d9cb-469fa-165-70867728950e",
      "0f8fad5g-d9cb-469f-a165-70867728950e",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(is_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace kelvo_base
