// Events a loop worker hands to defer_event wait in memory and are written
// in batches: at the loop's idle moment, before the store's other
// operations, past a bound, and when the store goes.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
namespace tr = kelvo_api::transcript;
using kelvo_api::events::EventEnvelope;
using namespace std::chrono_literals;

std::string logged_line(const EventEnvelope& envelope) { return kelvo_base::to_json_string(envelope) + "\n"; }

// The loop writes at its idle moment; on a loaded machine a short sleep's
// own wake-up can be ready work before that moment comes, so the tests wait
// for what the idle write does (bounded) instead of a fixed time.
template <class Done>
kelvo_base::Task<void> until_written(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i) co_await kelvo_base::sleep(1ms);
}

// One worker: nothing but the test's own task makes the loop busy or idle.
class DeferredEventsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void create(const std::string& id) { run(store_->create_thread(thread_metadata(id, at(1)))); }

  std::string log(const std::string& id) const {
    const fs::path path = root_ / id / "events.jsonl";
    return fs::exists(path) ? kelvo_base::read_file(path) : std::string();
  }

  // "thread turn: failure" per failure told.
  std::vector<std::string> told() {
    std::lock_guard lock(told_->mutex);
    return told_->failures;
  }

  struct Told {
    std::mutex mutex;
    std::vector<std::string> failures;
  };
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
  std::shared_ptr<const th::AppendFailureHandler> handler_ = std::make_shared<const th::AppendFailureHandler>(
      [told = told_](const std::string& thread_id, const std::optional<std::string>& turn_id,
                     const std::string& failure) {
        std::lock_guard lock(told->mutex);
        told->failures.push_back(thread_id + " " + turn_id.value_or("-") + ": " + failure);
      });

  TempDir dir_;
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  fs::path root_ = dir_.path() / "home" / "threads";
  std::shared_ptr<JsonlThreadStore> store_ = make_thread_store(root_);
};

TEST_F(DeferredEventsTest, RecordsKeepTheirOrderAroundItemsAndTurnEndsOfTwoThreads) {
  create("a");
  create("b");
  const auto a1 = turn_started("a", "u1", at(2));
  const auto b1 = turn_started("b", "u1", at(2));
  const auto item = transcript_item_appended("a", "u1", at(3), tr::UserMessage::from_text("hi"));
  const auto a2 = turn_started("a", "u2", at(4));
  const auto b2 = turn_started("b", "u2", at(4));
  const auto a3 = turn_started("a", "u3", at(5));
  const auto ended = turn_completed("a", "u1", at(6), usage(1, 2), "stop");
  const auto a4 = turn_started("a", "u4", at(7));
  run([&]() -> kelvo_base::Task<void> {
    EXPECT_TRUE(store_->defer_event("a", a1, handler_));
    EXPECT_TRUE(store_->defer_event("b", b1, handler_));
    EXPECT_EQ(log("a"), "");
    // The item is written after what waited for its thread.
    co_await store_->append_event("a", item);
    EXPECT_EQ(log("a"), logged_line(a1) + logged_line(item));
    EXPECT_TRUE(store_->defer_event("a", a2, handler_));
    EXPECT_TRUE(store_->defer_event("b", b2, handler_));
    EXPECT_TRUE(store_->defer_event("a", a3, handler_));
    co_await store_->append_event("a", ended);
    EXPECT_EQ(log("a"), logged_line(a1) + logged_line(item) + logged_line(a2) + logged_line(a3) + logged_line(ended));
    // Nothing else to do: the loop writes it.
    EXPECT_TRUE(store_->defer_event("a", a4, handler_));
    EXPECT_EQ(log("a").find(logged_line(a4)), std::string::npos);
    co_await until_written([&] { return log("a").find(logged_line(a4)) != std::string::npos; });
    EXPECT_EQ(log("a"), logged_line(a1) + logged_line(item) + logged_line(a2) + logged_line(a3) + logged_line(ended) +
                            logged_line(a4));
  }());
  EXPECT_EQ(log("b"), logged_line(b1) + logged_line(b2));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(DeferredEventsTest, AReadRightAfterADeferredEventFindsIt) {
  create("a");
  const auto a1 = turn_started("a", "u1", at(2));
  const auto snapshot = run([&]() -> kelvo_base::Task<std::optional<th::ThreadSnapshot>> {
    EXPECT_TRUE(store_->defer_event("a", a1, handler_));
    co_return co_await store_->load_thread("a");
  }());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->events, std::vector<EventEnvelope>{a1});
}

