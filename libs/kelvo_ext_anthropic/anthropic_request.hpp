// The Anthropic Messages request: body, beta names, and the tool names sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript_replay.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_anthropic {

using kelvo_api::inference_request::AgentInferenceRequest;

kelvo_base::Json build_anthropic_request(const AgentInferenceRequest& request);
// The text of build_anthropic_request's body, its messages for the items an
// earlier request of the conversation began with copied from what that
// request wrote; the messages up to its last user message are kept for the
// next request.
std::string write_anthropic_request(const AgentInferenceRequest& request);
std::vector<std::string> anthropic_betas(const AgentInferenceRequest& request);

// Every "." replaced by "__".
std::string anthropic_tool_name(std::string_view name);
// The wire names of the request's tools: anthropic_tool_name, made unique
// with "_2", "_3", ... when two tools would share one.
kelvo_api::tool_schema::ToolNameMapper anthropic_tool_names(const std::vector<kelvo_api::tools::ToolSpec>& tools);
// The system's name for a wire name (unknown names unchanged).
std::string canonical_tool_name(std::string_view api_name, const std::vector<kelvo_api::tools::ToolSpec>& tools);

// The text as a JSON object; anything else gives {}.
kelvo_base::Json parse_json_object(std::string_view text);
kelvo_base::Json tool_result_content(const kelvo_api::transcript::ToolResultRecord& result);
bool anthropic_model_supports_tool_search(std::string_view model_id);

using kelvo_api::transcript::kMissingToolResultText;

}  // namespace kelvo_ext_anthropic
