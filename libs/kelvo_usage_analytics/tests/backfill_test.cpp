/*
 * Exercises backfill_analytics against a real SQLite store and a scratch folder of thread logs.
 * The fixture writes events.jsonl files, mostly with a metadata.json beside them, runs the import,
 * and checks both the returned report and the rows that reached the database. Most tests run the
 * import more than once against one store, because the offsets kept from an earlier run decide
 * which lines the next one reads. Event text comes from the builders in the events fixture, whose
 * times are small millisecond values that reappear in the expected rows.
 */
#include "kelvo_usage_analytics/backfill.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "events_fixture.hpp"
#include "sql_rows.hpp"

namespace kelvo_usage_analytics {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Rows = std::vector<std::string>;

// A threads folder as the thread store lays it out.
class BackfillTest : public ::testing::Test {
 protected:
  fs::path thread_dir(const std::string& id) { return root_ / id; }

  // Replaces both files of a thread. Each temporary stream closes at the end of its statement, so
  // the bytes are written out before a run reads them. The metadata is the same for every id; its
  // times equal 1700000000000 and 1700000400000 ms, far from the events' own times, so a test can
  // tell which source filled a session row.
  void write_thread(const std::string& id, const std::string& events) {
    fs::create_directories(thread_dir(id));
    std::ofstream(thread_dir(id) / "events.jsonl", std::ios::binary) << events;
    std::ofstream(thread_dir(id) / "metadata.json")
        << R"({"thread_id":")" << id
        << R"(","title":null,"workspace":"/home/u/proj","provider":"openai","model":"gpt-x",)"
           R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:20:00Z","message_count":2})";
  }
  // Adds the text exactly as given, with no line break of its own, so a test can leave a line half
  // written.
  void append(const std::string& id, const std::string& text) {
    std::ofstream(thread_dir(id) / "events.jsonl", std::ios::binary | std::ios::app) << text;
  }
  // One whole turn in four lines. With `at` 1000 the times are 1000, 1001, 1011 and 1020, so the
  // tool call spans 10 ms and the turn 20 ms.
  static std::string turn_lines(const std::string& thread, const std::string& turn, std::int64_t at) {
    return line(turn_started(thread, turn, at)) + "\n" + line(tool_started(thread, turn, "c", "grep", at + 1)) +
           "\n" + line(tool_completed(thread, turn, "c", "grep", false, at + 11)) + "\n" +
           line(turn_completed(thread, turn, Usage{3, 2, 5, 0}, at + 20)) + "\n";
  }
  BackfillReport run(bool rebuild = false, bool best_effort = false) {
    return backfill_analytics(root_, *store_, rebuild, best_effort);
  }
  // Reads by file path instead of through store_. Expected rows are written as one string each,
  // with columns joined by "|".
  Rows rows(const std::string& sql) { return sql_rows(path_, sql); }

  // Declaration order matters: root_ and path_ are built from dir_, and store_ opens path_.
  // Destruction runs in reverse, so the store is released before the scratch folder object.
  kelvo_base::testing::TempDir dir_;
  fs::path root_ = dir_.path() / "threads";
  fs::path path_ = dir_.path() / "usage.sqlite3";
  std::shared_ptr<AnalyticsStore> store_ = AnalyticsStore::open(path_, WorkspaceLabelMode::BasenameOnly);
};

// The four runs cover a first import, a repeat with nothing new, an appended tail and a forced
// rebuild.
TEST_F(BackfillTest, ImportsThreadsOnceAndThenOnlyWhatWasAppended) {
  write_thread("t1", turn_lines("t1", "u1", 1000) + "\n   \n");
  write_thread("t2", turn_lines("t2", "u1", 5000));

  BackfillReport first = run();
  EXPECT_EQ(first.files_scanned, 2u);
  EXPECT_EQ(first.lines_ingested, 8u);  // blank lines count nowhere
  EXPECT_EQ(first.lines_skipped_by_offset, 0u);
  EXPECT_EQ(first.sessions_enriched, 2u);
  // The session times are those of metadata.json, not the events' 1000 and 5000, and BasenameOnly
  // cuts the label down to "proj".
  EXPECT_EQ(rows("SELECT thread_id, workspace_key, workspace_label, provider, model, created_at_ms, updated_at_ms "
                 "FROM sessions ORDER BY thread_id"),
            (Rows{"t1|" + workspace_hash_text("/home/u/proj") + "|proj|openai|gpt-x|1700000000000|1700000400000",
                  "t2|" + workspace_hash_text("/home/u/proj") + "|proj|openai|gpt-x|1700000000000|1700000400000"}));
  EXPECT_EQ(rows("SELECT thread_id, status, completed_at_ms FROM turns ORDER BY thread_id"),
            (Rows{"t1|completed|1020", "t2|completed|5020"}));

  BackfillReport second = run();
  EXPECT_EQ(second.lines_ingested, 0u);
  // Skipped lines are counted by position in the file, so the blank ones do count here: t1 has 4 +
  // 2 lines and t2 has 4, which makes 10.
  EXPECT_EQ(second.lines_skipped_by_offset, 10u);
  EXPECT_EQ(second.sessions_enriched, 2u);

  append("t1", turn_lines("t1", "u2", 3000).substr(0, turn_lines("t1", "u2", 3000).find('\n') + 1) +
                   line(turn_completed("t1", "u2", Usage{1, 1, 2, 0}, 3100)) + "\n");
  BackfillReport third = run();
  EXPECT_EQ(third.lines_ingested, 2u);
  EXPECT_EQ(third.lines_skipped_by_offset, 10u);
  // In field order: 2 sessions, 3 turns, 3 token usage rows and 2 tool calls. Turn u2 adds a turn
  // and its usage but no tool call.
  EXPECT_EQ(store_->counts(), (RowCounts{2, 3, 3, 2}));

  // A rebuild ignores the offsets and reads the 8 + 2 events again, yet the row counts stay equal,
  // so importing the same events twice must not duplicate rows.
  BackfillReport rebuilt = run(/*rebuild=*/true);
  EXPECT_EQ(rebuilt.lines_ingested, 10u);
  EXPECT_EQ(rebuilt.lines_skipped_by_offset, 0u);
  EXPECT_EQ(store_->counts(), (RowCounts{2, 3, 3, 2}));
}

