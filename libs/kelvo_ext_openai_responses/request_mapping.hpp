// The request side of the Responses API: the body of one round (model,
// input items replayed from the transcript, instructions, tools, vendor
// keys) and the bytes that are sent.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_api::tool_schema::ToolNameMapper;

struct RequestMappingOptions {
  ResponsesDialectPtr dialect;
  std::optional<std::string> conversation_id;
  // Replay the transcript from what an earlier request of the conversation
  // kept of its own replay, and keep this one's for the next.
  bool keep_input = false;
};

// Replayed input items as shared trees, with their text as written: a body
// whose "input" holds these very trees in a row is written with this text
// in their place, not item by item.
// The trees live in one keeper, which a body's items share through its one
// count: a long input's thousands of items then count on one hot counter
// rather than on counters spread over the heap, and an input kept across
// requests (a WebSocket's last one) holds the keeper, not this.
struct KeptTrees {
  std::deque<kelvo_base::Json> trees;  // never moved once kept
};
struct WrittenInput {
  std::shared_ptr<KeptTrees> keeper;
  // The keeper's trees, in order, each an array or object of its own (of a
  // shared tree, the one it shares), but for `scalars` others.
  std::vector<const kelvo_base::Json*> trees;
  std::size_t scalars = 0;
  std::string text;  // the trees written, comma-separated
  std::vector<kelvo_http_kit::BodySpan> spans;  // at places in `text`
  std::size_t image_count = 0, image_bytes = 0;
};

struct MappedResponsesRequest {
  kelvo_base::Json body;  // an ordered object
  ToolNameMapper tool_name_mapper;
  std::shared_ptr<const WrittenInput> written;  // with keep_input, but after a compaction
};

MappedResponsesRequest map_request_with_options(const AgentInferenceRequest& request, const RequestMappingOptions& options);

// The bytes sent are `payload` with `spans` in their places: a body's long
// shared strings (a call's arguments, from the transcript's own buffer) are
// not copied into it.
struct PreparedRequestPayload {
  kelvo_base::Json budget;  // {"type":"request_budget","request_bytes","image_count","image_bytes"}
  std::shared_ptr<const std::string> payload;
  std::vector<kelvo_http_kit::BodySpan> spans;
  std::string whole() const { return kelvo_http_kit::joined_body(*payload, spans); }
};
// With `written`, the body's run of its trees (if it still holds them all, in
// order) is written as its text; the bytes are the same either way.
PreparedRequestPayload prepare_request_payload(const kelvo_base::Json& body, const WrittenInput* written = nullptr);
// The same text appended to `text` (its spans to `spans`) when the body still
// holds `written`'s run of trees; false, with nothing written, when not.
bool write_with_written(const kelvo_base::Json& body, const WrittenInput& written, std::string& text,
                        std::vector<kelvo_http_kit::BodySpan>& spans);

// Images ("input_image" / "computer_screenshot" objects) and the bytes of their URLs.
std::pair<std::size_t, std::size_t> image_sizes(const kelvo_base::Json& value);

// --- instructions and messages ---------------------------------------------

std::optional<std::string> stable_responses_instructions(const AgentInferenceRequest& request);
kelvo_base::Json system_input_message(std::string_view text);
kelvo_base::Json developer_context_input_message(std::string_view text, std::string_view role);
kelvo_base::Json user_message_content(const kelvo_api::transcript::UserMessage& message, bool include_images);

// --- transcript replay ------------------------------------------------------

std::vector<kelvo_base::Json> response_input_items_with_options(const AgentInferenceRequest& request,
                                                                const ToolNameMapper& mapper,
                                                                const ResponsesDialect& dialect, bool images);
std::vector<kelvo_base::Json> response_input_items(const AgentInferenceRequest& request, const ToolNameMapper& mapper,
                                                   const ResponsesDialect& dialect, bool images);
std::string replay_api_name(const ToolNameMapper& mapper, std::string_view name);
std::string fallback_function_call_item_id(std::string_view call_id);
std::string bounded_response_item_id(std::string_view id);

// --- tools -------------------------------------------------------------------

struct ResponsesTools {
  std::vector<kelvo_base::Json> tools;
  ToolNameMapper mapper;
};
ResponsesTools responses_tools(const AgentInferenceRequest& request, const ResponsesDialect& dialect);
bool openai_model_supports_tool_search(std::string_view model_id);

// The grammar of the free-form apply_patch tool.
extern const char* const kApplyPatchGrammar;

}  // namespace kelvo_ext_openai_responses
