/*
 * Exercises AnalyticsStore against real SQLite files in temporary folders and checks what ends up
 * on disk. Most tests write through a store and read back with sql_rows, whose separate read-only
 * connection sees committed rows only. A manual clock fixes the time, so stored times and the
 * retention limit come out as exact numbers. The last three tests open more than one connection to
 * the same file, two of them from separate threads, to check waiting, log emptying and that rows
 * survive.
 */
#include "kelvo_usage_analytics/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "sql_rows.hpp"

namespace kelvo_usage_analytics {
namespace {

namespace fs = std::filesystem;
using testing::kDay;
using testing::sql_rows;

// A whole number of seconds, so clock_at loses nothing and the time reads back from the tables
// unchanged.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Takes milliseconds like the stores' times, but the clock is set in whole seconds: kNow + 999
// would give the same clock as kNow. Callers pass multiples of 1000.
std::shared_ptr<kelvo_base::ManualClock> clock_at(std::int64_t ms) {
  return std::make_shared<kelvo_base::ManualClock>(kelvo_base::DateTime::from_unix(ms / 1000));
}

TEST(AnalyticsStoreTest, OpenCreatesFoldersAndTheCurrentSchemaOnce) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = AnalyticsStore::default_path(dir.path() / "a" / "b");
  // Neither "a" nor "b" exists yet, so open has three folder levels to create before SQLite can
  // create the file.
  EXPECT_EQ(path, dir.path() / "a" / "b" / "analytics" / "usage.sqlite3");
  {
    auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
    EXPECT_EQ(store->counts(), RowCounts{});
  }
  // Both versions carry the same time because the manual clock stands still during open.
  EXPECT_EQ(sql_rows(path, "SELECT version, applied_at_ms FROM analytics_schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1|1700000000000", "2|1700000000000"}));
  // WAL mode is recorded in the database file itself, which is why a new connection reports it.
  EXPECT_EQ(sql_rows(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Whatever the umask, others may not read the user's usage.
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A second open finds the schema current and writes nothing.
  auto again = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow + kDay));
  // The clock is now a day later, so a rewritten migration row would raise MAX to 1700086400000.
  EXPECT_EQ(sql_rows(path, "SELECT COUNT(*), MAX(applied_at_ms) FROM analytics_schema_migrations"),
            std::vector<std::string>{"2|1700000000000"});
}

TEST(AnalyticsStoreTest, MigratesAVersionOneFileAndKeepsItsRows) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  {
    // The file as a build that knew only version 1 left it.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The offsets table here has no columns for a byte offset or a source size; the checks at the
    // end depend on that. The row for version 1 makes open start from there instead of creating
    // the tables again.
    db.exec(
        "CREATE TABLE analytics_schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);"
        "INSERT INTO analytics_schema_migrations VALUES (1, 5);"
        "CREATE TABLE sessions (thread_id TEXT PRIMARY KEY, workspace_key TEXT, workspace_label TEXT, provider TEXT,"
        " model TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
        "INSERT INTO sessions VALUES ('t1', NULL, NULL, 'p', 'm', 1, 2);"
        "CREATE TABLE ingested_event_offsets (source_path TEXT PRIMARY KEY, last_line INTEGER NOT NULL,"
        " source_mtime_ms INTEGER, updated_at_ms INTEGER NOT NULL);"
        "INSERT INTO ingested_event_offsets VALUES ('/x/events.jsonl', 7, 9, 9);");
  }
  auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  EXPECT_EQ(sql_rows(path, "SELECT version FROM analytics_schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sql_rows(path, "SELECT thread_id, provider FROM sessions"), std::vector<std::string>{"t1|p"});
  std::optional<ImportOffset> offset = store->import_offset("/x/events.jsonl");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->last_line, 7u);
  EXPECT_EQ(offset->source_mtime_ms, 9);
  // Values that version 1 never stored come back empty, not as zero, so a caller can tell
  // "unknown" from "at the start".
  EXPECT_FALSE(offset->byte_offset);
  EXPECT_FALSE(offset->source_size);
}

