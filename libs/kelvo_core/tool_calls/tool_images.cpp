/*
 * Rewrites transcript items for models that cannot take some images, leaving text where an image
 * was. request_transcript handles tool results on a copy of the list, while omit_user_images edits
 * user messages in the list it is given, so its caller must pass a copy if the original matters.
 */
#include "kelvo_core/tool_calls/tool_images.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_api/catalog.hpp"

namespace kelvo_core::tool_calls {

std::vector<kelvo_api::transcript::TranscriptItem> request_transcript(
    const std::vector<kelvo_api::transcript::TranscriptItem>& items, bool withhold) {
  std::vector<kelvo_api::transcript::TranscriptItem> out = items;
  if (!withhold) return out;
  for (auto& item : out) {
    // Looked at without writing: the copy shares each payload with `items`
    // until it is written, and only a viewed image's is.
    const auto* seen = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolResultRecord>(&std::as_const(item));
    if (!seen || !seen->display_payload || !seen->display_payload->is_object() ||
        !seen->display_payload->contains("__view_image")) {
      continue;
    }
    auto* result = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolResultRecord>(&item);
    auto& payload = result->display_payload->get_object();
    payload.shift_remove("__view_image");
    // A payload that held nothing but the image is removed, not left as an empty object.
    if (payload.empty()) result->display_payload.reset();
    // A result "ok" becomes "ok", a newline and the note; an empty result becomes the note alone,
    // without a leading newline.
    result->result = result->result.empty() ? std::string(kWithheldImageNote)
                                            : result->result + "\n" + std::string(kWithheldImageNote);
  }
  return out;
}

bool model_takes_text_only(std::string_view provider, std::string_view model) {
  const kelvo_api::catalog::ModelCatalogEntry* row = kelvo_api::catalog::lookup_provider_model(provider, model);
  return row != nullptr && !row->supports_images;
}

bool has_user_images(const std::vector<kelvo_api::transcript::TranscriptItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const kelvo_api::transcript::TranscriptItem& item) {
    const auto* message = std::get_if<kelvo_api::transcript::UserMessage>(&item);
    return message != nullptr && !message->images.empty();
  });
}

void omit_user_images(std::vector<kelvo_api::transcript::TranscriptItem>& items) {
  for (auto& item : items) {
    auto* message = std::get_if<kelvo_api::transcript::UserMessage>(&item);
    if (message == nullptr || message->images.empty()) continue;
    std::string text = message->text.str();
    // One line for each image: "Hi" with two images becomes three lines, and an empty text with
    // two becomes two.
    for (std::size_t i = 0; i < message->images.size(); ++i) {
      if (!text.empty()) text += '\n';
      text += kOmittedImageText;
    }
    message->text = kelvo_base::SharedText(std::move(text));
    // With the images gone, a second pass skips this message and adds no further placeholders.
    message->images.clear();
  }
}

}  // namespace kelvo_core::tool_calls