TEST_F(DeferredEventsTest, AStoreThatGoesWritesWhatWaits) {
  create("a");
  const auto a1 = turn_started("a", "u1", at(2));
  run([&]() -> kelvo_base::Task<void> {
    auto other = make_thread_store(root_);
    EXPECT_TRUE(other->defer_event("a", a1, handler_));
    other.reset();
    EXPECT_EQ(log("a"), logged_line(a1));
    co_return;
  }());
}

TEST_F(DeferredEventsTest, AThreadsRecordsAreWrittenOnceSixtyFourWait) {
  create("a");
  std::vector<EventEnvelope> events;
  std::string lines;
  for (int i = 0; i < 64; ++i) {
    events.push_back(turn_started("a", "u" + std::to_string(i), at(i)));
    lines += logged_line(events.back());
  }
  run([&]() -> kelvo_base::Task<void> {
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(store_->defer_event("a", events[i], handler_));
    EXPECT_EQ(log("a"), "");
    EXPECT_TRUE(store_->defer_event("a", events[63], handler_));
    EXPECT_EQ(log("a"), lines);
    co_return;
  }());
}

// Another process archived the thread meanwhile: each record lost is told,
// with its own turn.
TEST_F(DeferredEventsTest, AFailedWriteIsToldOncePerRecord) {
  create("a");
  const auto a0 = turn_started("a", "u0", at(1));
  run(store_->append_event("a", a0));
  const fs::path archived = dir_.path() / "home" / "archived_threads";
  fs::create_directories(archived);
  fs::rename(root_ / "a", archived / "a");
  run([&]() -> kelvo_base::Task<void> {
    EXPECT_TRUE(store_->defer_event("a", turn_started("a", "u1", at(2)), handler_));
    EXPECT_TRUE(store_->defer_event("a", turn_started("a", "u1", at(3)), handler_));
    EXPECT_TRUE(store_->defer_event("a", turn_started("a", "u2", at(4)), handler_));
    co_await until_written([&] { return told().size() >= 3; });
  }());
  const std::string why = ": thread a has been archived";
  EXPECT_EQ(told(), (std::vector<std::string>{"a u1" + why, "a u1" + why, "a u2" + why}));
  EXPECT_EQ(kelvo_base::read_file(archived / "a" / "events.jsonl"), logged_line(a0));
}

// Tasks on several workers defer, read and end turns at once: every record
// is written once, each task's in the order it gave them.
TEST(DeferredEventsRaceTest, ConcurrentWritersKeepEachOnesOrder) {
  TempDir dir;
  const fs::path root = dir.path() / "threads";
  auto store = make_thread_store(root);
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 4}};
  for (const char* id : {"a", "b"}) runtime.block_on(store->create_thread(thread_metadata(id, at(1))));
  auto handler = std::make_shared<const th::AppendFailureHandler>(
      [](const std::string&, const std::optional<std::string>&, const std::string& failure) {
        ADD_FAILURE() << failure;
      });
  constexpr int kTasks = 4;
  constexpr int kEach = 150;
  runtime.block_on([](std::shared_ptr<JsonlThreadStore> store,
                      std::shared_ptr<const th::AppendFailureHandler> handler) -> kelvo_base::Task<void> {
    std::vector<kelvo_base::JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(kelvo_base::spawn([](std::shared_ptr<JsonlThreadStore> store,
                                           std::shared_ptr<const th::AppendFailureHandler> handler,
                                           int t) -> kelvo_base::Task<void> {
        const std::string id = t % 2 == 0 ? "a" : "b";
        for (int i = 0; i < kEach; ++i) {
          const std::string turn = "t" + std::to_string(t) + "-" + std::to_string(i);
          if (i % 50 == 49) {
            co_await store->append_event(id, turn_completed(id, turn, at(i)));
          } else if (!store->defer_event(id, turn_started(id, turn, at(i)), handler)) {
            ADD_FAILURE() << "not taken";
          }
          if (i % 7 == 0) co_await kelvo_base::yield_now();
          if (i % 40 == 0) (void)co_await store->load_thread(id);
        }
      }(store, handler, t)));
    }
    for (auto& task : tasks) co_await task.join();
  }(store, handler));
  for (const char* id : {"a", "b"}) {
    const auto snapshot = runtime.block_on(store->load_thread(id));
    ASSERT_TRUE(snapshot);
    std::vector<int> next(kTasks, 0);
    for (const EventEnvelope& envelope : snapshot->events) {
      const std::string turn = envelope.turn_id.value_or("");
      const int t = turn[1] - '0';
      EXPECT_EQ(turn, "t" + std::to_string(t) + "-" + std::to_string(next[t]++));
    }
    for (int t = id[0] == 'a' ? 0 : 1; t < kTasks; t += 2) EXPECT_EQ(next[t], kEach) << id << " task " << t;
  }
}

