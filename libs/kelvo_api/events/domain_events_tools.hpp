// Domain event payloads about the output of a running tool call: streamed
// pieces, and the cut made before the output was handed back inline.
//
// Shared by every domain event payload: one JSON object (never an array)
// with the keys in field order, snake_case except for the code-review
// records; "timestamp" comes last and is when the event was built. Readers
// take keys in any order, ignore unknown keys and refuse a key given twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::domain_events {

// "tool.output_delta": a new piece of a running tool call's output,
// appended to what came before.
struct ToolOutputDelta {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::string delta;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ToolOutputDelta&, const ToolOutputDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolOutputDelta>) {
  using kelvo_base::field;
  using E = ToolOutputDelta;
  return kelvo_base::record<E>("ToolOutputDelta", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("tool_id", &E::tool_id), field("delta", &E::delta),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "tool.output_truncated": the counts describe the full output and the part
// kept inline.
struct ToolOutputTruncated {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::optional<std::string> tool_name;
  std::uint64_t original_line_count = 0;
  std::uint64_t original_char_count = 0;
  std::uint64_t inline_char_count = 0;
  bool artifact_backed = false;  // the full output was kept in a context artifact
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ToolOutputTruncated&, const ToolOutputTruncated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolOutputTruncated>) {
  using kelvo_base::field;
  using E = ToolOutputTruncated;
  return kelvo_base::record<E>("ToolOutputTruncated", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("tool_id", &E::tool_id),
                               field("tool_name", &E::tool_name).skip_if_absent(),
                               field("original_line_count", &E::original_line_count),
                               field("original_char_count", &E::original_char_count),
                               field("inline_char_count", &E::inline_char_count),
                               field("artifact_backed", &E::artifact_backed), field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::domain_events
