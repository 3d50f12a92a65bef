// The item cache's fill begun with the store's read of a thread's item log
// ahead: it runs on its own, and the turn's start takes what it read (or the
// error it met) instead of reading the logs again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/threads/item_cache.hpp"

namespace kelvo_core::testing {
namespace {

namespace th = kelvo_api::thread;
using Part = th::ThreadItemLogSource::LogPart;

// The in-memory store with an item log of its own: one turn whose one item
// event is number 7; each load counted, held until released, or failing.
class ItemLogStore final : public kelvo_api::thread_store_testing::InMemoryThreadStore,
                           public th::ThreadItemLogSource {
 public:
  std::atomic<int> loads{0};
  std::atomic<int> reads_ahead{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};
  kelvo_base::Notify released;

  kelvo_base::Task<std::optional<th::ThreadItemLog>> load_item_log(std::string thread_id) override {
    ++loads;
    if (hold) {
      auto woken = released.notified();
      if (hold) co_await std::move(woken);
    }
    if (fail) throw kelvo_base::Error("item log of " + thread_id + " unreadable");
    th::ThreadItemLog log;
    log.turn_item_counts = {{"u", 2}};
    log.item_events = {th::ItemEventMark{7, "u", "u-m", th::ItemEventMark::Kind::Completed, false}};
    co_return log;
  }
  void read_item_log_ahead(std::string, LogPart part) override {
    ++reads_ahead;
    if (part == LogPart::Items && !short_logs) items_ahead = true;
  }
  bool item_log_read_ahead(const std::string&) const override { return items_ahead; }
  // Logs the load reads in place: nothing is read ahead.
  std::atomic<bool> short_logs{false};
  std::atomic<bool> items_ahead{false};
  void release() {
    hold = false;
    released.notify_waiters();
  }
};

class ItemCacheFillTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::Runtime> make_runtime() {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::make_shared<FakeEngine>());
    builder.thread_store_factory(std::make_shared<FixedStoreFactory>(store_));
    return runtime::Runtime::create(std::move(builder).build(), runtime::RuntimeConfig{});
  }
  // The thread's next item event number, when the cache holds it.
  static kelvo_base::Task<std::optional<std::uint64_t>> cached_next(runtime::Runtime& runtime, std::string thread_id) {
    auto [guard, cache] = co_await runtime.lock_thread_item_cache();
    if (!cache->contains_thread(thread_id)) co_return std::nullopt;
    co_return cache->next_item_event_seq(thread_id);
  }
  // Lets the runtime's other tasks run, up to a bound.
  static kelvo_base::Task<void> let_run(std::function<bool()> until) {
    for (int i = 0; i < 1000 && !until(); ++i) co_await kelvo_base::yield_now();
  }

  std::shared_ptr<ItemLogStore> store_ = std::make_shared<ItemLogStore>();
  kelvo_base::Runtime loop_;
};

TEST_F(ItemCacheFillTest, TheItemLogsReadAheadBeginsTheFillThatTheTurnTakes) {
  auto runtime = make_runtime();
  loop_.block_on([](runtime::Runtime& runtime, ItemLogStore& store) -> kelvo_base::Task<void> {
    co_await runtime.read_thread_item_log_ahead("t", Part::Events);
    co_await kelvo_base::yield_now();
    EXPECT_EQ(store.loads, 0) << "the event log's part alone begins no fill";
    co_await runtime.read_thread_item_log_ahead("t", Part::Items);
    bool filled = false;
    for (int i = 0; i < 1000 && !filled; ++i) {
      const std::optional<std::uint64_t> next = co_await cached_next(runtime, "t");
      filled = next.has_value();
      if (!filled) co_await kelvo_base::yield_now();
    }
    // Filled before anyone asked, from the one read.
    EXPECT_TRUE(filled);
    co_await runtime.ensure_thread_item_cache("t");
    EXPECT_EQ(store.loads, 1);
    const std::optional<std::uint64_t> next = co_await cached_next(runtime, "t");
    EXPECT_EQ(next, std::optional<std::uint64_t>(8));
    // A cached thread is not read ahead again.
    const int reads = store.reads_ahead;
    co_await runtime.read_thread_item_log_ahead("t", Part::Items);
    EXPECT_EQ(store.reads_ahead, reads);

    // Short logs, read by the load itself: the turn's ask reads them.
    store.short_logs = true;
    store.items_ahead = false;
    co_await runtime.read_thread_item_log_ahead("s", Part::Items);
    for (int i = 0; i < 10; ++i) co_await kelvo_base::yield_now();
    EXPECT_EQ(store.loads, 1);
    co_await runtime.ensure_thread_item_cache("s");
    EXPECT_EQ(store.loads, 2);
  }(*runtime, *store_));
}

TEST_F(ItemCacheFillTest, AnAskDuringTheFillWaitsForItAndAFailedFillsErrorGoesToTheFirstAsk) {
  auto runtime = make_runtime();
  loop_.block_on([](runtime::Runtime& runtime, ItemLogStore& store) -> kelvo_base::Task<void> {
    store.hold = true;
    co_await runtime.read_thread_item_log_ahead("w", Part::Items);
    // A second read ahead while the fill is under way begins nothing more.
    co_await runtime.read_thread_item_log_ahead("w", Part::Items);
    EXPECT_EQ(store.reads_ahead, 1);
    auto asking = kelvo_base::spawn(runtime.ensure_thread_item_cache("w"));
    co_await let_run([&store] { return store.loads >= 1; });
    for (int i = 0; i < 10; ++i) co_await kelvo_base::yield_now();
    EXPECT_FALSE(asking.is_finished()) << "the ask waits for the fill under way";
    store.release();
    co_await asking.join();
    EXPECT_EQ(store.loads, 1) << "the ask read nothing again";
    const std::optional<std::uint64_t> next = co_await cached_next(runtime, "w");
    EXPECT_EQ(next, std::optional<std::uint64_t>(8));

    // The fill fails: the first ask meets its error, as its own read would
    // have; the next one reads again.
    store.fail = true;
    co_await runtime.read_thread_item_log_ahead("x", Part::Items);
    std::string failure;
    try {
      co_await runtime.ensure_thread_item_cache("x");
    } catch (const std::exception& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, "item log of x unreadable");
    EXPECT_EQ(store.loads, 2);
    store.fail = false;
    co_await runtime.ensure_thread_item_cache("x");
    EXPECT_EQ(store.loads, 3);
    const std::optional<std::uint64_t> again = co_await cached_next(runtime, "x");
    EXPECT_EQ(again, std::optional<std::uint64_t>(8));
  }(*runtime, *store_));
}

}  // namespace
}  // namespace kelvo_core::testing
