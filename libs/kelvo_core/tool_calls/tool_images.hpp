// Images in requests. The view-image tool and screenshot tools put an image
// under "__view_image" in a result's display payload; for an engine that
// cannot take images inside tool results, the copy of the transcript sent to
// it drops the image and says so. Images of user messages go to every model
// except one known to take text only, which gets a placeholder instead. The
// stored transcript is never changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvo_api/transcript.hpp"

namespace kelvo_core::tool_calls {

inline constexpr std::string_view kWithheldImageNote =
    "screenshot not shown: this model cannot receive images in tool results";
inline constexpr std::string_view kOmittedImageText = "[image omitted: the model does not take images]";

enum class ToolImages : std::uint8_t { Send, Withhold };

// The transcript as sent: the same items in the same order, with images of
// tool results replaced by the note when `withhold` is set.
std::vector<kelvo_api::transcript::TranscriptItem> request_transcript(
    const std::vector<kelvo_api::transcript::TranscriptItem>& items, bool withhold);

// Whether the model takes text only: its catalogue row says it takes no
// images. A model whose image input is unknown (a custom provider's model, a
// model newer than the catalogue) is not one: it is sent the image and its
// server answers. The one rule for every prompt, whatever front end sent it.
bool model_takes_text_only(std::string_view provider, std::string_view model);

// True when some user message of the transcript carries an image.
bool has_user_images(const std::vector<kelvo_api::transcript::TranscriptItem>& items);

// The items with each image of a user message replaced by one line of
// kOmittedImageText after the message's text, for a text-only model: a thread
// that holds earlier images goes on with such a model.
void omit_user_images(std::vector<kelvo_api::transcript::TranscriptItem>& items);

}  // namespace kelvo_core::tool_calls
