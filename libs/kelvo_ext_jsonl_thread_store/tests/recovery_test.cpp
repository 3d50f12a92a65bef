// What the store does with files a crash (or a person) left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/store/index.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// A child process that takes the index lock, says so through a pipe, holds
// it for `hold_ms` and exits (which releases it).
pid_t hold_lock_in_child(const fs::path& root, int hold_ms) {
  fs::create_directories(root);
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open((root / "thread-index.lock").c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StoreTest, TornLastLineIsSkippedAndNeverJoinsTheNextRecord) {
  create("t1");
  const auto first = turn_started("t1", "u1", at(1));
  const auto second = turn_started("t1", "u2", at(2));
  run(store_->append_event("t1", first));
  append_raw(thread_path("t1") / "events.jsonl", R"({"event_id":"torn","se)");
  ASSERT_EQ(run(store_->load_thread("t1"))->events, std::vector<kelvo_api::events::EventEnvelope>{first});

  // The next append ends the torn line first; the torn text stays a bad
  // line of its own, skipped, and the new record reads back whole.
  run(store_->append_event("t1", second));
  EXPECT_THAT(read(thread_path("t1") / "events.jsonl"), HasSubstr("\"se\n{"));
  EXPECT_EQ(run(store_->load_thread("t1"))->events, (std::vector<kelvo_api::events::EventEnvelope>{first, second}));
  const auto page = run(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::nullopt, 10, 1 << 20}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->turns.back().turn_id, "u2");
}

TEST_F(StoreTest, LeftoverDirtyMarkerMakesTheNextListingRebuild) {
  create("t1", 1);
  create("t2", 2);
  // A crash inside a transaction: the marker stays and the index is stale.
  write(root_ / "thread-index.dirty", "");
  write(root_ / "thread-index.json", R"({"version":1,"threads":[]})");
  EXPECT_EQ(listed(), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
  EXPECT_THAT(read(root_ / "thread-index.json"), HasSubstr("\"t2\""));
}

TEST_F(StoreTest, IndexOfAnotherVersionOrUnreadableIsRebuilt) {
  create("t1", 1);
  for (const char* text : {R"({"version":2,"threads":[]})", "{not json", ""}) {
    write(root_ / "thread-index.json", text);
    create("t2", 2);  // a transaction loads (and so rebuilds) the index first
    const auto index = store::load_thread_index(root_);
    ASSERT_TRUE(index.has_value()) << text;
    EXPECT_EQ(index->version, 1u);
    ASSERT_EQ(index->threads.size(), 2u) << text;
    EXPECT_EQ(index->threads[0].thread_id, "t2");
  }
}

TEST_F(StoreTest, TruncatedMetadataFailsItsLoadButNotTheListing) {
  create("good", 1);
  create("cut", 2);
  const std::string whole = read(thread_path("cut") / "metadata.json");
  write(thread_path("cut") / "metadata.json", whole.substr(0, whole.size() / 2));

  EXPECT_EQ(failure(store_->load_thread_metadata("cut")),
            "thread metadata invalid for " + (thread_path("cut") / "metadata.json").string());
  EXPECT_EQ(listed(), std::vector<std::string>{"good"});
  // A rebuild skips it as well.
  write(root_ / "thread-index.dirty", "");
  EXPECT_EQ(listed(), std::vector<std::string>{"good"});
}

TEST_F(StoreTest, StrayBytesAfterTheMetadataAreRepairedOnLoad) {
  th::ThreadMetadata metadata = create("t1");
  const fs::path path = thread_path("t1") / "metadata.json";
  const std::string clean = read(path);
  write(path, clean + "\n  \"message_count\": 0\n}");
  EXPECT_EQ(run(store_->load_thread_metadata("t1")), metadata);
  EXPECT_EQ(read(path), clean);
}

TEST_F(StoreTest, ThreadRemovedByHandIsDroppedFromTheListing) {
  create("t1", 1);
  create("t2", 2);
  fs::remove_all(thread_path("t1"));
  EXPECT_EQ(listed(), std::vector<std::string>{"t2"});
  ASSERT_EQ(store::load_thread_index(root_)->threads.size(), 1u);
}

TEST_F(StoreTest, RebuildSkipsWhatIsNotAThread) {
  create("t1");
  fs::create_directories(root_ / "discovery-state");
  write(root_ / "discovery-state" / "metadata.json", read(thread_path("t1") / "metadata.json"));
  fs::create_directories(root_ / "no-metadata");
  write(root_ / "plain-file", "x");
  fs::create_directory_symlink(thread_path("t1"), root_ / "link");
  const store::ThreadIndex index = store::rebuild_thread_index(root_);
  ASSERT_EQ(index.threads.size(), 1u);
  EXPECT_EQ(index.threads[0].thread_id, "t1");
}

TEST_F(StoreTest, LockHeldByAnotherProcessDelaysATransaction) {
  const pid_t child = hold_lock_in_child(root_, 200);
  const th::ThreadMetadata created = create("t1");
  EXPECT_EQ(run(store_->load_thread_metadata("t1")), created);
  reap(child);
}

TEST_F(StoreTest, LockHeldPastTheTimeOutFailsWithoutTouchingFiles) {
  const pid_t child = hold_lock_in_child(root_, 400);
  const std::string message = failure(store::acquire_thread_index_lock(root_, std::chrono::milliseconds(50)));
  EXPECT_EQ(message, "timed out waiting for thread index lock " + (root_ / "thread-index.lock").string());
  reap(child);
  EXPECT_FALSE(fs::exists(root_ / "thread-index.json"));
}

TEST_F(StoreTest, FailedTransactionLeavesTheMarkerForTheNextReader) {
  create("t1");
  fs::create_directories(dir_.path() / "home" / "archived_threads" / "t2");
  EXPECT_EQ(failure(store_->create_thread(thread_metadata("t2", at(5)))), "thread t2 has been archived");
  EXPECT_FALSE(fs::exists(thread_path("t2") / "metadata.json"));
  EXPECT_TRUE(fs::exists(root_ / "thread-index.dirty"));
  EXPECT_EQ(listed(), std::vector<std::string>{"t1"});
  EXPECT_FALSE(fs::exists(root_ / "thread-index.dirty"));
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
