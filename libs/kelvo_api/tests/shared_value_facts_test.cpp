#include "kelvo_api/shared_value_facts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_api {
namespace {

using kelvo_base::Json;

struct Counted {
  int calls = 0;
  int operator()(const Json& value) {
    ++calls;
    return value.is_string() ? static_cast<int>(value.get_string().size()) : -1;
  }
};

// A fact is computed once per shared value; values that share one owner
// (a history's holder) keep facts of their own; a value whose owner is gone
// is never matched, whatever address a new value gets.
TEST(SharedValueFacts, OneLookPerLiveValue) {
  SharedValueFacts<Json, int> facts;
  Counted compute;
  const auto value = std::make_shared<const Json>(std::string("four"));
  EXPECT_EQ(facts.get(value, std::ref(compute)), 4);
  const std::shared_ptr<const Json> copy = value;
  EXPECT_EQ(facts.get(copy, std::ref(compute)), 4);
  EXPECT_EQ(compute.calls, 1);

  const auto holder = std::make_shared<const std::vector<Json>>(std::vector<Json>{Json("a"), Json("bcd")});
  const std::shared_ptr<const Json> first(holder, &(*holder)[0]);
  const std::shared_ptr<const Json> second(holder, &(*holder)[1]);
  EXPECT_EQ(facts.get(first, std::ref(compute)), 1);
  EXPECT_EQ(facts.get(second, std::ref(compute)), 3);
  EXPECT_EQ(facts.get(first, std::ref(compute)), 1);
  EXPECT_EQ(compute.calls, 3);

  // The same address under another owner is another value.
  const std::shared_ptr<const Json> foreign(std::make_shared<int>(0), &(*holder)[0]);
  EXPECT_EQ(facts.get(foreign, std::ref(compute)), 1);
  EXPECT_EQ(compute.calls, 4);

  // Freed values, whose addresses the allocator hands out again.
  for (int round = 0; round < 3; ++round) {
    std::shared_ptr<const Json> gone(new Json(std::string(static_cast<std::size_t>(round), 'x')));
    EXPECT_EQ(facts.get(gone, std::ref(compute)), round);
  }
  EXPECT_EQ(compute.calls, 7);

  Counted null_compute;
  EXPECT_EQ(facts.get(std::shared_ptr<const Json>(), std::ref(null_compute)), -1);
  EXPECT_EQ(facts.get(std::shared_ptr<const Json>(), std::ref(null_compute)), -1);
  EXPECT_EQ(null_compute.calls, 2);
}

// Entries of values that are gone are dropped as the table fills; live ones
// keep their facts through it.
TEST(SharedValueFacts, DropsWhatIsGoneAndKeepsWhatLives) {
  SharedValueFacts<Json, int> facts;
  Counted compute;
  std::vector<std::shared_ptr<const Json>> kept;
  for (int i = 0; i < 100; ++i) kept.push_back(std::make_shared<const Json>(std::string(static_cast<std::size_t>(i), 'k')));
  for (const auto& value : kept) (void)facts.get(value, std::ref(compute));
  for (int i = 0; i < 20000; ++i) {
    const auto passing = std::make_shared<const Json>(std::string("p"));
    EXPECT_EQ(facts.get(passing, std::ref(compute)), 1);
  }
  EXPECT_LT(facts.size(), 2048u);
  const int before = compute.calls;
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(facts.get(kept[i], std::ref(compute)), static_cast<int>(i));
  EXPECT_EQ(compute.calls, before);
}

}  // namespace
}  // namespace kelvo_api
