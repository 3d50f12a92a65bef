#include "kelvo_base/pair_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvo_base {
namespace {

// The search answers as string_view::find wherever the needle stands:
// before, across and after each block's bounds, at the very end, twice,
// after near misses that share the two bytes looked at, and in texts too
// short for a block.
TEST(PairSearchTest, FindsWhatAPlainSearchFinds) {
  constexpr std::string_view kNeedle = "{\"event_id\":";
  const std::vector<std::string> fillers = {
      std::string(1, 'x'),
      "{\"e",           // the two bytes looked at, then no needle
      "{\"event_i\":",  // all but one byte
      "{\"event_id\"",  // all but the last byte
  };
  for (const std::string& filler : fillers) {
    for (std::size_t size = 0; size <= 200; ++size) {
      std::string base;
      while (base.size() < size) base += filler;
      base.resize(size);
      std::vector<std::string> texts = {base};
      for (std::size_t at = 0; at + kNeedle.size() <= size; ++at) {
        std::string text = base;
        text.replace(at, kNeedle.size(), kNeedle);
        texts.push_back(text);
        if (at + 2 * kNeedle.size() + 3 <= size) {
          text.replace(size - kNeedle.size(), kNeedle.size(), kNeedle);  // and again at the end
          texts.push_back(text);
        }
      }
      for (const std::string& text : texts) {
        for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{17}, size}) {
          SCOPED_TRACE(text + " from " + std::to_string(from));
          ASSERT_EQ(find_by_byte_pair(text, kNeedle, from, 0, 2), std::string_view(text).find(kNeedle, from));
          ASSERT_EQ(find_by_byte_pair(text, kNeedle, from, 11, 3), std::string_view(text).find(kNeedle, from));
        }
      }
    }
  }
  // A needle longer than the text, an empty one, bytes to look at beyond the needle.
  EXPECT_EQ(find_by_byte_pair("ab", "abc", 0, 0, 2), std::string_view::npos);
  EXPECT_EQ(find_by_byte_pair("abc", "", 1, 0, 0), 1u);
  EXPECT_EQ(find_by_byte_pair(std::string(40, 'a') + "ab", "ab", 0, 0, 5), 40u);
}

}  // namespace
}  // namespace kelvo_base