TEST_F(BackfillTest, AnUnfinishedLastLineWaitsForItsLineBreak) {
  // Serialised once and then cut, because each built event gets a new sequence number; two
  // separate calls would give halves that do not belong together.
  const std::string completed = line(turn_completed("t1", "u1", Usage{3, 2, 5, 0}, 1020));
  write_thread("t1", line(turn_started("t1", "u1", 1000)) + "\n" + completed.substr(0, 20));
  BackfillReport first = run();
  EXPECT_EQ(first.lines_ingested, 1u);
  // The 20-character fragment is not valid JSON, but without a line break it is neither parsed nor
  // reported, and the offset stays before it.
  EXPECT_TRUE(first.parse_errors.empty());
  EXPECT_EQ(rows("SELECT status FROM turns"), Rows{"running"});

  append("t1", completed.substr(20) + "\n");
  BackfillReport second = run();
  EXPECT_EQ(second.lines_ingested, 1u);
  EXPECT_EQ(second.lines_skipped_by_offset, 1u);
  EXPECT_EQ(rows("SELECT status FROM turns"), Rows{"completed"});
}

TEST_F(BackfillTest, ARewrittenFileIsReadAgainFromItsStart) {
  write_thread("t1", turn_lines("t1", "u1", 1000));
  run();
  // Replaced by a shorter file with other content.
  std::ofstream(thread_dir("t1") / "events.jsonl", std::ios::binary | std::ios::trunc)
      << line(turn_started("t1", "other", 7000)) << "\n";
  BackfillReport report = run();
  EXPECT_EQ(report.lines_ingested, 1u);
  EXPECT_EQ(report.lines_skipped_by_offset, 0u);
  // Starting over applies to the file only: turn u1 from the old content stays in the database
  // beside the new one.
  EXPECT_EQ(rows("SELECT turn_id FROM turns ORDER BY turn_id"), (Rows{"other", "u1"}));
  EXPECT_EQ(rows("SELECT last_line FROM ingested_event_offsets"), Rows{"1"});
}

TEST_F(BackfillTest, AnOffsetRowWithoutBytePositionsSkipsByLineCount) {
  write_thread("t1", turn_lines("t1", "u1", 1000));
  // Only last_line is set, as in an older row. The key must be the same path string that backfill
  // builds for the file.
  store_->record_import_offset((thread_dir("t1") / "events.jsonl").string(), {3, std::nullopt, {}, {}});
  BackfillReport report = run();
  EXPECT_EQ(report.lines_skipped_by_offset, 3u);
  EXPECT_EQ(report.lines_ingested, 1u);
  // The three skipped lines include both tool events, so only the turn's completion arrives and no
  // tool call row appears.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tool_calls"), Rows{"0"});
}

TEST_F(BackfillTest, CorruptLinesFailWithTheirPlaceUnlessBestEffort) {
  write_thread("t1", line(turn_started("t1", "u1", 1000)) + "\n{\"not\": \"an event\"}\n" +
                         line(turn_completed("t1", "u1", std::nullopt, 1020)) + "\n");
  const std::string path = (thread_dir("t1") / "events.jsonl").string();
  try {
    run();
    FAIL();
  } catch (const kelvo_base::Error& error) {
    const std::string message = error.what();
    // rfind with start position 0 returning 0 means "starts with"; line numbers in the message
    // count from 1.
    EXPECT_EQ(message.rfind("corrupt event at " + path + ":2: ", 0), 0u) << message;
    EXPECT_NE(message.find(" (rerun with --best-effort to skip)"), std::string::npos);
  }
  BackfillReport report = run(false, /*best_effort=*/true);
  ASSERT_EQ(report.parse_errors.size(), 1u);
  EXPECT_EQ(report.parse_errors[0].path, path);
  EXPECT_EQ(report.parse_errors[0].line, 2u);
  // Two ingested lines show that the failed strict run kept no offset for this file: its valid
  // first line is read again here.
  EXPECT_EQ(report.lines_ingested, 2u);
  EXPECT_EQ(rows("SELECT status FROM turns"), Rows{"completed"});
}

// Folder a/b/c is three levels below the root and is found; a/b/c/d is one level too deep. There
// is no metadata.json here, so the session comes from the event alone.
TEST_F(BackfillTest, LooksThreeFoldersDeepAndNoDeeper) {
  for (const std::string sub : {"a/b/c", "a/b/c/d"}) {
    fs::create_directories(root_ / sub);
    std::ofstream(root_ / sub / "events.jsonl") << line(thread_created(sub, 5)) << "\n";
  }
  fs::create_directory_symlink(root_, root_ / "a" / "loop");
  BackfillReport report = run();
  EXPECT_EQ(report.files_scanned, 1u);  // the link loop ends at the depth limit too
  EXPECT_EQ(rows("SELECT thread_id FROM sessions"), Rows{"a/b/c"});
  // A missing root folder is an empty import, not an error.
  EXPECT_EQ(backfill_analytics(dir_.path() / "missing", *store_, false, false).files_scanned, 0u);
}

}  // namespace
}  // namespace kelvo_usage_analytics