TEST(AnalyticsStoreTest, ADamagedFileFailsClearlyAndIsLeftAsItWas) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  // SQLite files begin with a fixed header text, so a run of "x" is refused as no database at all,
  // whatever its length.
  const std::string garbage(8192, 'x');
  {
    std::ofstream out(path, std::ios::binary);
    out << garbage;
  }
  try {
    AnalyticsStore::open(path, WorkspaceLabelMode::FullPath);
    FAIL() << "opened a damaged file";
  } catch (const kelvo_base::Error& error) {
    // what() holds the outer step with the path only; SQLite's own reason sits deeper and shows up
    // in format_chain.
    EXPECT_EQ(std::string(error.what()), "open analytics database " + path.string());
    EXPECT_NE(error.format_chain().find("file is not a database"), std::string::npos) << error.format_chain();
  }
  // Comparing every byte shows that the failed open neither repaired nor replaced the file, and
  // the next check that it left no log beside it.
  EXPECT_EQ(kelvo_base::read_file(path), garbage);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
}

TEST(AnalyticsStoreTest, TablesWithoutAVersionRowFailToOpen) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A sessions table with no migrations table: the file looks unversioned, so open starts at
    // version 1 and collides with the table already there.
    db.exec("CREATE TABLE sessions (thread_id TEXT)");
  }
  EXPECT_THROW(AnalyticsStore::open(path, WorkspaceLabelMode::FullPath), kelvo_base::Error);
  // Nothing of version 1 stayed behind: the batch and its row are one transaction.
  EXPECT_EQ(sql_rows(path, "SELECT COUNT(*) FROM analytics_schema_migrations"), std::vector<std::string>{"0"});
  // Asking sqlite_master yields no row for a missing table, where a SELECT from turns itself would
  // throw.
  EXPECT_EQ(sql_rows(path, "SELECT name FROM sqlite_master WHERE name = 'turns'"), std::vector<std::string>{});
}

TEST(AnalyticsStoreTest, AParentThatIsAFileFails) {
  kelvo_base::testing::TempDir dir;
  const fs::path file = dir.path() / "plain";
  // The temporary stream closes at the end of this statement, so the file exists before open tries
  // to use it as a folder.
  std::ofstream(file) << "x";
  try {
    AnalyticsStore::open(file / "usage.sqlite3", WorkspaceLabelMode::FullPath);
    FAIL();
  } catch (const kelvo_base::Error& error) {
    // The message names the folder that could not be made, not the database path below it.
    EXPECT_EQ(std::string(error.what()), "create analytics dir " + file.string());
  }
}

TEST(AnalyticsStoreTest, RetentionKeepsRecentRowsAndSessionsInUse) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  // With one day of retention the limit falls between these two: old is two days back, recent one
  // hour (86,400,000 / 24 = 3,600,000 ms).
  const std::int64_t old = kNow - 2 * kDay;
  const std::int64_t recent = kNow - kDay / 24;
  // Both sessions are equally old. Only the tool calls that stay behind under "kept" make the
  // difference between them.
  store->upsert_session({"kept", {}, {}, {}, {}, old, old});
  store->upsert_session({"gone", {}, {}, {}, {}, old, old});
  store->upsert_tool_call({"gone", "u", "old-call", "grep", old, {}, {}, "running", false});
  // Has no first time, only a recent second one, so the row must be judged by whichever time it
  // has. The next row has neither and must stay, as nothing shows it to be old.
  store->upsert_tool_call({"kept", "u", "recent-call", "grep", {}, recent, {}, "success", false});
  store->upsert_tool_call({"kept", "u", "timeless", "grep", {}, {}, {}, "running", false});
  store->upsert_turn({"gone", "old-turn", {}, {}, {}, old, {}, "running", {}});
  store->upsert_token_usage({"gone", "old-turn", {}, {}, old, 1, 1, 2, 0});

  // Zero days means no limit at all, not "delete everything before now": the old rows are all
  // still counted afterwards.
  EXPECT_EQ(store->apply_retention(0), 0u);
  EXPECT_EQ(store->counts(), (RowCounts{2, 1, 1, 3}));
  // The four are old-call, old-turn, its token row and the session "gone", which no remaining row
  // uses.
  EXPECT_EQ(store->apply_retention(1), 4u);
  EXPECT_EQ(sql_rows(path, "SELECT tool_id FROM tool_calls ORDER BY tool_id"),
            (std::vector<std::string>{"recent-call", "timeless"}));
  EXPECT_EQ(sql_rows(path, "SELECT thread_id FROM sessions"), std::vector<std::string>{"kept"});
  EXPECT_EQ(store->counts(), (RowCounts{1, 0, 0, 2}));
}

