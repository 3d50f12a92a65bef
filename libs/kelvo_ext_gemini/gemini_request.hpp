// The Gemini streamGenerateContent request body, with tool schemas cleaned
// to the subset of JSON Schema that Gemini accepts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_gemini {

using kelvo_api::inference_request::AgentInferenceRequest;

// Throws kelvo_base::Error for an image that is not a usable data URL.
kelvo_base::Json build_gemini_request(const AgentInferenceRequest& request);
// Appends the text of build_gemini_request's body to `out`, the contents of
// the items an earlier request of the conversation began with copied from
// what that request wrote; the contents of all its items are kept for the
// next request.
void write_gemini_request(const AgentInferenceRequest& request, std::string& out);
std::vector<kelvo_base::Json> gemini_user_message_parts(const kelvo_api::transcript::UserMessage& message);
kelvo_base::Json gemini_image_part(std::string_view url);
kelvo_base::Json gemini_tool_result(const kelvo_api::transcript::ToolResultRecord& record);

// The name a tool is offered and replayed under: its own when Gemini takes it
// (a letter or "_" first, then letters, digits, "_", ".", ":" and "-", at most
// 64 characters; Gemini refuses the whole request otherwise), else its other
// characters as "_" and a longer result cut with a digest of the whole name.
std::string gemini_tool_name(std::string_view name);
// The name each tool of `tools` is offered and replayed under, by its own
// name: its gemini_tool_name, with "_2", "_3", ... (cut to stay within 64
// characters) when that is the name of another tool, so no two tools are
// offered under one name. Names Gemini takes as they are never change.
std::map<std::string, std::string> gemini_offered_names(const std::vector<kelvo_api::tools::ToolSpec>& tools);
// The tools of `tools` offered under another name than their own, by the
// name offered.
std::map<std::string, std::string> gemini_renamed_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools);

// Rewrites a parameter schema in place. Under "properties" the keys are
// parameter names, never schema keywords: they are all kept.
void strip_unsupported_schema_fields(kelvo_base::Json& schema);

}  // namespace kelvo_ext_gemini
