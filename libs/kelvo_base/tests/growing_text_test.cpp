#include "kelvo_base/growing_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvo_base {
namespace {

// Bytes that differ from page to page and from zero, so a page handed back
// before it was copied (it reads as zero) or copied to the wrong place shows.
std::string pattern(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) * 7 % 26);
  return out;
}

TEST(AppendGrowing, GivesWhatAppendGivesWithTheSameRoom) {
  struct Case {
    const char* name;
    std::size_t start;  // bytes the text holds first, at their own room
    std::size_t delta;  // bytes per append
    std::size_t total;  // bytes at the end
  } cases[] = {
      {"short", 0, 5, 300},
      {"deltas across megabytes", 0, 4093, 5u << 20},
      {"one append past the room", 3u << 20, 3u << 20, 6u << 20},
      {"an append longer than the doubled room", (1u << 20) + 17, 5u << 20, (6u << 20) + 17},
      {"a start off the page", (2u << 20) + 1, 1, (2u << 20) + 4097},
  };
  for (const auto& c : cases) {
    std::string grown = pattern(0, c.start);
    std::string plain = grown;
    while (grown.size() < c.total) {
      const std::string more = pattern(grown.size(), std::min(c.delta, c.total - grown.size()));
      append_growing(grown, more);
      plain.append(more);
      ASSERT_EQ(grown.capacity(), plain.capacity()) << c.name << " at " << grown.size();
    }
    EXPECT_TRUE(grown == plain) << c.name;
  }
}

TEST(AppendGrowing, APieceOfTheTextItselfIsAppendedWhole) {
  for (std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
    std::string text = pattern(0, size);
    text.shrink_to_fit();
    const std::string expected = text + text.substr(size / 3);
    append_growing(text, std::string_view(text).substr(size / 3));
    EXPECT_TRUE(text == expected) << size;
  }
}

// The text comes back whole at its size, whatever room it had; the source is
// left empty.
TEST(TakeAtSize, GivesTheTextAtItsSize) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t room;
  } cases[] = {
      {"short with room", 100, 4096},
      {"long without room", 3u << 20, 3u << 20},
      {"long with room", (3u << 20) + 5, 8u << 20},
      {"long off the page", (1u << 20) + 4097, 2u << 20},
  };
  for (const auto& c : cases) {
    std::string text;
    text.reserve(c.room);
    text = pattern(0, c.size);
    text.reserve(c.room);
    const std::string expected = text;
    std::string taken = take_at_size(text);
    EXPECT_TRUE(taken == expected) << c.name;
    EXPECT_LE(taken.capacity() - taken.size(), taken.size() / 8) << c.name;
    EXPECT_TRUE(text.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kelvo_base
