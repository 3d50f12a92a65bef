// Images in tool results: the view-image tool and screenshot tools put an
// image under "__view_image" in a result's display payload. For an engine
// that cannot take images inside tool results, the copy of the transcript
// sent to it drops the image and says so; the stored transcript is never
// changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvo_api/transcript.hpp"

namespace kelvo_core::tool_calls {

inline constexpr std::string_view kWithheldImageNote =
    "screenshot not shown: this model cannot receive images in tool results";

enum class ToolImages : std::uint8_t { Send, Withhold };

// The transcript as sent: the same items in the same order, with images of
// tool results replaced by the note when `withhold` is set.
std::vector<kelvo_api::transcript::TranscriptItem> request_transcript(
    const std::vector<kelvo_api::transcript::TranscriptItem>& items, bool withhold);

}  // namespace kelvo_core::tool_calls
