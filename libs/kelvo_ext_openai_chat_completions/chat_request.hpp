// The Chat Completions request: body, tools, tool choice, headers and the
// prompt-token estimate of one turn.
//
// The custom chat providers of the extension host are the engines; they
// build a ChatCompletionsRequestConfig from their settings and either call
// send_chat_completions_turn (chat_turn.hpp) for the whole exchange, or the
// pieces here and in chat_stream.hpp themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_openai_chat_completions {

using kelvo_api::inference_request::AgentInferenceRequest;
using kelvo_api::tool_schema::ToolNameMapper;

enum class ChatReasoningStyle {
  // "reasoning_effort": the level unchanged, when enabled with a level.
  ReasoningEffort,
  // "thinking": {"type": "disabled"} always.
  ThinkingDisabled,
  // "thinking" enabled or disabled, with a mapped "reasoning_effort".
  ThinkingToggle,
};

struct ChatCompletionsRequestConfig {
  kelvo_http_kit::HttpAuth auth;
  std::string provider_id;
  std::string base_url;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::string> session_header;
  bool skip_blank_deltas = false;
  bool estimate_usage = false;
  bool use_max_completion_tokens = false;
  bool include_stream_usage = false;
  bool send_parallel_tool_calls = false;
  ChatReasoningStyle reasoning_style = ChatReasoningStyle::ReasoningEffort;
};

struct ChatRequestBody {
  kelvo_base::Json body;         // an ordered object
  ToolNameMapper tool_names;     // the API names of the tools sent
  std::uint32_t prompt_token_estimate = 0;  // 0 unless estimate_usage
};

ChatRequestBody build_chat_request_body(const ChatCompletionsRequestConfig& config, const AgentInferenceRequest& request);

// The body as sent: the bytes of to_json_string(build_chat_request_body(...)
// .body) are `body` with `body_spans` in their places (the long arguments of
// tool calls, sent from the transcript's own buffers). Each tool's definition
// is written once per process and reused while the tool (name, description,
// schema) is unchanged, so a turn's later requests do not rebuild and rewrite
// every schema.
struct SerializedChatRequest {
  std::string body;
  std::vector<kelvo_http_kit::BodySpan> body_spans;
  std::string whole_body() const { return kelvo_http_kit::joined_body(body, body_spans); }
  // Shared with the written tool list it came from: never null.
  std::shared_ptr<const ToolNameMapper> tool_names;
  std::uint32_t prompt_token_estimate = 0;  // 0 unless estimate_usage
};
SerializedChatRequest serialize_chat_request(const ChatCompletionsRequestConfig& config,
                                             const AgentInferenceRequest& request);

// Writes and keeps the "tools" array (and the API names) of a request with
// exactly these tools, as serialize_chat_request would: a request that
// comes after finds them written.
void prepare_chat_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools);

// The extra headers, plus the session header when one applies.
std::vector<std::pair<std::string, std::string>> resolved_request_headers(const ChatCompletionsRequestConfig& config,
                                                                          const AgentInferenceRequest& request);

struct ChatTools {
  std::vector<kelvo_base::Json> definitions;
  ToolNameMapper tool_names;
};
ChatTools chat_tools(const AgentInferenceRequest& request);

kelvo_base::Json chat_tool_choice(const kelvo_api::tools::ToolChoice& choice, const ToolNameMapper& tool_names);

std::uint32_t estimate_prompt_tokens(const AgentInferenceRequest& request,
                                     const std::vector<kelvo_base::Json>& tool_definitions);

// The OpenRouter API host, which gets the "x-session-id" header by default.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// Tokens of a text of n bytes: n / 4 rounded up.
std::uint32_t text_token_estimate(std::size_t bytes) noexcept;

}  // namespace kelvo_ext_openai_chat_completions
