#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/spare_files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/temp_dir.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

Names names(const fs::path& folder) {
  Names found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// A rewrite takes a file made ahead for its folder once one is ready (after
// the folder's first write); both ways must leave the same folder.
struct Case {
  const char* name;
  bool made_ahead;
};
const Case kCases[] = {{"made as it writes", false}, {"made ahead", true}};

TEST(AtomicRewrite, ReplacesTheFileKeepingItsModeAndLeavesNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kelvo_base::forget_spare_files();  // folders of earlier tests take no room
    TempDir dir;
    const fs::path folder = dir.path() / "thread";
    const fs::path file = folder / "metadata.json";
    if (c.made_ahead) {
      store::write_atomic_text(file, "thread metadata", "{\"v\":1}\n");
      ::chmod(file.c_str(), 0640);
      kelvo_base::wait_for_spare_files();
    } else {
      // Not through the store: its rewrite below is the folder's first.
      fs::create_directory(folder);
      kelvo_base::write_file_atomic(file, "{\"v\":1}\n", 0640);
    }

    std::optional<store::FileIdentity> placed;
    store::write_atomic_text(file, "thread metadata", "{\"v\":2}\n", true, &placed);
    EXPECT_EQ(kelvo_base::read_file(file), "{\"v\":2}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its mode";
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed, store::regular_file_identity(file));

    kelvo_base::wait_for_spare_files();
    store::write_atomic_text(folder / "other.json", "thread metadata", "{}");
    ASSERT_EQ(::stat((folder / "other.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new file is private";
    EXPECT_EQ(names(folder), (Names{"metadata.json", "other.json"}));
    kelvo_base::wait_for_spare_files();
  }
}

// The data write fails part way (a file size limit, which stops root too):
// the old file stays whole and no temporary or spare is left in the folder.
TEST(AtomicRewrite, AWriteThatFailsPartWayKeepsTheOldFile) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kelvo_base::forget_spare_files();  // folders of earlier tests take no room
    TempDir dir;
    const fs::path file = dir.path() / "thread-index.json";
    store::write_atomic_text(file, "thread index", "old", false);
    kelvo_base::wait_for_spare_files();
    // In a child, so that the limit stays there; a child makes its own spares.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.made_ahead) {
        store::write_atomic_text(file, "thread index", "old", false);
        kelvo_base::wait_for_spare_files();
      }
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        store::write_atomic_text(file, "thread index", std::string(100'000, 'n'), false);
      } catch (const kelvo_base::Error& e) {
        ::_exit(std::string(e.what()).find("write thread index temp") != std::string::npos ? 0 : 2);
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the oversized write did not fail; 2: its error names no temporary";
    EXPECT_EQ(kelvo_base::read_file(file), "old");
    EXPECT_EQ(names(dir.path()), Names{"thread-index.json"});
  }
}

// A new log takes a file made ahead too: it must be the private file an
// exclusive create makes, written at its end however others append to it.
TEST(NewLog, IsPrivateAndAppendedAtItsEndHoweverItIsMade) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kelvo_base::forget_spare_files();  // folders of earlier tests take no room
    TempDir dir;
    const fs::path folder = dir.path() / "thread";
    const fs::path log = folder / "events.jsonl";
    fs::create_directory(folder);
    if (c.made_ahead) {
      store::write_atomic_text(folder / "metadata.json", "thread metadata", "{}");
      kelvo_base::wait_for_spare_files();
    }
    const mode_t umask_before = ::umask(0);
    store::append_jsonl_line(log, "events", "{\"a\":1}", false);
    ::umask(umask_before);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);

    // Another process appends; this one's next record, through the
    // descriptor it holds, goes after that one.
    {
      std::ofstream other(log, std::ios::app);
      other << "{\"other\":1}\n";
    }
    store::append_jsonl_line(log, "events", "{\"a\":2}", false);
    EXPECT_EQ(kelvo_base::read_file(log), "{\"a\":1}\n{\"other\":1}\n{\"a\":2}\n");
    EXPECT_EQ(names(folder), c.made_ahead ? (Names{"events.jsonl", "metadata.json"}) : Names{"events.jsonl"});
    store::forget_held_logs(folder);
    kelvo_base::wait_for_spare_files();
  }
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
