/*
 * Collects a child's conversation in order while holding its texts to a shared character budget.
 * Each push_text gets what earlier texts left over, and once something is cut or dropped the
 * truncated flag stays set.
 */
#include "kelvo_ext_subagents/transcript.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_ext_subagents::transcript {

std::pair<std::string, bool> truncate_text_with_flag(std::string_view text, std::uint64_t max_chars) {
  const std::uint64_t count = kelvo_base::char_count(text);
  if (count <= max_chars) return {std::string(text), false};
  if (max_chars == 0) return {std::string(), true};
  // A size in bytes, which equals the count of characters only because the marker is plain ASCII.
  const std::uint64_t marker = kTruncationMarker.size();
  if (max_chars > marker) {
    std::string kept(kelvo_base::truncate_chars(text, static_cast<std::size_t>(max_chars - marker)));
    kept += kTruncationMarker;
    return {std::move(kept), true};
  }
  return {std::string(kelvo_base::truncate_chars(text, static_cast<std::size_t>(max_chars))), true};
}

void BoundedTranscript::push_text(std::string_view role, std::string_view text) {
  if (text.empty() || max_chars_ == 0) return;
  if (used_chars_ >= max_chars_) {
    truncated_ = true;
    return;
  }
  // The check above keeps this subtraction from wrapping below zero. The kept part includes any
  // marker and never exceeds the remainder, so used_chars_ cannot pass max_chars_.
  auto [kept, cut] = truncate_text_with_flag(text, max_chars_ - used_chars_);
  used_chars_ += kelvo_base::char_count(kept);
  if (cut) truncated_ = true;
  entries_.push_back(kelvo_base::Json{{"role", role}, {"text", std::move(kept)}});
}

void BoundedTranscript::push_tool_call(std::string_view call_id, std::string_view name) {
  if (max_chars_ == 0) return;
  entries_.push_back(kelvo_base::Json{{"role", "tool_call"}, {"id", call_id}, {"name", name}});
}

kelvo_base::Json BoundedTranscript::to_json() const {
  return kelvo_base::Json{{"entries", entries_}, {"truncated", truncated_}, {"max_result_chars", max_chars_}};
}

}  // namespace kelvo_ext_subagents::transcript
