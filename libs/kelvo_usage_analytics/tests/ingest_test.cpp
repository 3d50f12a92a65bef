#include "kelvo_usage_analytics/ingest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "events_fixture.hpp"
#include "sql_rows.hpp"

namespace kelvo_usage_analytics {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Rows = std::vector<std::string>;

class IngestTest : public ::testing::Test {
 protected:
  void ingest(const ev::EventEnvelope& envelope) { AnalyticsIngestor(*store_).ingest_event(envelope); }
  Rows rows(const std::string& sql) { return sql_rows(path_, sql); }

  kelvo_base::testing::TempDir dir_;
  fs::path path_ = dir_.path() / "usage.sqlite3";
  std::shared_ptr<AnalyticsStore> store_ = AnalyticsStore::open(path_, WorkspaceLabelMode::FullPath);
};

TEST_F(IngestTest, AScriptedTurnBecomesItsRows) {
  const ev::EventEnvelope events[] = {
      inference_started("t1", "u1", "openai", "gpt-x", 900),
      thread_created("t1", 1000),
      turn_started("t1", "u1", 1000, "non_interactive"),
      inference_started("t1", "u1", "openai", "gpt-x", 1010),
      tool_started("t1", "u1", "c1", std::string("grep"), 1100),
      tool_completed("t1", "u1", "c1", std::string("grep"), false, 1350),
      tool_started("t1", "u1", "c2", std::nullopt, 1400),
      tool_completed("t1", "u1", "c2", std::nullopt, true, 1300),
      thread_loaded("t1", 1500),
      turn_completed("t1", "u1", Usage{10, 5, 15, 3}, 2000),
      turn_started("t1", "u1", 2500, "non_interactive"),  // replayed late: status and start stay
  };
  for (const auto& event : events) ingest(event);
  EXPECT_EQ(rows("SELECT * FROM sessions"), Rows{"t1|NULL|NULL|openai|gpt-x|900|1010"});
  EXPECT_EQ(rows("SELECT * FROM turns"), Rows{"t1|u1|openai|gpt-x|noninteractive|900|2000|completed|NULL"});
  EXPECT_EQ(rows("SELECT * FROM tool_calls ORDER BY tool_id"),
            (Rows{"t1|u1|c1|grep|1100|1350|250|success|0", "t1|u1|c2|NULL|1400|1300|0|error|1"}));
  EXPECT_EQ(rows("SELECT * FROM token_usage"), Rows{"t1|u1|NULL|NULL|2000|10|5|15|3"});
}

TEST_F(IngestTest, MergeRulesOfLateAndRepeatedEvents) {
  // A completion before its start: no duration, and the start keeps the status.
  ingest(tool_completed("t", "u", "c", std::string("read"), true, 500));
  ingest(tool_started("t", "u", "c", std::string("read"), 400));
  ingest(tool_completed("t", "u", "c", std::string("read"), false, 600));
  EXPECT_EQ(rows("SELECT started_at_ms, completed_at_ms, duration_ms, status, is_error FROM tool_calls"),
            Rows{"400|600|200|success|1"});

  ingest(turn_failed("t", "f", std::nullopt, Usage{0, 0, 0, 9}, 700));
  ingest(turn_interrupted("t", "i", Usage{1, 1, 2, 0}, 800));
  ingest(turn_completed("t", "i", Usage{4, 4, 8, 1}, 900));
  ingest(turn_completed("t", "i", Usage{5, 5, 10, 2}, 950));
  EXPECT_EQ(rows("SELECT turn_id, status, error_kind, completed_at_ms FROM turns ORDER BY turn_id"),
            (Rows{"f|failed|unknown|700", "i|completed|NULL|950"}));
  // No usage row for all-zero counts, whatever the cached count; the last report wins.
  EXPECT_EQ(rows("SELECT turn_id, recorded_at_ms, total_tokens, cached_prompt_tokens FROM token_usage"),
            Rows{"i|950|10|2"});
}

TEST_F(IngestTest, TheSinkWritesOnItsOwnThreadAndReportsFailures) {
  UsageAnalyticsExtension extension(store_);
  const auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-usage-analytics");
  ASSERT_EQ(manifest.provides.size(), 1u);
  EXPECT_EQ(manifest.provides[0].id, "usage-analytics");
  ASSERT_EQ(manifest.required_capabilities.size(), 1u);
  EXPECT_EQ(manifest.required_capabilities[0].id, "events.read.all");

  auto sink = std::make_shared<UsageAnalyticsSink>(store_);
  EXPECT_EQ(sink->id(), "usage-analytics");
  kelvo_base::Runtime runtime({.worker_threads = 1});
  runtime.block_on([](std::shared_ptr<UsageAnalyticsSink> sink) -> kelvo_base::Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto handling = sink->handle_event(std::make_shared<const ev::EventEnvelope>(
          tool_started("t", "u", "c" + std::to_string(i), std::string("grep"), i)));
      co_await std::move(handling);
    }
    // The turn's end waits until it and all before it are written.
    auto ending = sink->handle_event(std::make_shared<const ev::EventEnvelope>(turn_completed("t", "u", {}, 99)));
    co_await std::move(ending);
  }(sink));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tool_calls"), Rows{"50"});
  EXPECT_EQ(rows("SELECT status FROM turns"), Rows{"completed"});

  {
    SQLite::Database db(path_.string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE turns");
  }
  EXPECT_THROW(runtime.block_on([](std::shared_ptr<UsageAnalyticsSink> sink) -> kelvo_base::Task<void> {
    auto starting = sink->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", "v", 1)));
    co_await std::move(starting);
    auto ending = sink->handle_event(std::make_shared<const ev::EventEnvelope>(turn_completed("t", "v", {}, 2)));
    co_await std::move(ending);
  }(sink)),
               kelvo_base::Error);
  runtime.stop();
}

