#include <gtest/gtest.h>
#include <pthread.h>

#include <random>

#include "kelvo_base/json.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/index.hpp"
#include "kelvo_ext_jsonl_thread_store/tests/store_fixture.hpp"

namespace kelvo_ext_jsonl_thread_store::testing {
namespace {

using store::ThreadIndexEntry;

TEST(ThreadIndexJson, UpdatedAtIsNineIntegersAtItsOffset) {
  store::ThreadIndex index;
  index.threads = {{"a", kelvo_base::parse_rfc3339("2025-03-01T10:04:05.000000123Z")},
                   {"b", kelvo_base::parse_rfc3339("2024-12-31T23:30:00-01:30")}};
  const kelvo_base::Json json = store::index_to_json(index);
  EXPECT_EQ(kelvo_base::to_json_string(json),
            R"({"version":1,"threads":[{"threadId":"a","updatedAt":[2025,60,10,4,5,123,0,0,0]},)"
            R"({"threadId":"b","updatedAt":[2024,366,23,30,0,0,-1,-30,0]}]})");
  EXPECT_EQ(store::index_from_json(json), index);
}

TEST(ThreadIndexJson, TheFileTextIsThePrettyPrintedDocument) {
  store::ThreadIndex empty;
  store::ThreadIndex two;
  two.threads = {{"a", kelvo_base::parse_rfc3339("2025-03-01T10:04:05.000000123Z")},
                 {"b\"q", kelvo_base::parse_rfc3339("1969-12-31T23:30:00-01:30")}};
  for (const store::ThreadIndex* index : {&empty, &two}) {
    std::string pretty;
    kelvo_base::write_json_pretty(pretty, store::index_to_json(*index));
    EXPECT_EQ(store::index_text(*index), pretty);
  }
}

// The index file is read without a JSON tree when it is in the writer's
// form; that reading must give what the JSON parse gives, and any other
// text (hand-edited, damaged, another writer's spacing) must be left to
// the parse, so that a bad file is rejected (and rebuilt) exactly as before.
TEST(ThreadIndexJson, TheWrittenFormIsReadAsTheJsonParseReadsIt) {
  store::ThreadIndex two;
  two.threads = {{"a", kelvo_base::parse_rfc3339("2025-03-01T10:04:05.000000123Z")},
                 {"0b1e", kelvo_base::parse_rfc3339("1969-12-31T23:30:00-01:30")}};
  const std::string written = store::index_text(two);
  const auto parsed = [](const std::string& text) -> std::optional<store::ThreadIndex> {
    try {
      return store::index_from_json(kelvo_base::parse_json_marking_duplicates(text));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    bool fast;  // read in the writer's form
  };
  const std::vector<Case> cases = {
      {"empty", store::index_text(store::ThreadIndex{}), true},
      {"two threads", written, true},
      {"another version", replaced("\"version\": 1", "\"version\": 7"), true},
      {"escaped id", store::index_text(store::ThreadIndex{1, {{"b\"q", two.threads[0].updated_at}}}), false},
      {"non-ASCII id", store::index_text(store::ThreadIndex{1, {{"\u00e9t\u00e9", two.threads[0].updated_at}}}), false},
      {"compact", kelvo_base::to_json_string(store::index_to_json(two)), false},
      {"trailing line feed", written + "\n", false},
      {"trailing text", written + "x", false},
      {"cut short", written.substr(0, written.size() - 3), false},
      {"leading zero", replaced("2025", "02025"), false},
      {"negative zero", replaced("\n        0,", "\n        -0,"), false},
      {"fraction", replaced("2025", "2025.0"), false},
      {"exponent", replaced("2025", "2e3"), false},
      {"hour out of range", replaced(",\n        10,", ",\n        24,"), false},
      {"too large", replaced("2025", "99999999999999999999"), false},
      {"eight fields", replaced(",\n        123", ""), false},
      {"negative version", replaced("\"version\": 1", "\"version\": -1"), false},
      {"duplicate member", replaced("\"version\": 1,", "\"version\": 1,\n  \"version\": 1,"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<store::ThreadIndex> fast = store::read_written_index_text(c.text);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      EXPECT_EQ(fast, parsed(c.text));
    }
  }
  // A file that the fast reading refuses still loads, or fails, as the
  // JSON parse decides.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_base::write_file_atomic(dir.path() / "thread-index.json", c.text);
    std::optional<store::ThreadIndex> loaded;
    try {
      loaded = store::load_thread_index(dir.path());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(loaded, parsed(c.text));
  }
}

TEST_F(StoreTest, AnIndexRewrittenByAnotherProcessIsReadAgain) {
  create("t1", 1);
  create("t2", 2);  // this process's own last write: kept, not read back
  EXPECT_EQ(listed(), (std::vector<std::string>{"t2", "t1"}));
  // Another process renames its own index into place: t1 only.
  store::ThreadIndex other;
  other.threads = {{"t1", at(1)}};
  store::write_atomic_json(root_ / "thread-index.json", "thread index", store::index_to_json(other));
  create("t3", 3);
  const auto index = store::load_thread_index(root_);
  ASSERT_TRUE(index.has_value());
  std::vector<std::string> ids;
  for (const auto& entry : index->threads) ids.push_back(entry.thread_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t3", "t1"}));
}

// A transaction renders only the entry it changes and moves it to its
// place; the file must still read, byte for byte, as the whole index sorted
// and written anew, also from an index another writer left out of order, and
// after such a writer replaced the file midway. (One naming a thread twice is
// damaged and rebuilt from the folders instead.)
TEST_F(StoreTest, EveryIndexWriteHoldsTheWholeIndexSortedAndWritten) {
  const std::vector<std::string> ids = {"a", "b", "m", "m2", "z", "t1", "t10", "t9"};
  const auto time = [](std::int64_t seconds, std::int16_t offset) { return at(seconds).with_offset(offset); };
  // Out of order.
  store::ThreadIndex foreign;
  foreign.threads = {{"b", time(1, 0)}, {"z", time(5, 60)}, {"m", time(3, 0)}, {"a", time(5, 0)}};
  std::mt19937 random(90);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (const bool foreign_first : {false, true}) {
    SCOPED_TRACE(foreign_first ? "another writer's index first" : "no index first");
    fs::remove_all(root_);
    fs::create_directories(root_);
    store::ThreadIndex model;
    const auto replace_file = [&] {
      store::write_atomic_json(root_ / "thread-index.json", "thread index", store::index_to_json(foreign));
      model = foreign;
    };
    if (foreign_first) replace_file();
    for (int step = 0; step < 160; ++step) {
      SCOPED_TRACE(step);
      if (step == 80) replace_file();
      // Few instants and offsets: many ties, moves both ways, repeats.
      const ThreadIndexEntry entry{ids[pick(ids.size())], time(static_cast<std::int64_t>(pick(6)),
                                                               static_cast<std::int16_t>(pick(2) * 120))};
      store::ThreadIndexChange change = store::IndexUpsert{entry};
      if (pick(8) == 0) {
        change = store::IndexRemove{entry.thread_id};
        std::erase_if(model.threads, [&](const ThreadIndexEntry& e) { return e.thread_id == entry.thread_id; });
      } else if (std::find(model.threads.begin(), model.threads.end(), entry) == model.threads.end()) {
        store::upsert_thread_index_entry(model.threads, entry);
      }
      std::function<store::ThreadIndexChange()> operation = [change] { return change; };
      run(store::mutate_thread_index(root_, std::move(operation),
                                     pick(2) == 0 ? store::TransactionWeight::Light : store::TransactionWeight::Heavy));
      ASSERT_EQ(kelvo_base::read_file(root_ / "thread-index.json"), store::index_text(model));
    }
  }
}

// A light change of a small whole index runs in place; a heavy one, one that
// must rebuild (a marker left, a damaged or missing index) runs on the
// blocking pool.
TEST_F(StoreTest, OnlyLightChangesOfAKnownSmallIndexRunInPlace) {
  const auto ran_on_pool = [&](store::TransactionWeight weight) {
    auto pool = std::make_shared<bool>(false);
    std::function<store::ThreadIndexChange()> operation = [pool]() -> store::ThreadIndexChange {
      char name[32] = "";
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      *pool = std::string_view(name).starts_with("kelvo-blocking");
      return store::IndexUpsert{{"t1", at(7)}};
    };
    run(store::mutate_thread_index(root_, std::move(operation), weight));
    return *pool;
  };
  using enum store::TransactionWeight;
  fs::create_directories(root_);
  EXPECT_TRUE(ran_on_pool(Light)) << "no index yet";
  EXPECT_FALSE(ran_on_pool(Light));
  EXPECT_TRUE(ran_on_pool(Heavy));
  write(root_ / "thread-index.dirty", "");
  EXPECT_TRUE(ran_on_pool(Light)) << "a marker left";
  EXPECT_FALSE(ran_on_pool(Light));
  store::ThreadIndex other;
  other.threads = {{"t1", at(1)}};
  store::write_atomic_json(root_ / "thread-index.json", "thread index", store::index_to_json(other));
  EXPECT_FALSE(ran_on_pool(Light)) << "another process's whole index";
  write(root_ / "thread-index.json", "{\"version\": 1, \"thr");
  EXPECT_TRUE(ran_on_pool(Light)) << "a damaged index";
}

// The root's old temporaries (an index write killed midway) are removed
// after a transaction, on the blocking pool: the transaction does not wait
// for a read of the whole root.
TEST(ThreadIndexSweep, ATransactionLeavesTheRootsOldTemporariesToThePool) {
  TempDir dir;
  const fs::path root = dir.path() / "threads";
  fs::create_directories(root);
  const fs::path stale = root / ".thread-index.json.0b7c6a5e-1d2f-4c3b-9a8e-7f6d5c4b3a21.tmp";
  const fs::path fresh = root / ".thread-index.json.1c8d7b6f-2e3a-4d4c-8b9f-8a7e6d5c4b32.tmp";
  for (const fs::path& path : {stale, fresh}) kelvo_base::write_file_atomic(path, "{");
  // Unmarked (an older writer's) and unlocked: gone once a day old.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
  {
    kelvo_base::RuntimeOptions options;
    options.worker_threads = 1;
    kelvo_base::Runtime runtime(options);
    auto store = make_thread_store(root);
    runtime.block_on(store->create_thread(kelvo_api::thread_store_testing::thread_metadata("t1", at(1))));
    runtime.stop();  // runs what the pool was handed
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a write that may still be in progress";
  EXPECT_TRUE(store::load_thread_index(root).has_value());
}

TEST(ThreadIndexOrder, NewestFirstThenIdDescending) {
  const auto t = kelvo_base::parse_rfc3339("2025-01-01T12:00:00Z");
  std::vector<ThreadIndexEntry> entries = {{"a", t}, {"old", t.plus(std::chrono::seconds(-5))},
                                           {"b", t.with_offset(120)}, {"ab", t}};
  store::sort_thread_index_entries(entries);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.thread_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "ab", "a", "old"}));

  store::upsert_thread_index_entry(entries, {"old", t.plus(std::chrono::seconds(5))});
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.front().thread_id, "old");
}

TEST(ThreadListCursor, MalformedCursorsCountAsZero) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 0}, {"", 0}, {"abc", 0}, {"+5", 5}, {"-5", 0}, {"+", 0}, {"12", 12},
      {"99999999999999999999999", 0}};
  for (const auto& [cursor, offset] : cases) EXPECT_EQ(store::parse_list_cursor(cursor), offset) << *cursor;
}

