/*
 * Checks a list whose copies share one buffer and still read as the list they were when copied.
 * The first test follows a writer and its copies through appends, cuts and takes, the second asks
 * whether a mark still vouches for the leading items after a change, and the last compares the
 * JSON of a shared list with that of a plain vector.
 */
#include "kelvo_api/transcript_items.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/json_direct.hpp"

namespace kelvo_api::transcript {
namespace {

TranscriptItem text(const std::string& t) { return UserMessage::from_text(t); }

// Fits lists of user messages only, since each item is fetched as that kind.
std::vector<std::string> texts(const SharedItems& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(std::string(std::get<UserMessage>(item).text.str()));
  return out;
}

std::vector<TranscriptItem> numbered(int count) {
  std::vector<TranscriptItem> items;
  for (int i = 0; i < count; ++i) items.push_back(text("item " + std::to_string(i)));
  return items;
}

TEST(SharedItems, ACopyReadsItsItemsWhateverTheWriterOrAnotherCopyDoesThen) {
  std::vector<TranscriptItem> start = numbered(3);
  // Three items with room for four: the first append below fits, the second would be a fifth and
  // has to move to a larger buffer.
  start.reserve(4);
  SharedItems writer(std::move(start));
  ASSERT_TRUE(writer.writer());
  const SharedItems copy = writer;
  EXPECT_FALSE(copy.writer());
  EXPECT_EQ(copy.data(), writer.data());  // shared, not copied item by item

  // In the buffer's room, then past it, then a change that is no append.
  writer.push_back(text("in place"));
  EXPECT_EQ(writer.data(), copy.data());
  writer.push_back(text("past the room"));
  EXPECT_NE(writer.data(), copy.data());
  // The argument of edit is the count of leading items the change leaves alone. The erase
  // iterators must belong to the vector edit returns, and since C++17 edit runs before the
  // arguments are evaluated.
  writer.edit(1).erase(writer.items().begin() + 1, writer.items().end());
  writer.push_back(text("after the cut"));
  const std::vector<std::string> first = {"item 0", "item 1", "item 2"};
  EXPECT_EQ(texts(copy), first);
  EXPECT_EQ(texts(writer), (std::vector<std::string>{"item 0", "after the cut"}));
  EXPECT_EQ(writer.items().size(), 2u);

  // A copy that changes gets its own buffer; the one it read stays.
  SharedItems other = copy;
  other.push_back(text("the other's"));
  other.pop_back();
  other.pop_back();
  EXPECT_EQ(texts(copy), first);
  EXPECT_EQ(texts(other), (std::vector<std::string>{"item 0", "item 1"}));
  EXPECT_TRUE(copy == SharedItems(numbered(3)));
  EXPECT_FALSE(copy == other);

  // Taken: moved out of a buffer nobody else reads, copied out of one read.
  SharedItems sole(numbered(2));
  // The address is noted before the take; finding it again afterwards shows the vector was moved,
  // not copied.
  const TranscriptItem* items = sole.data();
  std::vector<TranscriptItem> taken = sole.take();
  EXPECT_EQ(taken.data(), items);
  EXPECT_TRUE(sole.empty());
  std::vector<TranscriptItem> copied = SharedItems(copy).take();
  EXPECT_EQ(copied.size(), 3u);
  EXPECT_EQ(texts(copy), first);
}

TEST(SharedItems, AMarkHoldsUntilAChangeTouchesTheItemsItCovers) {
  struct Case {
    const char* name;
    std::function<void(SharedItems&)> change;  // made after the mark was taken
    bool holds;
  };
  // Each row starts from five items with room for eight and asks about the first four. Cutting to
  // four drops only the fifth, so the mark holds; cutting to three drops a marked one.
  const Case cases[] = {
      {"appended in the room", [](SharedItems& w) { w.push_back(text("more")); }, true},
      {"appended past the room",
       [](SharedItems& w) {
         for (int i = 0; i < 100; ++i) w.push_back(text("more"));
       },
       true},
      {"cut after the marked items", [](SharedItems& w) { w.edit(4).resize(4); }, true},
      {"cut into them", [](SharedItems& w) { w.edit(3).resize(3); }, false},
      {"changed in place", [](SharedItems& w) { w.edit(2)[2] = text("changed"); }, false},
      {"emptied", [](SharedItems& w) { w.clear(); }, false},
      {"changed after them too often to tell",
       [](SharedItems& w) {
         // Nothing marked is touched here, yet the answer is false: a true answer can be relied
         // on, a false one may only mean that it can no longer be told.
         for (int i = 0; i < 9; ++i) w.edit(4);
       },
       false},
      {"taken and set again",
       [](SharedItems& w) {
         // The same items come back, but under a new SharedItems, so equal contents do not revive
         // a mark.
         std::vector<TranscriptItem> items = w.take();
         w = SharedItems(std::move(items));
       },
       false},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptItem> start = numbered(5);
    start.reserve(8);
    SharedItems writer(std::move(start));
    // Taken from a temporary copy that is gone before the change runs, so a mark must outlive the
    // list it came from.
    const SharedItems::Mark mark = SharedItems(writer).mark();
    c.change(writer);
    EXPECT_EQ(writer.holds_unchanged(mark, 4), c.holds) << c.name;
    EXPECT_EQ(SharedItems(writer).holds_unchanged(mark, 4), c.holds) << c.name << " (a copy)";
  }

  SharedItems writer(numbered(5));
  const SharedItems::Mark mark = writer.mark();
  EXPECT_TRUE(writer.holds_unchanged(mark, 5));
  EXPECT_FALSE(writer.holds_unchanged(mark, 6)) << "more items than it holds";
  EXPECT_FALSE(SharedItems(numbered(5)).holds_unchanged(mark, 1)) << "another buffer";
  EXPECT_FALSE(writer.holds_unchanged(SharedItems::Mark{}, 1)) << "no mark";
  // A copy's change is made in a buffer of its own, which no mark names;
  // the writer's stays as it was.
  SharedItems copy = writer;
  copy.edit(0)[0] = text("the copy's");
  EXPECT_FALSE(copy.holds_unchanged(mark, 1));
  EXPECT_TRUE(writer.holds_unchanged(mark, 5));
}

TEST(SharedItems, WritesAndReadsAsTheListItHolds) {
  const std::vector<TranscriptItem> list = numbered(2);
  SharedItems writer(list);
  writer.push_back(text("dropped by the copy"));
  SharedItems copy = writer;
  writer.push_back(text("after the copy"));
  // The copy held three items and now holds two, while the writer has four. The text and the Json
  // value must both end at the copy's own count.
  copy.pop_back();
  EXPECT_EQ(kelvo_base::to_json_string(copy), kelvo_base::to_json_string(list));
  EXPECT_EQ(kelvo_base::to_json(copy), kelvo_base::to_json(list));
  EXPECT_EQ(kelvo_base::from_json_text<SharedItems>(kelvo_base::to_json_string(list)), copy);
}

}  // namespace
}  // namespace kelvo_api::transcript
