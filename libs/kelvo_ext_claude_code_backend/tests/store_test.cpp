// The thread store: records, listing, locks and the turn history file.
#include "kelvo_ext_claude_code_backend/store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/file_limit.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_claude_code_backend::store {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::error_of;

// Every TEST_F runs on a fresh fixture, so no test sees records, locks or history files left by
// another.
class StoreTest : public ::testing::Test {
 protected:
  // Overwrites updated_at after Record::make so that a test controls the list order, and returns
  // the saved copy because its id is needed to find the record again.
  Record saved(std::int64_t updated, bool archived = false, std::optional<std::string> effort = std::nullopt) {
    Record r = Record::make("/w", "opus");
    r.updated_at = updated;
    r.archived = archived;
    r.effort = std::move(effort);
    store_.save(r);
    return r;
  }
  be::BackendHistoryTurn turn(std::string id, std::string status) {
    be::BackendHistoryTurn t;
    t.id = std::move(id);
    t.status = std::move(status);
    return t;
  }
  // Must stay above store_: members are built in declaration order and destroyed in reverse, so
  // the directory's path exists before the store takes it and the directory object outlives the
  // store.
  kelvo_base::testing::TempDir dir_;
  Store store_{dir_.path() / "threads"};
};

TEST_F(StoreTest, SavesTheRecordInItsExactForm) {
  Record r = Record::make("/w", "opus");
  // Both times are pinned because the comparison below covers the whole file byte for byte. An
  // unset effort leaves no key at all, while an unset native session is written as null.
  r.created_at = 1;
  r.updated_at = 2;
  store_.save(r);
  EXPECT_EQ(kelvo_base::read_file(store_.root() / (r.id + ".json")),
            R"({"id":")" + r.id + R"(","cwd":"/w","model":"opus","preview":"","created_at":1,"updated_at":2,)"
            R"("archived":false,"native":null})");
  EXPECT_EQ(store_.read(r.id), r);
  r.effort = "high";
  r.native = NativeSession{kelvo_base::new_uuid_v4(), "/t.jsonl"};
  store_.save(r);
  EXPECT_EQ(store_.read(r.id), r);
  EXPECT_EQ(r.snapshot().reasoning, "high");
}

TEST_F(StoreTest, RefusesBadRecords) {
  const std::string id = kelvo_base::new_uuid_v4();
  fs::create_directories(store_.root());
  // Valid JSON, but without the preview and native keys that save writes. The temporary stream
  // closes at the end of the statement, so the text is on disk before read opens it.
  std::ofstream(store_.root() / (id + ".json"))
      << R"({"id":")" << id << R"(","cwd":"/w","model":"m","created_at":1,"updated_at":1,"archived":false})";
  EXPECT_EQ(error_of([&] { store_.read(id); }), "open Claude Code thread " + id);
  Record other = Record::make("/w", "m");
  // This record is well formed but carries other's id under a file named for id. The id inside
  // must match the one asked for, or a misplaced file would open as the wrong thread.
  std::ofstream(store_.root() / (id + ".json"), std::ios::trunc)
      << kelvo_base::to_json_string(record_to_json(other));
  EXPECT_EQ(error_of([&] { store_.read(id); }), "Claude Code thread record ID mismatch");
  // Both keys are present and are strings, so the refusal rests on the form of session_id; the
  // first test shows that a generated UUID is accepted.
  EXPECT_THROW(native_session_from_json(kelvo_base::parse_json(R"({"session_id":"nope","transcript_path":"/t"})")),
               kelvo_base::Error);
}

TEST_F(StoreTest, ListsUnarchivedThreadsNewestFirst) {
  EXPECT_TRUE(store_.list(std::nullopt).empty());  // no folder yet
  // Saved in the order 10, 30, 40, 20, so the expected 30, 20, 10 can't come from the order of
  // saving; 40 is archived and drops out.
  Record a = saved(10);
  Record b = saved(30);
  saved(40, true);
  Record c = saved(20, false, "low");
  // Two strays to pass over: a .json file whose name is no thread id, and a real thread id with
  // the wrong extension.
  std::ofstream(store_.root() / "notes.json") << "{}";
  std::ofstream(store_.root() / (a.id + ".txt")) << "x";
  auto listed = store_.list(std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].thread_id, b.id);
  EXPECT_EQ(listed[1].thread_id, c.id);
  EXPECT_EQ(listed[1].reasoning, "low");
  EXPECT_EQ(listed[2].thread_id, a.id);
  // An unset effort is reported as "auto" in the listing, though the record itself keeps it unset.
  EXPECT_EQ(listed[2].reasoning, "auto");
  EXPECT_EQ(listed[2].model, "opus");
  // A limit of 0 means no entries; only nullopt lifts the limit.
  EXPECT_TRUE(store_.list(0).empty());
  EXPECT_EQ(store_.list(1).size(), 1u);
  // A damaged record is skipped, not fatal for the whole list.
  std::ofstream(store_.root() / (kelvo_base::new_uuid_v4() + ".json")) << "{";
  EXPECT_EQ(store_.list(std::nullopt).size(), 3u);
}

