#include <gtest/gtest.h>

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
