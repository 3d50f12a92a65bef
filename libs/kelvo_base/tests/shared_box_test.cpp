#include "kelvo_base/shared_box.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo_base {
namespace {

struct Record {
  std::string id;
  std::string text;
  friend bool operator==(const Record&, const Record&) = default;
};

// Every way of writing a box, each on a copy that shares it: the copy
// changes, and the original and a copy taken before keep their value.
TEST(SharedBox, AWriteThroughACopyLeavesTheOthersAlone) {
  const struct {
    const char* name;
    std::function<void(SharedBox<Record>&)> write;
    Record after;
  } writes[] = {
      {"operator*", [](auto& b) { (*b).text += "!"; }, {"c1", "out!"}},
      {"operator->", [](auto& b) { b->id = "c2"; }, {"c2", "out"}},
      {"get", [](auto& b) { b.get().text.clear(); }, {"c1", ""}},
      {"assign",
       [](auto& b) {
         b = Record{"c3", "new"};
       },
       {"c3", "new"}},
      {"move out",
       [](auto& b) {
         Record taken = *std::move(b);
         b = Record{taken.id, taken.text + "#"};
       },
       {"c1", "out#"}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const SharedBox<Record> original(Record{"c1", "out"});
    const SharedBox<Record> before = original;
    SharedBox<Record> copy = original;
    EXPECT_EQ(&*std::as_const(copy), &*original);  // shared until written
    w.write(copy);
    EXPECT_EQ(*std::as_const(copy), w.after);
    EXPECT_EQ(*original, (Record{"c1", "out"}));
    EXPECT_EQ(*before, (Record{"c1", "out"}));
  }
}

// A box no other copy shares is written in place; an empty one (made so,
// or moved from) reads as a default value and gets one of its own on a
// write, which no other box sees.
TEST(SharedBox, AnUnsharedBoxIsWrittenInPlaceAndAnEmptyOneReadsAsDefault) {
  SharedBox<Record> box(Record{"a", ""});
  const Record* at = &*std::as_const(box);
  box->id += "b";
  EXPECT_EQ(&*std::as_const(box), at);
  {
    const SharedBox<Record> copy = box;
    box->id += "c";
    EXPECT_NE(&*std::as_const(box), at);
    EXPECT_EQ(copy->id, "ab");
  }
  at = &*std::as_const(box);
  box->id += "d";  // the copy is gone: the box is its own again
  EXPECT_EQ(&*std::as_const(box), at);

  SharedBox<Record> moved = std::move(box);
  EXPECT_EQ(moved->id, "abcd");
  EXPECT_EQ(*std::as_const(box), Record{});  // NOLINT(bugprone-use-after-move): a moved box reads as empty
  EXPECT_EQ(box, SharedBox<Record>());
  box->id = "again";
  EXPECT_EQ(std::as_const(box)->id, "again");
  EXPECT_EQ(SharedBox<Record>()->id, "");
  EXPECT_EQ(moved->id, "abcd");
}

// Copies of one box written and dropped on several threads at once: each
// sees its own writes only.
TEST(SharedBox, CopiesOnThreadsKeepTheirOwnWrites) {
  const SharedBox<Record> original(Record{"id", std::string(64, 'o')});
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&original, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        SharedBox<Record> copy = original;
        const SharedBox<Record> second = copy;
        copy->text[0] = static_cast<char>('a' + t);
        if (std::as_const(copy)->text[0] != 'a' + t || second->text[0] != 'o') ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_EQ(original->text, std::string(64, 'o'));
}

}  // namespace
}  // namespace kelvo_base