TEST(AnalyticsStoreTest, ClearAllEmptiesEveryDataTable) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  store->upsert_session({"t", {}, {}, {}, {}, 1, 1});
  store->upsert_turn({"t", "u", {}, {}, {}, 1, 2, "completed", {}});
  store->upsert_token_usage({"t", "u", {}, {}, 2, 1, 1, 2, 0});
  store->upsert_tool_call({"t", "u", "c", {}, 1, 2, 1, "success", false});
  store->record_import_offset("/e", {3, 4, 10, 10});
  // Fills daily_rollups first; otherwise the check for zero rows below would pass without
  // clear_all doing anything.
  store->refresh_daily_rollups();
  store->clear_all();
  EXPECT_EQ(store->counts(), RowCounts{});
  EXPECT_FALSE(store->import_offset("/e"));
  EXPECT_EQ(sql_rows(path, "SELECT COUNT(*) FROM daily_rollups"), std::vector<std::string>{"0"});
  // The version rows must survive, since the tables they describe still exist and the next open
  // relies on them.
  EXPECT_EQ(sql_rows(path, "SELECT COUNT(*) FROM analytics_schema_migrations"), std::vector<std::string>{"2"});
}

// Upserts compiled ahead write as they would have; one that cannot compile
// (its table gone) fails at its use with SQLite's reason, not before, and
// the others still write.
TEST(AnalyticsStoreTest, UpsertsPreparedAheadWriteAndAFailureWaitsForItsUse) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  store->prepare_upserts();
  // Repeating the call must do no harm; the writes below would show it if it did.
  store->prepare_upserts();
  store->upsert_session({"t", {}, {}, {}, {}, 1, 1});
  store->upsert_turn({"t", "u", {}, {}, {}, 1, 2, "completed", {}});
  store->upsert_token_usage({"t", "u", {}, {}, 2, 1, 1, 2, 0});
  store->upsert_tool_call({"t", "u", "c", {}, 1, 2, 1, "success", false});
  EXPECT_EQ(sql_rows(path, "SELECT thread_id, turn_id, total_tokens FROM token_usage"),
            std::vector<std::string>{"t|u|2"});

  const fs::path other = dir.path() / "other.sqlite3";
  auto broken = AnalyticsStore::open(other, WorkspaceLabelMode::FullPath, clock_at(kNow));
  // Dropped through a separate connection after open has created the schema. The temporary
  // connection closes at the end of the statement, before the store prepares anything.
  SQLite::Database(other.string(), SQLite::OPEN_READWRITE).exec("DROP TABLE token_usage");
  // Stands outside the try block, so a throw here, earlier than the upsert that needs the table,
  // fails the test.
  broken->prepare_upserts();
  broken->upsert_session({"t", {}, {}, {}, {}, 1, 1});
  try {
    broken->upsert_token_usage({"t", "u", {}, {}, 2, 1, 1, 2, 0});
    // ADD_FAILURE, unlike FAIL, does not return, so the sessions check at the end still runs.
    ADD_FAILURE() << "an upsert into a missing table wrote";
  } catch (const kelvo_base::Error& error) {
    EXPECT_NE(std::string(error.what()).find("no such table: token_usage"), std::string::npos) << error.what();
  }
  EXPECT_EQ(sql_rows(other, "SELECT thread_id FROM sessions"), std::vector<std::string>{"t"});
}


// The live recorder writes through its own connection while a request
// refreshes the rollups through another: the refresh reads token rows while it
// writes their sums, and must wait for the other writer, never fail at once.
TEST(AnalyticsStoreTest, RollupsRefreshWhileAnotherConnectionWrites) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  auto refresher = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  auto recorder = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  for (int i = 0; i < 300; ++i) {
    // Days repeat every 7 rows and models every 50, so a pair of both would first repeat at row
    // 350. All 300 rows therefore differ in day or model, which gives each refresh many sums to
    // write.
    refresher->upsert_token_usage(
        {"t", "turn-" + std::to_string(i), {}, "model-" + std::to_string(i % 50), kNow - (i % 7) * kDay, 1, 1, 2, 0});
  }
  std::atomic<bool> done{false};
  std::string recorder_error;
  // Exceptions are caught inside the thread because one that escapes ends the whole process. The
  // main thread reads recorder_error only after join, so the string needs no lock.
  std::thread writer([&] {
    try {
      for (int i = 0; !done.load(); ++i) {
        recorder->upsert_token_usage({"live", "turn-" + std::to_string(i), {}, "m", kNow, 1, 1, 2, 0});
      }
    } catch (const std::exception& e) {
      recorder_error = e.what();
    }
  });
  std::string refresh_error;
  try {
    // Caught here too, so that done is set and the thread joined even after a failure; destroying
    // a joinable thread would end the process.
    for (int round = 0; round < 40; ++round) EXPECT_GT(refresher->refresh_daily_rollups(), 0u);
  } catch (const std::exception& e) {
    refresh_error = e.what();
  }
  done = true;
  writer.join();
  EXPECT_EQ(refresh_error, "");
  EXPECT_EQ(recorder_error, "");
}

