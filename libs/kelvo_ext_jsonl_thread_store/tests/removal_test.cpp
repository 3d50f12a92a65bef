/*
 * Runs archiving, deleting and the check before a mutation against a real store in a temporary
 * directory, then looks at the folders left on disk. Threads are made through the store, and the
 * refusal cases then damage the folder by hand, so each refusal meets a thread that was sound
 * until one thing changed. A refused call has to leave the thread folder in place. The last test
 * needs no store, as it checks path arithmetic alone.
 */
#include <gtest/gtest.h>

#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;

class RemovalTest : public StoreTest {
 protected:
  // Spelled out by hand rather than taken from archived_threads_root, so a change of that function
  // shows up as a failure here.
  fs::path archive(const std::string& id) const { return dir_.path() / "home" / "archived_threads" / id; }
  // Both removals refuse with the same message and change nothing.
  void expect_refused(const std::string& id, const std::string& message) {
    // The id must have no archive folder yet, since the last check takes one as a sign that the
    // refused archive moved something.
    const std::string before = read(thread_path(id) / "metadata.json");
    EXPECT_EQ(failure(store_->archive_thread(id)), message) << id;
    EXPECT_EQ(failure(store_->delete_thread(id)), message) << id;
    EXPECT_EQ(read(thread_path(id) / "metadata.json"), before);
    EXPECT_FALSE(fs::exists(archive(id)));
  }
};

TEST_F(RemovalTest, ArchiveMovesTheFolderAndDeleteRemovesIt) {
  create("t1");
  run(store_->append_event("t1", turn_started("t1", "u1", at(2))));
  ASSERT_TRUE(run(store_->archive_thread("t1")));
  EXPECT_FALSE(fs::exists(thread_path("t1")));
  EXPECT_TRUE(fs::exists(archive("t1") / "events.jsonl"));
  // A thread that is gone gives false, not an exception, which run would let through and so fail
  // the test.
  EXPECT_FALSE(run(store_->archive_thread("t1")));
  EXPECT_EQ(failure(store_->create_thread(thread_metadata("t1", at(3)))), "thread t1 has been archived");

  create("t2");
  ASSERT_TRUE(run(store_->delete_thread("t2")));
  EXPECT_FALSE(fs::exists(thread_path("t2")));
  EXPECT_FALSE(fs::exists(archive("t2")));
  create("t2");  // the id can be used again
  EXPECT_EQ(listed(), std::vector<std::string>{"t2"});
}

TEST_F(RemovalTest, DeleteOfAMissingThreadLeavesTheIndexAlone) {
  create("t1");
  const std::string index = read(root_ / "thread-index.json");
  EXPECT_FALSE(run(store_->delete_thread("nothing")));
  EXPECT_EQ(read(root_ / "thread-index.json"), index);
}

TEST_F(RemovalTest, RefusesFoldersThatAreNotTheStoresOwn) {
  create("taken");
  fs::create_directories(archive("taken"));
  EXPECT_EQ(failure(store_->archive_thread("taken")), "archived thread already exists");
  // This remove takes only an empty directory and throws otherwise, so it also shows that nothing
  // was moved inside.
  fs::remove(archive("taken"));

  th::ThreadMetadata nested = thread_metadata("nested", at(1));
  // The workspace lies inside the thread's own folder, so removing the thread would take the work
  // along with it.
  nested.workspace = (thread_path("nested") / "work").string();
  run(store_->create_thread(nested));
  expect_refused("nested", "thread directory contains its workspace");

  create("linked");
  fs::create_symlink("/etc/hostname", thread_path("linked") / "link");
  expect_refused("linked", "invalid link in saved thread");

  create("other");
  // Still valid JSON, but it names "someone" while the folder is "other".
  write(thread_path("other") / "metadata.json", kelvo_base::to_json_pretty(thread_metadata("someone", at(1))));
  expect_refused("other", "mismatched thread metadata");

  create("trailing");
  write(thread_path("trailing") / "metadata.json", read(thread_path("trailing") / "metadata.json") + "}");
  EXPECT_NE(failure(store_->delete_thread("trailing")), "");
  EXPECT_TRUE(fs::exists(thread_path("trailing")));

  create("real");
  // The alias resolves to a real thread under another id; the refusal must leave its target
  // standing.
  fs::create_directory_symlink(thread_path("real"), root_ / "alias");
  EXPECT_EQ(failure(store_->delete_thread("alias")), "invalid thread directory");
  EXPECT_TRUE(fs::exists(thread_path("real")));
}

TEST_F(RemovalTest, MutationChecks) {
  create("t1");
  const std::pair<std::string, std::string> cases[] = {
      {"discovery-state", "reserved thread directory"},
      {".hidden", "invalid saved thread id"},
      {"a/b", "invalid saved thread id"},
      {"runtime", "invalid saved thread id"},
  };
  for (const auto& [id, message] : cases) EXPECT_EQ(failure(store_->validate_thread_mutation(id, false)), message);
  ASSERT_TRUE(run(store_->archive_thread("t1")));
  EXPECT_EQ(failure(store_->validate_thread_mutation("t1", true)), "thread t1 has been archived");
  // With false the archived id passes, although its folder has left the thread root.
  EXPECT_EQ(failure(store_->validate_thread_mutation("t1", false)), "");
}

TEST(ArchiveRoot, LiesBesideTheThreadRoot) {
  EXPECT_EQ(store::archived_threads_root("/home/u/.kelvo/threads"), fs::path("/home/u/.kelvo/archived_threads"));
  // A bare relative root has no parent, so the result stays relative too.
  EXPECT_EQ(store::archived_threads_root("threads"), fs::path("archived_threads"));
  EXPECT_EQ(store::archived_thread_dir("/data/threads", "t1"), fs::path("/data/archived_threads/t1"));
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
