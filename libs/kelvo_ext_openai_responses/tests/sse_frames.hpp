// Server-sent event frames for scripted Responses streams.
#pragma once

#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_ext_openai_responses::test_frames {

// A frame of `data` alone, without an "event:" line.
inline std::string frame(const kelvo_base::Json& data) {
  return kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(data));
}

}  // namespace kelvo_ext_openai_responses::test_frames