// The writer's thread ends after each turn's end and another takes the next
// events: every turn is written, and so is what came after the last end,
// once the sink goes.
TEST_F(IngestTest, TurnsAfterTheWritersThreadEndedAreWrittenToo) {
  auto sink = std::make_shared<UsageAnalyticsSink>(store_);
  kelvo_base::Runtime runtime({.worker_threads = 1});
  runtime.block_on([](std::shared_ptr<UsageAnalyticsSink> sink) -> kelvo_base::Task<void> {
    for (int turn = 0; turn < 3; ++turn) {
      const std::string id = "u" + std::to_string(turn);
      for (const ev::EventEnvelope& event :
           {turn_started("t", id, turn * 10), tool_started("t", id, "c" + id, std::string("grep"), turn * 10 + 1),
            turn_completed("t", id, {}, turn * 10 + 2)}) {
        auto handling = sink->handle_event(std::make_shared<const ev::EventEnvelope>(event));
        co_await std::move(handling);
      }
    }
    auto trailing =
        sink->handle_event(std::make_shared<const ev::EventEnvelope>(tool_started("t", "u3", "late", std::nullopt, 40)));
    co_await std::move(trailing);
  }(sink));
  sink.reset();
  runtime.stop();
  EXPECT_EQ(rows("SELECT turn_id, status FROM turns ORDER BY turn_id"),
            (Rows{"u0|completed", "u1|completed", "u2|completed"}));
  EXPECT_EQ(rows("SELECT tool_id FROM tool_calls ORDER BY tool_id"), (Rows{"cu0", "cu1", "cu2", "late"}));
}

