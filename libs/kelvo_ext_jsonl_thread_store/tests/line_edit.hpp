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

}  // namespace kelvo_ext_jsonl_thread_store::store
