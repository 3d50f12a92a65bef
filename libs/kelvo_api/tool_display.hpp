// Display payloads of tool results: a small JSON object that says, in a
// fixed vocabulary of keys, what a call was about (path, command, query,
// counts, timings), plus the call's screenshot and computer-use notes. The
// runtime stores it with every tool result for user interfaces; inference
// engines look into it for an image to attach to the result.
//
// All functions are pure and never fail: input that does not fit gives no
// payload, no notes or no image.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_api::transcript {

// The payload of a finished call: display keys of the arguments, then (for
// computer-use tools, named "cua_...") the whole argument object when its
// compact text is at most 32 KiB, then the display keys of the result (which
// win over the arguments' in place), the result's "__view_image" and its
// computer notes. Nothing when the payload would be empty.
std::optional<kelvo_base::JsonObject> tool_display_payload(std::optional<std::string_view> name,
                                                           const kelvo_base::Json* arguments,
                                                           const kelvo_base::Json* result);

// The part of a call's arguments that tool_display_payload reads of them:
// for every name and result, the payload of the view is the payload of the
// arguments. Kept in their place where they are only ever displayed (a file's
// whole content need not be held for its path).
kelvo_base::Json tool_display_arguments(const kelvo_base::Json& arguments);

// Copies the display keys of `source` (when it is an object) into `payload`:
// booleans, numbers and strings of 1 to 500 bytes. Longer strings are
// skipped, not shortened.
void merge_display_fields(kelvo_base::JsonObject& payload, const kelvo_base::Json* source);

// An inline image of a display payload; both texts point into the payload.
struct ToolResultImage {
  std::string_view media_type;  // "image/png", "image/gif", "image/jpeg" or "image/webp"
  std::string_view data;        // standard base64, checked to decode
};

// The image of payload["__view_image"]["image_url"] when it is a data URL of
// a supported media type with valid base64 data of at most 12 MiB.
std::optional<ToolResultImage> tool_result_image(const kelvo_base::Json* payload);

// The non-blank strings of value["computer_notes"], at most 8, each cut to
// 160 characters (159 and "…") when longer.
std::vector<std::string> tool_result_computer_notes(const kelvo_base::Json* value);

}  // namespace kelvo_api::transcript