// A sink says it has written what it was handed only once its writer has:
// not while an event waits in its queue (the writer still opening the
// store), and already when a waiting turn hears its rows are in.
TEST_F(IngestTest, AllWrittenOnlyOnceTheWriterHasWrittenWhatItWasHanded) {
  std::promise<void> opening;
  std::shared_future<void> open = opening.get_future().share();
  auto sink = std::make_shared<UsageAnalyticsSink>([this, open]() -> std::shared_ptr<AnalyticsStore> {
    open.wait();
    return store_;
  });
  EXPECT_TRUE(sink->all_written());
  kelvo_base::Runtime runtime({.worker_threads = 1});
  runtime.block_on(sink->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", "u", 1))));
  EXPECT_FALSE(sink->all_written());
  opening.set_value();
  runtime.block_on(sink->handle_event(std::make_shared<const ev::EventEnvelope>(turn_completed("t", "u", {}, 2))));
  EXPECT_TRUE(sink->all_written());
  EXPECT_EQ(rows("SELECT turn_id, status FROM turns"), (Rows{"u|completed"}));
  sink.reset();
  runtime.stop();
}

// A flush waits for rows that another process's lock holds up, within its
// deadline. One that gives up at its deadline stops the writer waiting for
// the lock, in a write or in the store's open: the sink ends at once, saying
// what it did not write.
TEST_F(IngestTest, AFlushWaitsForALockedStoreWithinItsDeadlineAndGivesUpAtIt) {
  using AtDeadline = kelvo_api::extension::EventSink::AtDeadline;
  std::vector<std::string> said;
  std::mutex saying;
  const AnalyticsWarn warn = [&](const std::string& line) {
    std::lock_guard lock(saying);
    said.push_back(line);
  };
  auto sink = std::make_shared<UsageAnalyticsSink>(store_, warn);
  SQLite::Database other(path_.string(), SQLite::OPEN_READWRITE);
  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto start = [&](const std::string& turn) {
    runtime.block_on(sink->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", turn, 1))));
  };
  const auto flush = [&](std::chrono::milliseconds limit, AtDeadline at) {
    return runtime.block_on(sink->flush(std::chrono::steady_clock::now() + limit, at));
  };

  other.exec("BEGIN IMMEDIATE");
  start("u0");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  EXPECT_TRUE(flush(std::chrono::seconds(30), AtDeadline::Keep));
  release.join();
  EXPECT_EQ(rows("SELECT turn_id FROM turns"), Rows{"u0"});

  other.exec("BEGIN IMMEDIATE");
  start("u1");
  EXPECT_FALSE(flush(std::chrono::milliseconds(100), AtDeadline::GiveUp));
  const auto ending = std::chrono::steady_clock::now();
  sink.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(3));  // the busy time-out is 5 s
  other.exec("COMMIT");
  EXPECT_EQ(rows("SELECT turn_id FROM turns"), Rows{"u0"});
  EXPECT_EQ(said, Rows{"warning: usage rows not written to " + path_.string() +
                       ": 1 event(s), 0 of them turn ends (database is locked)\n"});

  // Another connection makes a new file's tables while the sink opens it.
  const fs::path fresh = dir_.path() / "fresh.sqlite3";
  SQLite::Database making(fresh.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  making.exec("PRAGMA journal_mode=WAL");
  making.exec("BEGIN IMMEDIATE");
  making.exec("CREATE TABLE making (x)");
  auto lazy = std::make_shared<UsageAnalyticsSink>(
      [&]() { return AnalyticsStore::open(fresh, WorkspaceLabelMode::FullPath); }, warn);
  runtime.block_on(lazy->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", "w", 1))));
  EXPECT_FALSE(runtime.block_on(lazy->flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                                            AtDeadline::GiveUp)));
  const auto opening = std::chrono::steady_clock::now();
  lazy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - opening, std::chrono::seconds(3));
  runtime.stop();
  making.exec("COMMIT");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].rfind("warning: usage rows not written to the usage store: 1 event(s), 0 of them turn ends (", 0),
            0u)
      << said[1];
  EXPECT_NE(said[1].find("database is locked"), std::string::npos) << said[1];
}

