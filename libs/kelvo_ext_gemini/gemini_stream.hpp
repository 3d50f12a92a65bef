// Gemini stream frames as inference events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/sse.hpp"

namespace kelvo_ext_gemini {

using kelvo_api::inference_events::InferenceEvent;

// The events of one frame (reasoning, message, tool calls, usage, the frame
// itself as provider metadata); updates the two slots. Frames that are not
// JSON give nothing.
std::vector<InferenceEvent> process_sse_frame(const kelvo_api::sse::SseFrame& frame,
                                              std::optional<std::string>& response_id,
                                              std::optional<std::string>& finish_reason);

inline constexpr const char* kGeminiStreamCutText = "Gemini stream ended without a finish reason";

}  // namespace kelvo_ext_gemini