TEST_F(StoreTest, LockIsExclusiveUntilReleased) {
  const std::string id = kelvo_base::new_uuid_v4();
  {
    auto held = store_.lock(id);
    // The second attempt comes from the same process, so the lock has to conflict between two
    // holders there too. rfind with position 0 is a prefix test, which leaves the system's own
    // error text after the colon open.
    EXPECT_EQ(error_of([&] { store_.lock(id); }).rfind("cannot take ownership of Claude Code thread " + id + ": ", 0),
              0u);
  }
  // Succeeds only because held went out of scope above, which released the lock.
  auto again = store_.lock(id);
  EXPECT_GE(again.get(), 0);
}

TEST_F(StoreTest, HistoryKeepsTheLastCopyOfEachTurn) {
  const std::string id = kelvo_base::new_uuid_v4();
  EXPECT_TRUE(store_.history(id).empty());
  store_.save_turn(id, turn("A", "inProgress"));
  store_.save_turn(id, turn("B", "inProgress"));
  std::ofstream(store_.root() / (id + ".turns.jsonl"), std::ios::app) << "not json\n";
  // A turn keeps the place of its first line and takes the content of its last. The log holds A,
  // B, a bad line, A, and reads back as A completed, then B; ordering by last line would put B
  // first.
  store_.save_turn(id, turn("A", "completed"));
  auto turns = store_.history(id);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].id, "A");
  EXPECT_EQ(turns[0].status, "completed");
  EXPECT_EQ(turns[1].status, "interrupted");  // its last line said inProgress
}

// A record that does not fit (a file size limit here, a full disk alike)
// leaves the log as it was, so the next one is read back whole; a line left
// unended by a crash gets its end first. The log is the owner's only.
TEST_F(StoreTest, AFailedAppendLeavesTheHistoryAsItWas) {
  const std::string id = kelvo_base::new_uuid_v4();
  const fs::path log = store_.root() / (id + ".turns.jsonl");
  store_.save_turn(id, turn("A", "completed"));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = kelvo_base::read_file(log);
  // The limit lets five bytes of B's line through before the write fails, so the append must take
  // back a partial write, not merely report the error.
  const std::string error = kelvo_base::testing::error_past_file_size(
      before.size() + 5, [&] { store_.save_turn(id, turn("B", "inProgress")); });
  EXPECT_EQ(error, "write " + log.string() + ": File too large (os error 27)");
  EXPECT_EQ(kelvo_base::read_file(log), before);

  store_.save_turn(id, turn("C", "inProgress"));
  // D has no line feed. If E were appended straight after it, the two would form one unreadable
  // line and E would be lost; ended first, only the fragment of D is dropped.
  std::ofstream(log, std::ios::app) << R"({"id":"D","sta)";
  store_.save_turn(id, turn("E", "completed"));
  auto turns = store_.history(id);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].id, "A");
  EXPECT_EQ(turns[1].id, "C");
  EXPECT_EQ(turns[2].id, "E");
  EXPECT_EQ(turns[2].status, "completed");
}

TEST_F(StoreTest, HistoryReadsOnlyTheLastEightMebibytes) {
  const std::string id = kelvo_base::new_uuid_v4();
  fs::create_directories(store_.root());
  const std::string early = kelvo_base::to_json_string(turn("early", "completed")) + "\n";
  const std::string late = kelvo_base::to_json_string(turn("late", "completed")) + "\n";
  {
    std::ofstream out(store_.root() / (id + ".turns.jsonl"), std::ios::binary);
    out << early;
    // Padding lines up to 10 MiB, then a line that begins exactly 8 MiB
    // before the end (skipped too) and one after it.
    const std::size_t total = 10u << 20;
    const std::size_t cut = total - kMaxHistoryRead;
    // With cut at 2 MiB, the early line, the padding and its line feed fill exactly that much, so
    // the boundary line starts at offset cut. A reader starting there can't tell whether its first
    // line is whole, so even this complete one is left out.
    std::string pad(cut - early.size() - 1, 'x');
    out << pad << "\n";
    const std::string boundary = kelvo_base::to_json_string(turn("boundary", "completed")) + "\n";
    out << boundary;
    out << std::string(total - cut - boundary.size() - late.size() - 1, 'y') << "\n" << late;
  }
  // Guards the padding arithmetic: a slip of one byte would move the boundary line off the edge
  // being tested.
  EXPECT_EQ(fs::file_size(store_.root() / (id + ".turns.jsonl")), 10u << 20);
  auto turns = store_.history(id);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].id, "late");
}

}  // namespace
}  // namespace kelvo_ext_claude_code_backend::store
