// "queue.sqlite3": order within a thread, held-back heads, durability
// across reopening, and damaged files left in place with a clear error.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/queue_store.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::desktop_daemon::queue::Store;
using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::testing::TempDir;
using kelvo_cli_testing::error_of;

// Gives a prompt input of one text item: text_input("go") is [{"type":"text","text":"go"}]. The
// store hands this array back as JSON from head().
JsonArray text_input(const std::string& text) { return {Json{{"type", Json("text")}, {"text", Json(text)}}}; }

// Keeps the order that rows() returns and drops the labels, so comparing two results compares both
// the ids and their places in the queue.
std::vector<std::int64_t> ids(Store& store, const std::string& thread) {
  std::vector<std::int64_t> out;
  for (const auto& [id, label] : store.rows(thread)) out.push_back(id);
  return out;
}

// Reads the file over a second connection of its own, so the count shows what has reached the
// database and not what an open Store reports. The table name is joined into the SQL because
// SQLite cannot bind an identifier as a parameter.
std::int64_t count_rows(const fs::path& path, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  // COUNT(*) yields exactly one row, even for an empty table, so one step is enough.
  sqlite3_step(stmt);
  std::int64_t n = sqlite3_column_int64(stmt, 0);
  // The statement has to go before the connection: sqlite3_close refuses to close while a
  // statement is still unfinalized. The count is read first, since column values end with the
  // statement.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

TEST(DaemonQueueStore, PromptsKeepTheirOrderPerThreadAndSurviveReopening) {
  TempDir dir;
  fs::path path = dir.path() / "queue.sqlite3";
  {
    // This store lives only inside the inner block, so it is destroyed before the same path is
    // opened again below.
    Store store = Store::open(path);
    EXPECT_TRUE(store.is_empty());
    // "t2" goes in first on purpose: the head of "t1" must still be "first", whatever other
    // threads hold.
    store.add("t2", "other", text_input("other"));
    store.add("t1", "first", text_input("first"));
    store.add("t1", "second", text_input("second"));
    auto head = store.head("t1");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->display, "first");
    EXPECT_EQ(head->input, Json(text_input("first")));
    EXPECT_FALSE(head->error.has_value());
  }
  Store store = Store::open(path);
  auto rows = store.rows("t1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, "first");
  EXPECT_EQ(rows[1].second, "second");
  EXPECT_EQ(store.threads(), (std::set<std::string>{"t1", "t2"}));
  // Removal takes the input row with it; ids are never reused.
  std::int64_t first = rows[0].first;
  store.remove("t1", first);
  store.remove("t1", first);  // gone already: still fine
  // Three prompts were added and one removed, which leaves two input rows. The repeated removal
  // took nothing further.
  EXPECT_EQ(count_rows(path, "queued_inputs"), 2);
  store.add("t1", "third", text_input("third"));
  // If the ids so far were 1, 2 and 3, with 2 now removed, "third" must land above 3 and not fill
  // the gap.
  EXPECT_GT(ids(store, "t1").back(), rows[1].first);
  EXPECT_EQ(error_of([&] { store.prompt("t1", first); }), "Prompt already dispatched or removed");
  // Another thread's id reads as absent.
  EXPECT_EQ(error_of([&] { store.prompt("t2", rows[1].first); }), "Prompt already dispatched or removed");
}

TEST(DaemonQueueStore, MovesRenumberTheThread) {
  // The order lists indexes into the starting a, b, c. For {0, 2, false}, taking out a leaves b,
  // c, and putting it before c gives b, a, c, which is {1, 0, 2}. The case {0, 0, true} moves a
  // prompt onto itself and must change nothing.
  struct Case {
    int moved;  // index into the original three
    int target;
    bool after;
    std::vector<int> order;
  } cases[] = {
      {0, 2, true, {1, 2, 0}},
      {0, 2, false, {1, 0, 2}},
      {2, 0, false, {2, 0, 1}},
      {2, 0, true, {0, 2, 1}},
      {0, 0, true, {0, 1, 2}},
      {1, 2, true, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Store store = Store::open(dir.path() / "queue.sqlite3");
    for (const char* name : {"a", "b", "c"}) store.add("t", name, text_input(name));
    // Taken before the move, because the expected list is built from these ids: a move may change
    // places but must keep each prompt's id.
    std::vector<std::int64_t> original = ids(store, "t");
    store.move_prompt("t", original[c.moved], original[c.target], c.after);
    std::vector<std::int64_t> expected;
    for (int i : c.order) expected.push_back(original[i]);
    EXPECT_EQ(ids(store, "t"), expected) << c.moved << "->" << c.target << (c.after ? " after" : " before");
  }
  TempDir dir;
  Store store = Store::open(dir.path() / "queue.sqlite3");
  for (const char* name : {"a", "b"}) store.add("t", name, text_input(name));
  store.add("u", "x", text_input("x"));
  std::vector<std::int64_t> before = ids(store, "t");
  // This id exists, but in thread "u", so both refusals below come from the thread check and not
  // from an unknown number.
  std::int64_t foreign = ids(store, "u").front();
  EXPECT_EQ(error_of([&] { store.move_prompt("t", foreign, before[0], true); }),
            "Prompt already dispatched or removed");
  EXPECT_EQ(error_of([&] { store.move_prompt("t", before[0], foreign, true); }),
            "Target prompt already dispatched or removed");
  // Neither refused move may leave the thread partly renumbered.
  EXPECT_EQ(ids(store, "t"), before);
}

TEST(DaemonQueueStore, AnErrorAtTheHeadHoldsTheWholeThreadBack) {
  TempDir dir;
  Store store = Store::open(dir.path() / "queue.sqlite3");
  store.add("held", "one", text_input("one"));
  store.add("held", "two", text_input("two"));
  store.add("free", "go", text_input("go"));
  std::vector<std::int64_t> held = ids(store, "held");
  store.set_error("held", held[0], "Boom");
  // "two" carries no error itself, yet its thread is missing here, because readiness depends on
  // the head alone and a later prompt may not overtake it.
  EXPECT_EQ(store.ready_threads(), std::vector<std::string>{"free"});
  // The label puts the error before the display text, joined by a middle dot. The stored display
  // stays separate, as the edit below shows.
  EXPECT_EQ(store.rows("held")[0].second, "Boom \u00b7 one");
  EXPECT_EQ(store.rows("held")[1].second, "two");

  // Editing clears the error and the thread is ready again.
  store.replace("held", held[0], "one again", text_input("one again"));
  auto head = store.head("held");
  EXPECT_EQ(head->display, "one again");
  EXPECT_FALSE(head->error.has_value());
  // Compared as a set, since this test does not fix the order in which ready threads come back.
  auto ready = store.ready_threads();
  EXPECT_EQ(std::set<std::string>(ready.begin(), ready.end()), (std::set<std::string>{"free", "held"}));

  store.remove("held", held[0]);
  // Replacing a removed prompt must fail and not insert it anew; the row count that follows
  // confirms only "two" is left.
  EXPECT_EQ(error_of([&] { store.replace("held", held[0], "x", text_input("x")); }),
            "Prompt already dispatched or removed");
  EXPECT_EQ(store.rows("held").size(), 1u);
  store.remove("held", held[1]);
  store.remove("free", ids(store, "free")[0]);
  EXPECT_TRUE(store.is_empty());
}

TEST(DaemonQueueStore, EditTokensAreFreshHex) {
  TempDir dir;
  Store store = Store::open(dir.path() / "queue.sqlite3");
  std::string a = store.edit_token();
  std::string b = store.edit_token();
  EXPECT_NE(a, b);
  // 32 hex digits stand for 16 bytes. The check after it accepts upper case only, so a lower-case
  // token would fail.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(DaemonQueueStore, DamagedOrUnreachableFilesFailAndStayAsTheyWere) {
  TempDir dir;
  fs::path damaged = dir.path() / "queue.sqlite3";
  // The file is long enough to hold a SQLite header but does not start with one, so the error text
  // is SQLite's own.
  const std::string junk(4096, 'x');
  kelvo_base::write_file_atomic(damaged, junk);
  EXPECT_EQ(error_of([&] { Store::open(damaged); }), "file is not a database");
  // A byte-for-byte comparison: a store that recreated or emptied the damaged file would lose what
  // the user might still recover.
  EXPECT_EQ(kelvo_base::read_file(damaged), junk);

  // The parent folder does not exist and SQLite does not create folders, so opening fails with a
  // message that names the step.
  EXPECT_EQ(error_of([&] { Store::open(dir.path() / "missing" / "queue.sqlite3"); }),
            "Opening the Zinto follow-up queue");
}

}  // namespace