// Closing leaves the write-ahead log for the next process, which reads all
// of it back at open: an open copies a large log into the database and
// empties it, unless another connection still reads it.
TEST(AnalyticsStoreTest, AnOpenEmptiesALargeLogUnlessItIsStillRead) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  const fs::path log = dir.path() / "usage.sqlite3-wal";
  {
    auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
    for (int i = 0; i < 200; ++i) {
      store->upsert_token_usage({"t", "turn-" + std::to_string(i), {}, "m", kNow, 1, 1, 2, 0});
    }
  }
  // The rest means nothing unless the log is large at this point, so the test stops here if it is
  // not.
  ASSERT_GT(fs::file_size(log), 512u * 1024);
  {
    SQLite::Database reader(path.string(), SQLite::OPEN_READONLY);
    // BEGIN alone takes no snapshot in SQLite; the SELECT after it does. From then until COMMIT
    // this reader holds the log in use.
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM token_usage").getInt(), 200);
    auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
    // The open succeeds but must leave the log's content, and the row written next goes through
    // although the reader is still active.
    EXPECT_GT(fs::file_size(log), 0u);
    store->upsert_token_usage({"t", "late", {}, "m", kNow, 1, 1, 2, 0});
    reader.exec("COMMIT");
  }
  auto store = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  // The reader and the second store are closed by now, so this open can cut the log to zero bytes.
  // The 201 rows are the first 200 plus "late", all now read from the database itself.
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(store->counts().token_usage, 201u);
  EXPECT_EQ(sql_rows(path, "SELECT COUNT(*) FROM token_usage"), std::vector<std::string>{"201"});
}

// A long-lived writer empties the log while it stays open, as often as it
// takes up work, while another process's connection writes at once: the log
// stays near the bound instead of growing to the automatic checkpoint's
// 4 MB, the emptying never waits for the other writer, and no row is lost.
TEST(AnalyticsStoreTest, EmptyingTheLogWhileAnotherWriterCommitsLosesNoRow) {
  kelvo_base::testing::TempDir dir;
  const fs::path path = dir.path() / "usage.sqlite3";
  const fs::path log = dir.path() / "usage.sqlite3-wal";
  auto first = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  auto second = AnalyticsStore::open(path, WorkspaceLabelMode::FullPath, clock_at(kNow));
  constexpr int kRows = 600;
  // Each thread fills its own Writer, and the main thread looks at them only after both joins.
  struct Writer {
    std::string error;
    std::uintmax_t largest_log = 0;
  };
  const auto write = [&](AnalyticsStore& store, const std::string& thread, Writer& w) {
    try {
      for (int i = 0; i < kRows; ++i) {
        store.upsert_token_usage({thread, "turn-" + std::to_string(i), {}, "m", kNow, 1, 1, 2, 0});
        // Runs at i = 0, 20, 40 and so on, 30 times per writer, while the other thread goes on
        // committing.
        if (i % 20 == 0) store.empty_large_log();
        // The error_code overload does not throw. On failure it returns the largest uintmax_t,
        // which would then break the size bound checked below.
        std::error_code ec;
        w.largest_log = std::max(w.largest_log, fs::file_size(log, ec));
      }
    } catch (const std::exception& e) {
      w.error = e.what();
    }
  };
  Writer a;
  Writer b;
  std::thread one([&] { write(*first, "a", a); });
  std::thread two([&] { write(*second, "b", b); });
  one.join();
  two.join();
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  // Half the size at which the automatic checkpoint would step in, so only empty_large_log can
  // have kept the log this small.
  EXPECT_LT(std::max(a.largest_log, b.largest_log), 2u * 1024 * 1024);
  EXPECT_EQ(second->counts().token_usage, 2u * kRows);
  first.reset();
  second.reset();
  // The two thread ids keep the writers' rows apart, so a lost row shows up under the writer that
  // lost it.
  EXPECT_EQ(sql_rows(path, "SELECT thread_id, COUNT(*) FROM token_usage GROUP BY thread_id ORDER BY thread_id"),
            (std::vector<std::string>{"a|600", "b|600"}));
}

}  // namespace
}  // namespace kelvo_usage_analytics
