// A child's conversation as the parent may get it back: text entries under a
// budget of characters (Unicode scalar values), plus unbudgeted tool-call
// entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_subagents::transcript {

inline constexpr std::string_view kTruncationMarker = "...[truncated]";

// The text cut to at most `max_chars` characters, and whether it was cut. A
// budget above the marker's length keeps room for the marker at the end.
std::pair<std::string, bool> truncate_text_with_flag(std::string_view text, std::uint64_t max_chars);

class BoundedTranscript {
 public:
  // 0 disables the transcript: nothing is ever appended.
  explicit BoundedTranscript(std::uint64_t max_chars) : max_chars_(max_chars) {}

  void push_text(std::string_view role, std::string_view text);
  void push_tool_call(std::string_view call_id, std::string_view name);
  // {"entries", "truncated", "max_result_chars"}
  kelvo_base::Json to_json() const;

  bool truncated() const noexcept { return truncated_; }
  std::uint64_t used_chars() const noexcept { return used_chars_; }

 private:
  kelvo_base::JsonArray entries_;
  std::uint64_t max_chars_;
  std::uint64_t used_chars_ = 0;
  bool truncated_ = false;
};

}  // namespace kelvo_ext_subagents::transcript
