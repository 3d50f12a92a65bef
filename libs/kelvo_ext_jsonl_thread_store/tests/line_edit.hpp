// Lines of a log damaged by hand for the quick readers' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvo_ext_jsonl_thread_store::store {

// `text` with its first `from` replaced by `to` (a test failure when absent).
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A line and whether a quick line reader takes it.
struct LineCase {
  std::string name;
  std::string text;
  bool vouched;
};

// A quick reader's answer for a case (`quick(text)`): taken where it should
// be, and then what the full reader gives (`full(text)`, nothing where it
// refuses the line).
template <class Quick, class Full>
auto expect_vouched_as_full_reader(const LineCase& c, Quick quick, Full full) {
  SCOPED_TRACE(c.name + ": " + c.text);
  auto answer = quick(c.text);
  const auto expected = full(c.text);
  EXPECT_EQ(answer.has_value(), c.vouched);
  if (answer) {
    EXPECT_TRUE(expected.has_value());
    if (expected) {
      EXPECT_EQ(*answer, *expected);
    }
  }
  return answer;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
