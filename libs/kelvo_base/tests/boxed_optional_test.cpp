#include "kelvo_base/boxed_optional.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo_base {
namespace {

// Every way of writing a box, each on a copy that shares it: the copy
// changes and the original, and a third copy taken before, keep their
// value.
TEST(BoxedOptional, AWriteThroughACopyLeavesTheOthersAlone) {
  const struct {
    const char* name;
    std::function<void(BoxedOptional<std::string>&)> write;
    std::optional<std::string> after;
  } writes[] = {
      {"operator*", [](auto& b) { *b += "!"; }, "final_answer!"},
      {"operator->", [](auto& b) { b->append("?"); }, "final_answer?"},
      {"value()", [](auto& b) { b.value() = "commentary"; }, "commentary"},
      {"emplace", [](auto& b) { b.emplace(3, 'x'); }, "xxx"},
      {"assign", [](auto& b) { b = std::string("other"); }, "other"},
      {"reset", [](auto& b) { b.reset(); }, std::nullopt},
      {"nullopt", [](auto& b) { b = std::nullopt; }, std::nullopt},
      {"move out",
       [](auto& b) {
         std::optional<std::string> taken = std::move(b);
         b = *taken + "#";
       },
       "final_answer#"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const BoxedOptional<std::string> original(std::string("final_answer"));
    const BoxedOptional<std::string> before = original;
    BoxedOptional<std::string> copy = original;
    EXPECT_EQ(&*std::as_const(copy), &*original);  // shared until written
    w.write(copy);
    EXPECT_EQ(copy, w.after);
    EXPECT_EQ(*original, "final_answer");
    EXPECT_EQ(*before, "final_answer");
  }
}

// A box no other copy shares is written in place; copies taken after a
// write share the written value.
TEST(BoxedOptional, AnUnsharedBoxIsWrittenInPlace) {
  BoxedOptional<std::string> box(std::string("a"));
  const std::string* at = &*std::as_const(box);
  *box += "b";
  EXPECT_EQ(&*std::as_const(box), at);
  {
    const BoxedOptional<std::string> copy = box;
    *box += "c";
    EXPECT_NE(&*std::as_const(box), at);
    EXPECT_EQ(*copy, "ab");
  }
  at = &*std::as_const(box);
  *box += "d";  // the copy is gone: the box is its own again
  EXPECT_EQ(&*std::as_const(box), at);
  EXPECT_EQ(*box, "abcd");
  BoxedOptional<std::string> moved = std::move(box);
  EXPECT_FALSE(box.has_value());  // NOLINT(bugprone-use-after-move): a moved box is empty
  EXPECT_EQ(moved, std::string("abcd"));
}

// Copies of one box written and dropped on several threads at once: each
// sees its own writes only.
TEST(BoxedOptional, CopiesOnThreadsKeepTheirOwnWrites) {
  const BoxedOptional<std::string> original(std::string(64, 'o'));
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&original, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        BoxedOptional<std::string> copy = original;
        BoxedOptional<std::string> second = copy;
        (*copy)[0] = static_cast<char>('a' + t);
        if ((*copy)[0] != 'a' + t || (*std::as_const(second))[0] != 'o') ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_EQ(*original, std::string(64, 'o'));
}

}  // namespace
}  // namespace kelvo_base
