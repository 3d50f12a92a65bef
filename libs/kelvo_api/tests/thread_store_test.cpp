/*
 * Runs the shared ThreadStoreContract suite against the in-memory thread store, then pins
 * behaviour of that store in tests of its own. Each of those tests gets a store from the fixture's
 * factory, creates a thread in it, and drives every asynchronous call to its end through run()
 * before the next one starts. A thread must exist before events are appended to it or its history
 * is read, so the create_thread call comes first in each test. Stores made by one factory see the
 * same threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_api/testing/thread_store_contract.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_api::thread_store_testing {
namespace {

// Type argument for the contract suite, which needs a default way to obtain a factory. Every
// factory() call builds a separate factory object, unlike the fixture below, which keeps one for
// the whole test.
struct InMemoryStoreEnv {
  std::shared_ptr<thread::ThreadStoreFactory> factory() { return std::make_shared<InMemoryThreadStoreFactory>(); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, ThreadStoreContract, ::testing::Types<InMemoryStoreEnv>);

namespace {

class InMemoryThreadStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Declared before the factory, so it is destroyed after it.
  kelvo_base::Runtime runtime_;
  InMemoryThreadStoreFactory factory_{"/var/kelvo/threads"};
};

TEST_F(InMemoryThreadStoreTest, StoresOfOneFactoryShareTheirThreads) {
  const std::shared_ptr<thread::ThreadStore> first = factory_.create();
  const std::shared_ptr<thread::ThreadStore> second = factory_.create();
  run(first->create_thread(thread_metadata("shared", at(1))));

  EXPECT_TRUE(run(second->load_thread_metadata("shared")).has_value());
  EXPECT_EQ(second->id(), factory_.id());
  EXPECT_EQ(second->local_thread_root(), "/var/kelvo/threads");
  EXPECT_EQ(second->context_artifact_store(), std::nullopt);
}

// Archiving hides a thread from the list and refuses new events, yet loading and metadata updates
// go on working. A second archive call still returns true, since the result says whether the
// thread exists, not whether its state changed.
TEST_F(InMemoryThreadStoreTest, ArchivedThreadStillLoadsAndTakesMetadataUntilDeleted) {
  const std::shared_ptr<thread::ThreadStore> store = factory_.create();
  run(store->create_thread(thread_metadata("t", at(1))));
  run(store->append_event("t", turn_started("t", "turn-1", at(2))));
  ASSERT_TRUE(run(store->archive_thread("t")));
  EXPECT_TRUE(run(store->archive_thread("t"))) << "the thread still exists";

  thread::ThreadMetadata renamed = thread_metadata("t", at(3));
  renamed.title = "Renamed";
  EXPECT_EQ(run(store->update_thread_metadata(renamed)), renamed);
  const std::optional<thread::ThreadSnapshot> snapshot = run(store->load_thread("t"));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->metadata, renamed);
  EXPECT_EQ(snapshot->events.size(), 1u);
  EXPECT_TRUE(run(store->list_threads()).empty()) << "metadata updates do not bring it back to the list";
  EXPECT_THROW(run(store->append_event("t", turn_started("t", "turn-2", at(4)))), kelvo_base::Error);

  ASSERT_TRUE(run(store->delete_thread("t")));
  EXPECT_EQ(run(store->load_thread("t")), std::nullopt);
}

TEST_F(InMemoryThreadStoreTest, HistoryPageKeepsToTheByteBudgetButAlwaysShowsOneTurn) {
  const std::shared_ptr<thread::ThreadStore> store = factory_.create();
  run(store->create_thread(thread_metadata("t", at(1))));
  for (const char* turn : {"turn-1", "turn-2", "turn-3"}) {
    // The digit of the turn name doubles as its time: "turn-2"[5] is '2', and '2' - '0' gives
    // at(2), so the turns are in rising time order.
    run(store->append_event("t", turn_started("t", turn, at(turn[5] - '0'))));
  }

  // One byte is too small for a turn, but the newest one comes back anyway. Without that rule a
  // caller could page forever without progress.
  const auto one = run(store->read_history_page("t", thread::ThreadHistoryPageRequest{std::nullopt, 10, 1}));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->turns.size(), 1u);
  EXPECT_EQ(one->turns[0].turn_id, "turn-3");
  EXPECT_TRUE(one->has_more());

  const auto all = run(store->read_history_page("t", thread::ThreadHistoryPageRequest{std::nullopt, 0, 1 << 20}));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->turns.size(), 1u) << "a limit of 0 still returns one turn";
}

TEST_F(InMemoryThreadStoreTest, MalformedCursorsFailWithTheirReason) {
  const std::shared_ptr<thread::ThreadStore> store = factory_.create();
  run(store->create_thread(thread_metadata("t", at(1))));
  struct Case {
    const char* cursor;
    const char* message;
  };
  // A cursor is JSON text written as hex. "abc" has an odd number of digits and "zz" has no hex
  // digits, so neither decodes. The last one decodes well but names a turn the thread lacks, hence
  // the different message.
  const Case cases[] = {
      {"abc", "invalid history cursor"},
      {"zz", "invalid history cursor"},
      {"7b7d", "invalid history cursor"},  // {}: names no turn
      // {"thread":"t","turn":"gone"}
      {"7b22746872656164223a2274222c227475726e223a22676f6e65227d", "history cursor no longer exists"},
  };
  for (const Case& c : cases) {
    try {
      run(store->read_history_page("t", thread::ThreadHistoryPageRequest{std::string(c.cursor), 10, 1 << 20}));
      // Reached only if the call did not throw. It records the failure without leaving the test,
      // so the remaining cursors are still tried.
      ADD_FAILURE() << "accepted " << c.cursor;
    } catch (const kelvo_base::Error& error) {
      EXPECT_STREQ(error.what(), c.message) << c.cursor;
    }
  }
  EXPECT_THROW(run(store->list_threads_page(thread::ThreadListQuery{std::nullopt, std::string("next")})),
               kelvo_base::Error);
}

}  // namespace
}  // namespace kelvo_api::thread_store_testing
