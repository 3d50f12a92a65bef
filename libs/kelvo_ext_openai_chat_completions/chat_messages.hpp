// The "messages" array of a Chat Completions request, with the model's
// reasoning of earlier turns written back onto the assistant messages it
// belongs to (under the field name the provider used).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_api/transcript_replay.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_openai_chat_completions {

// Reasoning waiting to be attached to an assistant message.
struct PendingReasoningMetadata {
  std::vector<kelvo_base::Json> details;  // sent back as "reasoning_details"
  std::optional<std::string> opaque;      // "reasoning_opaque"
  std::optional<std::string> field;       // "reasoning", "reasoning_text" or "reasoning_content"
  std::optional<std::string> text;

  // Read from a recorded provider-metadata value.
  static PendingReasoningMetadata from_provider_metadata(const kelvo_base::Json& value);
  bool has_content() const { return !details.empty() || opaque || text; }
  void merge_from(PendingReasoningMetadata other);
};

std::vector<kelvo_base::Json> chat_messages(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                            const kelvo_api::tool_schema::ToolNameMapper& tool_names);
// Appends the bytes of to_json_string of chat_messages' array, written as the
// messages are made rather than from a tree of them all. With `spans`, a
// call's arguments of kSpannedArguments bytes or more are left in the call's
// buffer as a span of `out`, a body (HttpRequest::body_spans): a huge call is
// not copied into each request. With `spans` and `kept_by` (what owns
// `tool_names`, kept alive by the messages kept), the messages of a request
// are kept up to its last user message, and a later request that begins
// with the same items copies them instead of writing them again.
void write_chat_messages(std::string& out, const kelvo_api::inference_request::AgentInferenceRequest& request,
                         const kelvo_api::tool_schema::ToolNameMapper& tool_names,
                         std::vector<kelvo_http_kit::BodySpan>* spans = nullptr,
                         const std::shared_ptr<const void>& kept_by = nullptr);
inline constexpr std::size_t kSpannedArguments = std::size_t{64} << 10;

void apply_reasoning_to_assistant(kelvo_base::Json& message, const std::optional<std::string>& text,
                                  const std::optional<PendingReasoningMetadata>& metadata);

std::pair<std::optional<std::string>, std::optional<PendingReasoningMetadata>>
extract_existing_reasoning_from_assistant(const kelvo_base::Json& message);

// The text of a tool message whose call has no recorded result.
inline constexpr const char* kNoToolResultText = kelvo_api::transcript::kMissingToolResultText;

}  // namespace kelvo_ext_openai_chat_completions