// Another process's lock kept the store from opening: the sink keeps the
// events without holding the turns up, and opens again with its next batch
// or while a flush waits, so that every kept row is written. At most
// kMaxQueued are kept; one that gives up at its deadline says what it lost.
TEST_F(IngestTest, AStoreThatALockKeptFromOpeningIsOpenedAgainWithItsEventsKept) {
  using AtDeadline = kelvo_api::extension::EventSink::AtDeadline;
  std::atomic<bool> locked{true};
  std::vector<std::string> said;
  std::mutex saying;
  const auto sink_of = [&] {
    return std::make_shared<UsageAnalyticsSink>(
        [&]() -> std::shared_ptr<AnalyticsStore> {
          if (locked) throw StoreBusy("database is locked");
          return store_;
        },
        [&](const std::string& line) {
          std::lock_guard lock(saying);
          said.push_back(line);
        });
  };
  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto turn = [&](const std::shared_ptr<UsageAnalyticsSink>& into, const std::string& id) {
    runtime.block_on(into->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", id, 1))));
    runtime.block_on(into->handle_event(std::make_shared<const ev::EventEnvelope>(turn_completed("t", id, {}, 2))));
  };
  const auto flush = [&](const std::shared_ptr<UsageAnalyticsSink>& sink, std::chrono::milliseconds limit,
                         AtDeadline at) {
    return runtime.block_on(sink->flush(std::chrono::steady_clock::now() + limit, at));
  };

  // The next batch opens it.
  auto sink = sink_of();
  turn(sink, "u0");
  EXPECT_FALSE(sink->all_written());
  locked = false;
  turn(sink, "u1");
  EXPECT_TRUE(sink->all_written());
  EXPECT_EQ(rows("SELECT turn_id, status FROM turns ORDER BY turn_id"), (Rows{"u0|completed", "u1|completed"}));
  sink.reset();

  // A flush does, with no batch after.
  locked = true;
  sink = sink_of();
  turn(sink, "u2");
  EXPECT_FALSE(flush(sink, std::chrono::milliseconds(50), AtDeadline::Keep));
  locked = false;
  EXPECT_TRUE(flush(sink, std::chrono::seconds(30), AtDeadline::GiveUp));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM turns"), Rows{"3"});
  sink.reset();
  EXPECT_TRUE(said.empty());

  // The oldest past the bound go; a flush that gives up loses the rest.
  locked = true;
  sink = sink_of();
  for (int i = 0; i < 4098; ++i) {
    runtime.block_on(sink->handle_event(
        std::make_shared<const ev::EventEnvelope>(turn_started("t", "v" + std::to_string(i), 1))));
  }
  turn(sink, "v-last");
  EXPECT_FALSE(flush(sink, std::chrono::milliseconds(50), AtDeadline::GiveUp));
  EXPECT_TRUE(sink->all_written());
  sink.reset();
  runtime.stop();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM turns"), Rows{"3"});
  EXPECT_EQ(said, Rows{"warning: usage rows not written to the usage store: 4100 event(s), 1 of them turn ends "
                       "(database is locked)\n"});
}

// A store that cannot be opened for another reason (not a database, no
// permission: the opener said why) drops the events.
TEST_F(IngestTest, ALazySinkOpensItsStoreWithTheFirstEventAndGoesOnWithoutOne) {
  std::atomic<int> opened{0};
  const fs::path lazy_path = dir_.path() / "lazy" / "usage.sqlite3";
  auto sink = std::make_shared<UsageAnalyticsSink>([&]() -> std::shared_ptr<AnalyticsStore> {
    ++opened;
    return AnalyticsStore::open(lazy_path, WorkspaceLabelMode::FullPath);
  });
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(fs::exists(lazy_path));
  // A store that cannot be opened (the opener warned) drops the events: the
  // turn's end is not held up and fails nothing.
  auto missing = std::make_shared<UsageAnalyticsSink>([]() -> std::shared_ptr<AnalyticsStore> { return nullptr; });
  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto turn = [](std::shared_ptr<UsageAnalyticsSink> into) -> kelvo_base::Task<void> {
    auto starting = into->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", "u", 1)));
    co_await std::move(starting);
    auto ending = into->handle_event(std::make_shared<const ev::EventEnvelope>(turn_completed("t", "u", {}, 2)));
    co_await std::move(ending);
  };
  runtime.block_on(turn(sink));
  runtime.block_on(turn(sink));
  EXPECT_NO_THROW(runtime.block_on(turn(missing)));
  runtime.stop();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(sql_rows(lazy_path, "SELECT turn_id, status FROM turns"), Rows{"u|completed"});
}

// Opened ahead, the store is open before any event comes; the events then
// handed over are written as they would have been, and a second call (or
// one after the writer's thread ran) opens nothing more.
TEST_F(IngestTest, AStoreOpenedAheadOpensOnceAndTakesTheEventsAfter) {
  std::promise<void> opened;
  std::future<void> opening = opened.get_future();
  std::atomic<int> opens{0};
  auto sink = std::make_shared<UsageAnalyticsSink>([&]() -> std::shared_ptr<AnalyticsStore> {
    if (++opens == 1) opened.set_value();
    return store_;
  });
  sink->open_ahead();
  sink->open_ahead();
  // No event yet: the writer's thread opens the store by itself.
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(sink->all_written());
  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto turn = [](std::shared_ptr<UsageAnalyticsSink> into, std::string id) -> kelvo_base::Task<void> {
    auto starting = into->handle_event(std::make_shared<const ev::EventEnvelope>(turn_started("t", id, 1)));
    co_await std::move(starting);
    auto ending = into->handle_event(std::make_shared<const ev::EventEnvelope>(turn_completed("t", id, {}, 2)));
    co_await std::move(ending);
  };
  runtime.block_on(turn(sink, "u0"));
  sink->open_ahead();
  runtime.block_on(turn(sink, "u1"));
  EXPECT_TRUE(sink->all_written());
  sink.reset();
  runtime.stop();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(rows("SELECT turn_id, status FROM turns ORDER BY turn_id"), (Rows{"u0|completed", "u1|completed"}));
}

// A sink opened ahead that never gets an event stops at its end all the same.
TEST_F(IngestTest, ASinkOpenedAheadWithoutEventsStops) {
  std::atomic<int> opens{0};
  {
    UsageAnalyticsSink sink([&]() -> std::shared_ptr<AnalyticsStore> {
      ++opens;
      return store_;
    });
    sink.open_ahead();
  }
  EXPECT_LE(opens, 1);
}

}  // namespace
}  // namespace kelvo_usage_analytics
