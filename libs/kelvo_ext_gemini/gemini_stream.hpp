// Gemini stream frames as inference events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_ext_gemini {

using kelvo_api::inference_events::InferenceEvent;

// The events of one frame (reasoning, message, tool calls, usage, the frame
// itself as provider metadata); updates the two slots. Frames that are not
// JSON give nothing. A frame's record is its compact text, kept in `spool`
// with the rest of its round's (a long answer's go to a file), else alone.
std::vector<InferenceEvent> process_sse_frame(const kelvo_api::sse::SseFrame& frame,
                                              std::optional<std::string>& response_id,
                                              std::optional<std::string>& finish_reason,
                                              const std::shared_ptr<kelvo_base::WrittenSpool>& spool = nullptr);

inline constexpr const char* kGeminiStreamCutText = "Gemini stream ended without a finish reason";

}  // namespace kelvo_ext_gemini
