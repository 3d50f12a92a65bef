// The Pi commands that carry a user message: "prompt", "steer" and
// "follow_up", with images as inline base64 objects.
#pragma once

#include <string>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend::commands {

// {"type", "message", "images"?}; throws for an image that is not an inline
// base64 data URL of an image type.
kelvo_base::Json message_request(const std::string& type, const kelvo_api::backend::UserMessage& message);

}  // namespace kelvo_ext_pi_backend::commands
