/*
 * Checks the paged history of a thread, which is read through a SQLite index derived from two
 * logs, events.jsonl and item_events.jsonl. The fixture appends to the logs through the store,
 * asks for a page, and in places opens history.sqlite itself to see rows that a page does not
 * show. A page read also brings the index up to date, so tests that look at the database read a
 * page first. The tests at the end call the cursor, transcript conversion and signature functions
 * directly, with no store.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

namespace th = kelvo_api::thread;
namespace tr = kelvo_api::transcript;

// An agent message with status Completed. Tests put it into start events too, with an empty text,
// so there the event kind alone tells a start from an end.
th::AgentMessage message(const std::string& id, const std::string& text) {
  return th::AgentMessage{id, text, std::nullopt, th::ThreadItemStatus::Completed};
}

// GoogleTest makes a new fixture object for each test, so the constructor creates thread t1 anew
// each time.
class HistoryTest : public StoreTest {
 protected:
  HistoryTest() { create("t1"); }

  void event(const kelvo_api::events::EventEnvelope& envelope) { run(store_->append_event("t1", envelope)); }
  // The caller chooses the sequence number, so a test must count upward itself. The turn needs no
  // start event: several tests file items under a turn that was never started.
  void item(std::uint64_t seq, std::int64_t time, th::ThreadItemEventKind kind, const std::string& turn = "u1") {
    run(store_->append_item_event("t1", item_event("t1", turn, seq, at(time), std::move(kind))));
  }
  // Without a cursor this asks for the newest page, of at most 100 items and 1 MiB by default. If
  // the store returns nothing, the check fails but an empty page comes back, so the test runs on
  // to its own checks.
  th::history::ThreadHistoryPage page(std::uint64_t limit = 100, std::uint64_t bytes = 1 << 20,
                                      std::optional<std::string> before = std::nullopt) {
    auto result = run(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::move(before), limit, bytes}));
    EXPECT_TRUE(result.has_value());
    return result.value_or(th::history::ThreadHistoryPage{});
  }
  // The ids of the page's items, oldest first.
  static std::vector<std::string> ids(const th::history::ThreadHistoryPage& p) {
    // Turn borders are lost in this flat list; tests that care which turn holds an item look at
    // the page's turns as well.
    std::vector<std::string> out;
    for (const auto& turn : p.turns) {
      for (const auto& i : turn.items) out.push_back(th::item_id(i));
    }
    return out;
  }
  // Reads the table behind the store's back, so it also lists rows that a page hides, under the
  // ids they are stored with. SQLiteCpp opens read-only by default: a call before the index exists
  // throws instead of creating an empty database.
  std::vector<std::string> item_rows() {
    SQLite::Database db((thread_path("t1") / "history.sqlite").string());
    SQLite::Statement query(db, "SELECT item_id FROM items ORDER BY key");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }
};

TEST_F(HistoryTest, ItemSeenInBothLogsIsShownOnce) {
  event(turn_started("t1", "u1", at(10)));
  event(transcript_item_appended("t1", "u1", at(11), tr::AssistantMessage{"hello", std::nullopt}));
  // The same message as an item event: it hides the transcript copy.
  item(0, 12, th::ItemCompleted{message("m1", "hello")});
  // This text has no copy in the item log, so it stays visible under an id made from its turn and
  // kind, u1-user- and a suffix.
  event(transcript_item_appended("t1", "u1", at(13), tr::UserMessage::from_text("again")));
  const auto p = page();
  ASSERT_EQ(p.turns.size(), 1u);
  ASSERT_EQ(p.turns[0].items.size(), 2u);
  EXPECT_EQ(th::item_id(p.turns[0].items[0]), "m1");
  EXPECT_THAT(th::item_id(p.turns[0].items[1]), ::testing::StartsWith("u1-user-"));
}

// A prompt longer than the logs' read buffers, in both logs, with short
// records after it: it reads back whole, its two copies match as one item,
// and the short records are not lost behind it.
TEST_F(HistoryTest, ALongPromptInBothLogsReadsBackWholeAndOnce) {
  // The piece is 15 bytes long, an odd number, so buffer borders at powers of two fall on changing
  // places in it, at times between the two bytes of the é. Its quotes and line feed also have to
  // be escaped in the log.
  std::string prompt;
  while (prompt.size() < 200 * 1024) prompt += "caf\xc3\xa9 \"quoted\"\n";
  event(turn_started("t1", "u1", at(10)));
  event(transcript_item_appended("t1", "u1", at(11), tr::UserMessage::from_text(prompt)));
  event(transcript_item_appended("t1", "u1", at(12), tr::AssistantMessage{"short", std::nullopt}));
  item(0, 13, th::ItemCompleted{th::UserMessage{"p1", prompt, {}, th::ThreadItemStatus::Completed}});
  item(1, 14, th::ItemCompleted{message("m2", "after")});

  const auto p = page();
  ASSERT_EQ(p.turns.size(), 1u);
  // Four records went in after the turn's start and three items come out: the prompt once, "short"
  // and "after".
  ASSERT_EQ(p.turns[0].items.size(), 3u);
  const th::UserMessage* user = nullptr;
  for (const auto& shown : p.turns[0].items) {
    if (const auto* found = std::get_if<th::UserMessage>(&shown)) user = found;
  }
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->id, "p1");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of 200 KiB when they
  // differ.
  EXPECT_TRUE(user->text == prompt);
  EXPECT_EQ(th::item_id(p.turns[0].items[2]), "m2");

  // The loaded thread's turns hold transcript items, so here the prompt is the transcript copy and
  // "after", which went only to the item log, is absent.
  const auto snapshot = run(store_->load_thread("t1"));
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->turns.size(), 1u);
  ASSERT_EQ(snapshot->turns[0].items.size(), 2u);
  const auto* loaded = std::get_if<tr::UserMessage>(&snapshot->turns[0].items[0]);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->text == prompt);
  EXPECT_EQ(snapshot->turns[0].items[1], (tr::TranscriptItem{tr::AssistantMessage{"short", std::nullopt}}));
}

// The index keeps one record per item row (the hidden transcript copy and
// the item copy), sizes the item by its JSON, and leaves no long WAL beside
// them once the prompt is indexed.
TEST_F(HistoryTest, ALongPromptLeavesTwoRecordsAndNoLongWal) {
  // Escapes and two-byte characters across the first pieces the size is
  // counted in, then plain text past the WAL's limit.
  std::string prompt;
  while (prompt.size() < 100 * 1024) prompt += "caf\xc3\xa9 \"q\"\n";
  // Five MiB, to get past the 4 MiB that the write-ahead log is held to below.
  prompt.append(std::size_t{5} << 20, 'p');
  const th::ThreadItem user = th::UserMessage{"p1", prompt, {}, th::ThreadItemStatus::Completed};
  event(turn_started("t1", "u1", at(10)));
  event(transcript_item_appended("t1", "u1", at(11), tr::UserMessage::from_text(prompt)));
  item(0, 12, th::ItemCompleted{user});
  // This read builds the index, so it has to come before the file checks. The prompt is larger
  // than the page's 1 MiB budget and is still returned, because a page gives at least one item.
  ASSERT_EQ(ids(page()), (std::vector<std::string>{"p1"}));

  const fs::path db_file = thread_path("t1") / "history.sqlite";
  const auto wal = fs::path(db_file.string() + "-wal");
  // A missing write-ahead log counts as length zero. Two records of more than 5 MiB each were
  // written, so a log left at its full length would fail here.
  EXPECT_LE(fs::exists(wal) ? fs::file_size(wal) : 0, std::uintmax_t{4} << 20);
  SQLite::Database db(db_file.string());
  // The cast to BLOB makes length() count bytes; on text it counts characters, and each é would be
  // one short.
  const auto stored = static_cast<std::uintmax_t>(
      db.execAndGet("SELECT SUM(length(CAST(payload AS BLOB))) FROM records").getInt64());
  // Everything apart from the record payloads gets less than 1 MiB, so a third copy of the prompt
  // in any table or in unused pages would break this.
  EXPECT_LT(fs::file_size(db_file), stored + (std::uintmax_t{1} << 20));
  // JSON adds field names and escapes around the prompt, so a record holding all of it is longer
  // than the bare text. Exactly two are: one per log.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM records WHERE length(CAST(payload AS BLOB)) > " +
                          std::to_string(prompt.size()))
                .getInt(),
            2);
  // The size kept for an item is the byte length of its JSON plus a fixed 128: an item of 1000
  // bytes would be stored as 1128. Changing that sum changes how many items fit in a page's byte
  // budget.
  EXPECT_EQ(db.execAndGet("SELECT bytes FROM items WHERE source=1").getInt64(),
            static_cast<std::int64_t>(kelvo_base::to_json_string(user).size() + 128));
}

// One item copy hides one transcript copy, not all with the same text. Three rows are stored and
// two are shown; the hidden one is the earliest.
TEST_F(HistoryTest, TwoTranscriptCopiesAndOneItemCopyLeaveTheLaterTranscriptCopy) {
  event(turn_started("t1", "u1", at(10)));
  event(transcript_item_appended("t1", "u1", at(11), tr::AssistantMessage{"same", std::nullopt}));
  event(transcript_item_appended("t1", "u1", at(12), tr::AssistantMessage{"same", std::nullopt}));
  item(0, 13, th::ItemCompleted{message("m1", "same")});
  const auto p = page();
  ASSERT_EQ(p.turns.size(), 1u);
  ASSERT_EQ(p.turns[0].items.size(), 2u);
  const std::string second = th::item_id(p.turns[0].items[0]);
  EXPECT_EQ(th::item_id(p.turns[0].items[1]), "m1");
  // The later of the two transcript copies is the one still shown.
  EXPECT_THAT(second, ::testing::StartsWith("u1-agent-final_answer-"));
  // The hidden copy keeps its row, so row 0 is the first transcript copy, row 1 the one still
  // shown and row 2 is m1.
  const auto rows = item_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(second, rows[1]);
}

TEST_F(HistoryTest, TheFirstReadBuildsTheIndexAndLaterTurnsAreIndexedWhenTheyEnd) {
  const fs::path db_file = thread_path("t1") / "history.sqlite";
  event(turn_started("t1", "u1", at(10)));
  event(transcript_item_appended("t1", "u1", at(11), tr::UserMessage::from_text("hi")));
  item(0, 12, th::ItemCompleted{message("m1", "a")});
  event(turn_completed("t1", "u1", at(13)));
  // Nobody read this thread's history yet: no index was made for it ...
  EXPECT_FALSE(fs::exists(db_file));
  // ... and the first read builds it from the logs, losing nothing.
  ASSERT_EQ(ids(page()).size(), 2u);
  EXPECT_EQ(item_rows().size(), 2u);

  // From then on a turn is indexed while nobody reads: nothing while it
  // runs, all of it when it ends.
  event(turn_started("t1", "u2", at(20)));
  item(1, 21, th::ItemCompleted{message("m2", "b")}, "u2");
  // Looks at the table rather than at a page, since reading a page would itself index the running
  // turn and spoil the check.
  EXPECT_EQ(item_rows().size(), 2u);
  event(turn_completed("t1", "u2", at(22)));
  EXPECT_EQ(item_rows().size(), 3u);

  // A run that stops in the middle of a turn loses nothing: the next read
  // indexes what the logs got.
  event(turn_started("t1", "u3", at(30)));
  // No end is recorded for u3, so nothing triggers indexing until the page read on the next line.
  item(2, 31, th::ItemCompleted{message("m3", "c")}, "u3");
  const auto p = page();
  ASSERT_EQ(p.turns.size(), 3u);
  EXPECT_EQ(ids(p).back(), "m3");
  EXPECT_EQ(item_rows().size(), 4u);
}

// An id is used up once its item has completed. The second start of m1 opens m1::duplicate-2,
// which the completion after it fills; the last completion has no start before it and becomes
// m1::duplicate-3. The suffix counts uses of the id, beginning at 2.
TEST_F(HistoryTest, RestartedItemsGetDuplicateIds) {
  item(0, 10, th::ItemStarted{message("m1", "")});
  item(1, 11, th::ItemCompleted{message("m1", "a")});
  item(2, 12, th::ItemStarted{message("m1", "")});
  item(3, 13, th::ItemCompleted{message("m1", "b")});
  item(4, 14, th::ItemCompleted{message("m1", "c")});
  (void)page();  // appends leave the indexing to the next read
  EXPECT_EQ(item_rows(), (std::vector<std::string>{"m1", "m1::duplicate-2", "m1::duplicate-3"}));
}

// Five log lines, a start, three deltas and a completion, end up as one row in the records table.
// The text must be "xxx" once: the completion replaces what the deltas added up to and is not
// appended to it.
TEST_F(HistoryTest, DeltasFoldIntoOneCompactedRecord) {
  item(0, 10, th::ItemStarted{message("m1", "")});
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    item(seq, 10, th::ItemDelta{"m1", th::AgentMessageText{"x", std::nullopt}});
  }
  item(4, 11, th::ItemCompleted{message("m1", "xxx")});
  const auto p = page();
  ASSERT_EQ(p.turns.size(), 1u);
  ASSERT_EQ(p.turns[0].items.size(), 1u);
  EXPECT_EQ(std::get<th::AgentMessage>(p.turns[0].items[0]).text, "xxx");
  SQLite::Database db((thread_path("t1") / "history.sqlite").string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM records").getInt(), 1);
}

TEST_F(HistoryTest, NewestPageShowsARunningTurnWithoutItems) {
  item(0, 10, th::ItemCompleted{message("m1", "a")}, "u0");
  event(turn_started("t1", "u1", at(20)));
  const auto p = page();
  ASSERT_EQ(p.turns.size(), 2u);
  EXPECT_EQ(p.turns[1].turn_id, "u1");
  EXPECT_TRUE(p.turns[1].items.empty());
  EXPECT_EQ(p.turns[1].status, th::history::ThreadHistoryTurnStatus::InProgress);
  // Both turns fit on the page, and a turn without items must not make the page claim that
  // something older remains.
  EXPECT_FALSE(p.before.has_value());
}

// Only a turn whose start is recorded and whose end is not can be running:
// records filed under an id that never started (a compaction asked for
// outside any turn) show as done, in a new index and in one derived before.
TEST_F(HistoryTest, OnlyAStartedTurnWithoutAnEndShowsAsRunning) {
  using S = th::history::ThreadHistoryTurnStatus;
  event(turn_started("t1", "u1", at(10)));
  item(0, 11, th::ItemCompleted{message("m1", "a")});
  event(turn_completed("t1", "u1", at(12)));
  event(transcript_item_appended("t1", "slash-compact", at(20), tr::ContextCompactionRecord{"summary"}));
  item(1, 21, th::ItemCompleted{message("m2", "b")}, "orphan");
  event(turn_started("t1", "u2", at(30)));
  item(2, 31, th::ItemCompleted{message("m3", "c")}, "u2");
  // Reads a new page on each call, so the second use below sees the index after it was altered.
  const auto statuses = [&] {
    std::vector<std::pair<std::string, S>> out;
    for (const auto& turn : page().turns) out.emplace_back(turn.turn_id, turn.status);
    return out;
  };
  // Turns come in the order in which they first appear. Two of them have no start event and count
  // as completed; u2 has a start without an end.
  const std::vector<std::pair<std::string, S>> expected{
      {"u1", S::Completed}, {"slash-compact", S::Completed}, {"orphan", S::Completed}, {"u2", S::InProgress}};
  EXPECT_EQ(statuses(), expected);

  // An index that older rules derived (the never-started turn shown as
  // running) is derived again.
  {
    // Write access has to be asked for, as the default is read-only. The block closes the
    // connection before the store reads again.
    SQLite::Database db((thread_path("t1") / "history.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement query(db, "SELECT payload FROM turns WHERE id='slash-compact'");
    ASSERT_TRUE(query.executeStep());
    auto turn = kelvo_base::from_json_text<th::history::ThreadHistoryTurn>(query.getColumn(0).getString());
    // Ends the read that the stepped SELECT still holds open, before the same connection updates
    // that table.
    query.reset();
    turn.status = S::InProgress;
    SQLite::Statement update(db, "UPDATE turns SET payload=?1 WHERE id='slash-compact'");
    update.bind(1, kelvo_base::to_json_string(turn));
    update.exec();
    // The version number is how an index from other rules is recognised. Without this line the
    // altered status would pass for current and the last check would see the wrong turn running.
    db.exec("PRAGMA user_version=0");
  }
  EXPECT_EQ(statuses(), expected);
}

TEST_F(HistoryTest, LimitsAndBudgetsAreClamped) {
  for (std::uint64_t i = 0; i < 210; ++i) {
    item(i, static_cast<std::int64_t>(10 + i), th::ItemCompleted{message("m" + std::to_string(i), "text")});
  }
  // A limit of 0 is raised to 1 and limits above 200 are lowered to 200. A budget of one byte
  // still yields the newest item, m209, so a caller that pages by cursor always moves on.
  EXPECT_EQ(ids(page(0)).size(), 1u);
  EXPECT_EQ(ids(page(500)).size(), 200u);
  const auto tiny = page(10, 1);
  EXPECT_EQ(ids(tiny), std::vector<std::string>{"m209"});
  ASSERT_TRUE(tiny.before.has_value());
  EXPECT_EQ(ids(page(210)).size(), 200u);

  // Pages chained by their cursors cover every item once, in order.
  std::vector<std::string> walked;
  std::optional<std::string> before;
  // Pages run from newest to oldest, so each is put in front of what was collected. With 64 items
  // a page, 210 items take four rounds: 64, 64, 64 and 18. The last page has no cursor, which ends
  // the loop.
  do {
    const auto p = page(64, 1 << 20, before);
    const auto these = ids(p);
    walked.insert(walked.begin(), these.begin(), these.end());
    before = p.before;
  } while (before);
  ASSERT_EQ(walked.size(), 210u);
  EXPECT_EQ(walked.front(), "m0");
  EXPECT_EQ(walked.back(), "m209");
}

TEST_F(HistoryTest, ExactlyLimitItemsHaveNoCursor) {
  item(0, 10, th::ItemCompleted{message("a", "1")});
  item(1, 11, th::ItemCompleted{message("b", "2")});
  // A full page alone does not mean that more follows: two items with a limit of 2 give no cursor.
  EXPECT_FALSE(page(2).before.has_value());
  const auto one = page(1);
  ASSERT_TRUE(one.before.has_value());
  // The cursor is exclusive: the page before it starts with the next older item and does not
  // repeat b.
  EXPECT_EQ(ids(page(1, 1 << 20, one.before)), std::vector<std::string>{"a"});
}

TEST_F(HistoryTest, IncompleteLastLineWaitsForItsLineFeed) {
  item(0, 10, th::ItemCompleted{message("a", "1")});
  const std::string line = kelvo_base::to_json_string(item_event("t1", "u1", 1, at(11), th::ItemCompleted{message("b", "2")}));
  // The line is complete JSON but lacks its line feed, so it may still be in the middle of being
  // written and is not indexed yet.
  append_raw(thread_path("t1") / "item_events.jsonl", line);
  EXPECT_EQ(ids(page()), std::vector<std::string>{"a"});
  // The first line feed completes b's line; the spaces after it form a blank line, which must add
  // no item.
  append_raw(thread_path("t1") / "item_events.jsonl", "\n   \n");
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryTest, TheIndexIsRebuiltFromTheLogs) {
  event(turn_started("t1", "u1", at(10)));
  item(0, 11, th::ItemCompleted{message("a", "1")});
  event(turn_completed("t1", "u1", at(12), usage(1, 2), "stop"));
  const auto before = page();
  // All three files go together, since the -wal and -shm files belong to the database they were
  // made for.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(thread_path("t1") / (std::string("history.sqlite") + suffix));
  EXPECT_EQ(page(), before);

  // A database that a power cut left unreadable is removed and built again.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(thread_path("t1") / (std::string("history.sqlite") + suffix));
  // These bytes do not begin with SQLite's file header, so the file cannot be read as a database.
  write(thread_path("t1") / "history.sqlite", std::string(8192, 'x'));
  EXPECT_EQ(page(), before);

  // A log cut shorter than what was indexed: the index starts again.
  const fs::path events = thread_path("t1") / "events.jsonl";
  const std::string text = read(events);
  // Keeps the first line with its line feed, the turn's start. The end is gone, so the turn shows
  // as running again, while item a survives because it comes from the other log.
  write(events, text.substr(0, text.find('\n') + 1));
  const auto healed = page();
  ASSERT_EQ(healed.turns.size(), 1u);
  EXPECT_EQ(healed.turns[0].status, th::history::ThreadHistoryTurnStatus::InProgress);
  EXPECT_EQ(ids(healed), std::vector<std::string>{"a"});
}

TEST_F(HistoryTest, AnUnreadableLineIsSkipped) {
  item(0, 10, th::ItemCompleted{message("a", "1")});
  // Valid JSON of the wrong shape. The reader has to move past it, or b behind it would never
  // show.
  append_raw(thread_path("t1") / "item_events.jsonl", "{\"not\":\"an item event\"}\n");
  item(1, 11, th::ItemCompleted{message("b", "2")});
  EXPECT_EQ(ids(page()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryTest, CursorErrors) {
  item(0, 10, th::ItemCompleted{message("a", "1")});
  item(1, 11, th::ItemCompleted{message("b", "2")});
  // Two items and a limit of one guarantee that there is a cursor to dereference.
  const std::string cursor = *page(1).before;
  std::string upper = cursor;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Cursors
  // are hex text, and upper-case digits must decode like lower-case ones.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ids(page(1, 1 << 20, upper)), std::vector<std::string>{"a"});

  const auto fails = [&](std::string text) {
    return failure(store_->read_history_page("t1", th::ThreadHistoryPageRequest{std::move(text), 1, 1 << 20}));
  };
  // Three ways to be malformed: an odd number of digits, characters that are not hex, and 16386
  // digits, a long text that decodes to no JSON. The cursors after them decode well and fail on
  // their version, thread or item, each with its own message.
  EXPECT_EQ(fails("abc"), "invalid history cursor");
  EXPECT_EQ(fails("zz"), "invalid history cursor");
  EXPECT_EQ(fails(std::string(16386, 'a')), "invalid history cursor");
  EXPECT_EQ(fails(history::cursor::encode({2, "t1", "u1", 1, "a"})), "unsupported history cursor version");
  EXPECT_EQ(fails(history::cursor::encode({1, "t2", "u1", 1, "a"})), "history cursor belongs to a different thread");
  EXPECT_EQ(fails(history::cursor::encode({1, "t1", "u1", 1, "gone"})), "history cursor no longer exists");
  EXPECT_EQ(failure(store_->read_history_page("a/b", th::ThreadHistoryPageRequest{})), "invalid history thread id");
}

TEST(HistoryCursor, IsHexOfCompactJson) {
  const std::string text = history::cursor::encode({1, "t", "u", 1, "i"});
  // Pins the first twelve bytes of the encoding, two hex digits a byte; decoding must then give
  // back all five fields.
  EXPECT_EQ(text.substr(0, 24), "7b2276657273696f6e223a31");
  EXPECT_EQ(history::cursor::decode(text), (history::Cursor{1, "t", "u", 1, "i"}));
}

TEST(HistoryTranscript, ItemsConvertByKind) {
  // Turn u and number 7 are fixed, so they show up in the ids made for records that carry none of
  // their own, such as u-error-7.
  const auto convert = [](const tr::TranscriptItem& item) {
    return kelvo_base::to_json_string(history::transcript::convert("u", 7, item));
  };
  EXPECT_EQ(convert(tr::AssistantMessage{"hi", std::nullopt}),
            R"({"type":"agentMessage","id":"u-agent-final_answer-7","text":"hi","status":"completed"})");
  // A tool call takes its call id as item id and its argument text is parsed into a JSON object.
  // The result below has the same id c1; with no tool name it falls back to "tool", and being an
  // error it puts its text under "error" with status failed.
  EXPECT_EQ(convert(tr::ToolCallRecord{"c1", "read", "{\"p\":1}"}),
            R"({"type":"toolExecution","id":"c1","toolCallId":"c1","toolName":"read","status":"inProgress","input":{"p":1}})");
  EXPECT_EQ(convert(tr::ToolResultRecord{"c1", std::nullopt, "boom", std::nullopt, true}),
            R"({"type":"toolExecution","id":"c1","toolCallId":"c1","toolName":"tool","status":"failed","error":"boom"})");
  EXPECT_EQ(convert(tr::ErrorRecord{"bad"}), R"({"type":"error","id":"u-error-7","message":"bad","status":"failed"})");
  // A kind without an item type of its own becomes a raw item, with the record kept under its tag.
  EXPECT_EQ(convert(tr::FileChangeRecord{"a.txt", "modify"}),
            R"({"type":"raw","id":"u-item-7","payload":{"FileChange":{"path":"a.txt","change_type":"modify"}},"status":"completed"})");
  // A stream's chunks keep the transcript's tree, shared, under their tag.
  const kelvo_base::SharedJson chunks(kelvo_base::parse_json(R"({"chunks":[{"d":"a\nb\u00e9"}]})"));
  const tr::TranscriptItem metadata = tr::ProviderMetadata{chunks};
  EXPECT_EQ(convert(metadata),
            R"({"type":"raw","id":"u-item-7","payload":{"ProviderMetadata":{"chunks":[{"d":"a\nbé"}]}},"status":"completed"})");
  const th::ThreadItem raw = history::transcript::convert("u", 7, metadata);
  ASSERT_TRUE(std::holds_alternative<th::Raw>(raw));
  const kelvo_base::Json* shared = std::get<th::Raw>(raw).payload.find("ProviderMetadata");
  // Compares addresses, not contents: an equal copy of the tree would fail.
  EXPECT_EQ(shared, &chunks.get());
}

TEST(HistorySignature, IgnoresIdAndStatus) {
  const th::ThreadItem a = message("one", "same");
  // Differs from a in id and status only. Ignoring those two lets copies of one message match when
  // they were recorded under different ids.
  const th::ThreadItem b = th::AgentMessage{"two", "same", std::nullopt, std::nullopt};
  EXPECT_EQ(history::signature::of(a), history::signature::of(b));
  EXPECT_EQ(history::signature::of(a).size(), 64u);
  // A tool execution is signed with its call id in plain text instead of a digest; neither the
  // item id x nor the tool name takes part.
  EXPECT_EQ(history::signature::of(th::ToolExecution{"x", "call-1", "read", {}, {}, {}, {}, {}}), "tool:call-1");
  // Signatures are stored: the digest of {"type":"agentMessage","text":"same"} must never change.
  EXPECT_EQ(history::signature::of(a), "9a6ab6b9cef908a427e4d3b7014aefc59d4ae71bc3552864eed0617705610de4");
}

// A long text is hashed in pieces: the digest must be the one of the whole
// compact text, whatever characters sit where a piece is cut.
TEST(HistorySignature, LongTextsHashAsTheirWholeText) {
  // Characters of one to four bytes, some that JSON must escape, and two pieces that are not valid
  // UTF-8: a lone 0xff and a three-byte character missing its last byte.
  const std::string pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"", "\\", "\n", "\x01",
                                "\xff", "\xe2\x82"};
  std::string text;
  // Adding i / 3 shifts the order of the ten pieces, so the pattern repeats after 30 pieces
  // instead of 10 and more kinds of neighbours meet at a cut.
  for (std::size_t i = 0; text.size() < 300 * 1024; ++i) text += pieces[(i * 7 + i / 3) % std::size(pieces)];
  const th::ThreadItem item = th::UserMessage{"user-1", text, {}, th::ThreadItemStatus::Completed};
  // Builds the expected digest the plain way: the whole item as one JSON text without id and
  // status, hashed in one go.
  kelvo_base::Json json = kelvo_base::to_json(item);
  json.if_object()->swap_remove("id");
  json.if_object()->swap_remove("status");
  EXPECT_EQ(history::signature::of(item), kelvo_base::hex_sha256(kelvo_base::to_json_string(json)));
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
