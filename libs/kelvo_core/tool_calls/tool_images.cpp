#include "kelvo_core/tool_calls/tool_images.hpp"

namespace kelvo_core::tool_calls {

std::vector<kelvo_api::transcript::TranscriptItem> request_transcript(
    const std::vector<kelvo_api::transcript::TranscriptItem>& items, bool withhold) {
  std::vector<kelvo_api::transcript::TranscriptItem> out = items;
  if (!withhold) return out;
  for (auto& item : out) {
    auto* result = std::get_if<kelvo_api::transcript::ToolResultRecord>(&item);
    if (!result || !result->display_payload || !result->display_payload->is_object()) continue;
    auto& payload = result->display_payload->get_object();
    if (!payload.contains("__view_image")) continue;
    payload.shift_remove("__view_image");
    if (payload.empty()) result->display_payload.reset();
    result->result = result->result.empty() ? std::string(kWithheldImageNote)
                                            : result->result + "\n" + std::string(kWithheldImageNote);
  }
  return out;
}

}  // namespace kelvo_core::tool_calls
