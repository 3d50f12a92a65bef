// The Bedrock ConverseStream request body.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_api/transcript_replay.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_bedrock {

// The body and the API names given to the tools.
std::pair<kelvo_base::Json, kelvo_api::tool_schema::ToolNameMapper> build_converse_request(
    const kelvo_api::inference_request::AgentInferenceRequest& request);

bool bedrock_is_anthropic_model(std::string_view model_id);
std::string image_format_from_mime(std::string_view media_type);

using kelvo_api::transcript::kMissingToolResultText;

}  // namespace kelvo_ext_bedrock