// Off a worker, with no handler, and for the events that must be on disk
// before they are published, the caller appends at once.
// A turn's tool items whose metadata only waits for a later write wait in
// the queue too, in order with the plain records; the metadata still gets
// their time, and a message (written at once) writes them first.
TEST_F(DeferredEventsTest, ToolItemsWhoseMetadataWaitsAreTaken) {
  auto clock = std::make_shared<kelvo_base::ManualClock>(at(100));
  const std::shared_ptr<const kelvo_base::Clock> previous = kelvo_base::set_default_clock(clock);
  struct Restore {
    std::shared_ptr<const kelvo_base::Clock> previous;
    ~Restore() {
      kelvo_base::set_default_clock(previous);
      store::forget_unwritten_metadata();
    }
  } restore{previous};
  create("a");
  const tr::TranscriptItem call = tr::ToolCallRecord{"c1", "shell", "{}"};
  const auto started = turn_started("a", "u1", at(2));
  const auto message = transcript_item_appended("a", "u1", at(3), tr::UserMessage::from_text("hi"));
  const auto called = transcript_item_appended("a", "u1", at(4), call);
  const auto plain = turn_started("a", "u2", at(5));
  const auto answer = transcript_item_appended("a", "u1", at(6), tr::AssistantMessage{"done", {}});
  run([&]() -> kelvo_base::Task<void> {
    co_await store_->append_event("a", started);
    co_await store_->append_event("a", message);
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(store_->defer_event("a", called, handler_));
    EXPECT_TRUE(store_->defer_event("a", plain, handler_));
    EXPECT_EQ(log("a"), logged_line(started) + logged_line(message));
    const auto metadata = co_await store_->load_thread_metadata("a");
    EXPECT_EQ(metadata->updated_at, clock->now()) << "the waiting item's time is read";
    EXPECT_EQ(log("a"), logged_line(started) + logged_line(message))
        << "the file as this store wrote it is read without the log: the items go on waiting";
    // Another writer's file is read afresh, which may look at the log: the
    // waiting items are written first.
    const fs::path file = root_ / "a" / "metadata.json";
    auto retitled = kelvo_base::from_json_text<th::ThreadMetadata>(kelvo_base::read_file(file));
    retitled.title = "retitled";
    kelvo_base::write_file_atomic(file, kelvo_base::to_json_pretty(retitled));
    const auto fresh = co_await store_->load_thread_metadata("a");
    EXPECT_EQ(fresh->title, "retitled");
    EXPECT_EQ(fresh->updated_at, clock->now()) << "the waiting item's time is read";
    EXPECT_EQ(log("a"), logged_line(started) + logged_line(message) + logged_line(called) + logged_line(plain));
    EXPECT_FALSE(store_->defer_event("a", answer, handler_)) << "a message rewrites the metadata at once";
  }());
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(DeferredEventsTest, SomeEventsAreNeverTaken) {
  create("a");
  EXPECT_FALSE(store_->defer_event("a", turn_started("a", "u1", at(2)), handler_));
  const std::vector<EventEnvelope> written_at_once = {
      transcript_item_appended("a", "u1", at(3), tr::UserMessage::from_text("hi")),
      turn_completed("a", "u1", at(4), usage(1, 2), "stop"),
      turn_failed("a", "u1", at(5), "broken"),
      turn_interrupted("a", "u1", at(6)),
  };
  run([&]() -> kelvo_base::Task<void> {
    for (const EventEnvelope& event : written_at_once) {
      EXPECT_FALSE(store_->defer_event("a", event, handler_)) << event.kind;
    }
    EXPECT_FALSE(store_->defer_event("a", turn_started("a", "u1", at(2)), nullptr));
    co_return;
  }());
  EXPECT_EQ(log("a"), "");
}

// A finished item carries its whole text: a long one is written at once,
// in pieces, rather than held in the queue as one line.
TEST_F(DeferredEventsTest, AFinishedItemWithALongTextIsWrittenAtOnce) {
  create("a");
  const auto finished = [](std::size_t bytes) {
    kelvo_api::events::core_events::InferenceEventReceived received{
        "a", "u1",
        kelvo_api::inference_events::OutputItemCompleted{
            kelvo_base::Json{{"type", "message"}, {"text", std::string(bytes, 'x')}}},
        at(3)};
    return envelope(kelvo_api::events::EventKind::InferenceEventReceived, kelvo_base::to_json(received));
  };
  run([&]() -> kelvo_base::Task<void> {
    EXPECT_TRUE(store_->defer_event("a", finished(10), handler_));
    EXPECT_FALSE(store_->defer_event("a", finished(std::size_t{1} << 20), handler_));
    co_return;
  }());
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
