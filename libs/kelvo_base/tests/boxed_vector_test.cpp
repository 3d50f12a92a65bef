#include "kelvo_base/boxed_vector.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo_base {
namespace {

std::vector<std::string> through_iterators(const BoxedVector<std::string>& box) {
  return std::vector<std::string>(box.begin(), box.end());
}

// An empty box holds no list yet must read, loop and compare as an empty
// one, and a written box as the list it was given.
TEST(BoxedVector, EmptyReadsAsAnEmptyListAndAWrittenOneAsItsList) {
  BoxedVector<std::string> none;
  BoxedVector<std::string> made_empty = std::vector<std::string>{};
  const std::vector<std::string>& seen = none;
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0U);
  EXPECT_TRUE(through_iterators(none).empty());
  EXPECT_EQ(std::count(none.begin(), none.end(), "x"), 0);
  for (std::string& item : none) ADD_FAILURE() << "an empty box gave " << item;
  EXPECT_EQ(none, made_empty);
  EXPECT_EQ(none, std::vector<std::string>{});

  BoxedVector<std::string> some;
  some.reserve(2);
  some.push_back("a");
  some.emplace_back("b");
  EXPECT_EQ(some, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(through_iterators(some), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(some.front(), "a");
  EXPECT_EQ(some.back(), "b");
  EXPECT_FALSE(some == none);
  some.clear();
  EXPECT_EQ(some, none);
}

// A copy is a list of its own, both ways.
TEST(BoxedVector, CopiesAreIndependent) {
  BoxedVector<std::string> first{"a"};
  BoxedVector<std::string> second = first;
  second[0] = "b";
  second.push_back("c");
  EXPECT_EQ(first, (std::vector<std::string>{"a"}));
  first = second;
  first.edit().pop_back();
  EXPECT_EQ(second, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(first, (std::vector<std::string>{"b"}));
  BoxedVector<std::string> moved = std::move(second);
  EXPECT_EQ(moved, (std::vector<std::string>{"b", "c"}));
}

// Taken out, the list is moved (its strings keep their buffers) and the box
// is left empty; read and written, a box is the list it holds.
TEST(BoxedVector, TakesItsListAndReadsAndWritesAsIt) {
  const std::string long_text(1000, 'x');
  BoxedVector<std::string> box{long_text};
  const char* buffer = box[0].data();
  std::vector<std::string> taken = box.take();
  EXPECT_EQ(taken[0].data(), buffer);
  EXPECT_TRUE(box.empty());
  EXPECT_TRUE(BoxedVector<std::string>().take().empty());

  EXPECT_EQ(to_json(BoxedVector<std::string>{"a", "b"}), Json::array({Json("a"), Json("b")}));
  EXPECT_EQ(to_json(BoxedVector<std::string>()), Json::array());
  EXPECT_EQ(JsonCodec<BoxedVector<std::string>>::read(Json::array({Json("a")})), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(JsonCodec<BoxedVector<std::string>>::read(Json::array()).empty());
  EXPECT_THROW(JsonCodec<BoxedVector<std::string>>::read(Json("a")), JsonError);
}

}  // namespace
}  // namespace kelvo_base
