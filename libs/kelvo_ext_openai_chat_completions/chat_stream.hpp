// A streamed Chat Completions answer as inference events: text and reasoning
// deltas, tool calls assembled from their pieces, usage, the reasoning to
// carry into the next turn (as provider metadata), and completion.
//
// A stream that ends without a finish reason and without "[DONE]" was cut
// off: it fails as interrupted, and calls whose arguments may be cut are
// never reported as completed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_ext_openai_chat_completions/chat_frames.hpp"

namespace kelvo_ext_openai_chat_completions {

using kelvo_api::inference_events::InferenceEvent;
using kelvo_api::inference_events::TokenUsage;

struct PartialChatToolCall {
  // The arguments so far: pieces joined in `arguments`, or, while the first
  // piece is all of them, that piece in `whole`, shared with its delta event
  // (a whole file may come in one piece).
  std::string arguments;
  kelvo_base::SharedText whole;
  std::optional<std::string> id;
  std::optional<std::string> name;  // the API name
  bool started = false;
  bool completed = false;
};

struct ChatStreamState {
  // No mapper (null) leaves tool names as the stream gives them.
  ChatStreamState(std::shared_ptr<const kelvo_api::tool_schema::ToolNameMapper> tool_names,
                  std::uint32_t prompt_token_estimate, bool skip_blank_deltas, bool estimate_usage);

  std::optional<TokenUsage> usage;
  // The chunks received so far, each as write_json wrote its tree, opening
  // the round's metadata record (`{"chunks":[` first, no closing): with a
  // few bytes of text a chunk, their trees would be tens of times the
  // answer's size, and their text ten times (a long one goes to a file).
  kelvo_base::WrittenText chunks_record;
  std::string reasoning_text;
  std::optional<std::string> reasoning_field;
  std::optional<std::string> reasoning_opaque;
  std::vector<kelvo_base::Json> reasoning_details;
  std::optional<std::string> finish_reason;
  std::optional<std::string> response_id;
  // Shared with the request that gave the names, which a turn's rounds reuse.
  std::shared_ptr<const kelvo_api::tool_schema::ToolNameMapper> tool_names;
  std::map<std::uint64_t, PartialChatToolCall> tool_calls;
  std::uint32_t prompt_token_estimate = 0;
  std::uint32_t completion_token_estimate = 0;
  bool skip_blank_deltas = false;
  bool estimate_usage = false;
  bool saw_done = false;  // a "[DONE]" frame arrived

  // Throw ProviderFailureError (Protocol) on data that is not JSON.
  std::vector<InferenceEvent> push_sse_frame(const kelvo_api::sse::SseFrame& frame);
  // The same, the frame's text let go once read: a whole file's tool call
  // may come in one frame, and its text is not held beside its tree.
  std::vector<InferenceEvent> push_sse_frame(kelvo_api::sse::SseFrame&& frame);
  std::vector<InferenceEvent> push_sse_data(std::string_view data);
  // A frame as the reader gives it: its data, or the chunk it was parsed
  // into as it arrived.
  std::vector<InferenceEvent> push_frame(ChatFrame&& frame);
  void flush_completed_tool_calls(std::vector<InferenceEvent>& out);
  std::vector<InferenceEvent> finish();

  // Whether the stream said it was complete (a finish reason or "[DONE]").
  bool saw_terminal() const noexcept { return saw_done || finish_reason.has_value(); }

 private:
  std::string canonical_name(const std::string& api_name) const;
  void merge_reasoning_detail(const kelvo_base::Json& entry);
  std::vector<InferenceEvent> push_chunk(kelvo_base::Json parsed_chunk);
  // Takes the piece's text out of `entry` for its delta event.
  void push_tool_call_piece(kelvo_base::Json& entry, std::vector<InferenceEvent>& out);
};

bool same_reasoning_detail_slot(const kelvo_base::Json& last, const kelvo_base::Json& next);
void fill_common_reasoning_detail_fields(kelvo_base::Json& last, const kelvo_base::Json& next);

// The events of one response body. `retry_records` (provider_retry_metadata
// of the send) come first, each as a ProviderMetadata event.
kelvo_api::inference_engine::InferenceEventStreamPtr stream_chat_completions(
    std::unique_ptr<kelvo_api::sse::ByteChunkStream> body,
    std::shared_ptr<const kelvo_api::tool_schema::ToolNameMapper> tool_names, std::uint32_t prompt_token_estimate,
    bool skip_blank_deltas, bool estimate_usage, std::vector<kelvo_base::Json> retry_records = {});

// The failure text of a stream that ended without its completion signal.
inline constexpr const char* kChatStreamCutText =
    "Chat Completions stream ended before the response was complete (no finish reason or [DONE])";

}  // namespace kelvo_ext_openai_chat_completions