TEST_F(StoreTest, PagesOfTheThreadListHaveDecimalCursors) {
  for (int i = 0; i < 25; ++i) create("t" + std::to_string(100 + i), 100 - i);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    std::size_t count;
    std::optional<std::string> next;
    std::optional<std::string> previous;
  };
  const Case cases[] = {
      {10, std::nullopt, 10, "10", std::nullopt}, {10, "10", 10, "20", "0"}, {10, "20", 5, std::nullopt, "10"},
      {0, "3", 0, "3", "3"},                       {10, "99", 0, std::nullopt, "15"}, {30, "5", 20, std::nullopt, "0"},
  };
  for (const Case& c : cases) {
    const auto page = run(store_->list_threads_page(kelvo_api::thread::ThreadListQuery{c.limit, c.cursor}));
    EXPECT_EQ(page.threads.size(), c.count) << c.cursor.value_or("-");
    EXPECT_EQ(page.next_cursor, c.next) << c.cursor.value_or("-");
    EXPECT_EQ(page.backwards_cursor, c.previous) << c.cursor.value_or("-");
  }
  const auto first = run(store_->list_threads_page(kelvo_api::thread::ThreadListQuery{2, std::nullopt}));
  EXPECT_EQ(first.threads[0].thread_id, "t100");
}

TEST_F(StoreTest, ListingOfAMissingRootIsEmpty) {
  const auto page = run(store_->list_threads_page(kelvo_api::thread::ThreadListQuery{}));
  EXPECT_TRUE(page.threads.empty());
  EXPECT_FALSE(fs::exists(root_));
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::testing
