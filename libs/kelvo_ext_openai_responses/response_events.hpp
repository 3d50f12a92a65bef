// The response side of the Responses API: one decoded stream event in,
// inference events out, each output item and tool call reported once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_api::inference_events::InferenceEvent;
using kelvo_api::inference_events::TokenUsage;
namespace ev = kelvo_api::inference_events;

// A call's arguments as the stream gives them: deltas appended in place, then
// one shared buffer once read whole, so that the call's record, its raw item
// and an event repeating them (parsed against it) hold the text once.
class CallArguments {
 public:
  void append(std::string_view piece);
  // `text` is not null.
  void assign(std::shared_ptr<const std::string> text);
  const std::string& str() const noexcept { return whole_ ? *whole_ : growing_; }
  // The text as a shared buffer: moved there the first time, not copied.
  const std::shared_ptr<const std::string>& share();
  friend bool operator==(const CallArguments& a, std::string_view b) noexcept { return a.str() == b; }

 private:
  std::string growing_;
  std::shared_ptr<const std::string> whole_;
};

struct ResponsesStreamState {
  std::vector<kelvo_base::Json> output_items;
  std::string current_phase;
  std::vector<kelvo_base::Json> client_searches;
  std::optional<std::string> response_id;
  std::optional<std::string> protocol_error;
  std::map<std::string, std::string, std::less<>> message_phases;
  std::set<std::string, std::less<>> streamed_message_ids;
  std::map<std::string, CallArguments> tool_arguments;
  std::map<std::string, std::string> tool_names;
  std::map<std::string, std::string> tool_call_ids;
  kelvo_api::tool_schema::ToolNameMapper tool_name_mapper;
  std::map<std::string, ev::ToolCallCompleted> emitted_tool_calls;
  std::set<std::string> hosted_started_ids;
  std::set<std::string> hosted_completed_ids;
  std::set<std::string> reasoning_delta_keys;
  std::set<std::string> completed_item_keys;
  bool terminal = false;
  bool completed = false;
  bool final_answer_emitted = false;
  // Whether the stream reads output_items once a response has completed (a
  // WebSocket's next request, a continuation's record). When it does not
  // and no client search is pending, the response's record takes them.
  bool items_outlive_completion = true;
  // An item of at least this many bytes (0: none) is kept as its compact
  // text in `spilled_items`, which a file holds past a megabyte, instead of
  // as a second tree beside its event's: a long answer's message. The
  // spilled items come before `output_items`, whichever reads them first
  // puts them back (restore_spilled_items).
  std::size_t spill_items_from = 0;
  std::vector<kelvo_base::WrittenText> spilled_items;
  // The answer the runtime has streamed so far (null for none): the
  // repeating events' and the kept items' strings equal to it share it.
  std::function<std::shared_ptr<const std::string>()> streamed_text;
};

// The longest text an event that repeats the stream may hold again: the
// answer streamed so far or a call's arguments. Its equal strings share it.
std::shared_ptr<const std::string> repeated_text(ResponsesStreamState& state);

// The kept items, `also` after them, written out to `state.spilled_items`.
void spill_output_items(ResponsesStreamState& state, const kelvo_base::Json* also = nullptr);
// The spilled items back at the front of `state.output_items`.
void restore_spilled_items(ResponsesStreamState& state);

// What a stream sets `spill_items_from` to: a long answer's message.
inline constexpr std::size_t kSpillItemsFrom = std::size_t{1} << 20;
// After an event that does not end the exchange: the kept items spilled
// once they hold `spill_items_from` bytes.
void spill_kept_items(ResponsesStreamState& state);
// Before an event of type `name` is read (none: whatever it is): the kept
// items back in the state, in order; dropped unread when a completed
// response lists its output (`listed`), which replaces them.
void restore_kept_items(ResponsesStreamState& state, const std::optional<std::string>& name, bool listed);
// The same for an event's value.
void restore_kept_items(ResponsesStreamState& state, const kelvo_base::Json& event);

// One decoded event of the stream (SSE frame or WebSocket message).
struct ResponsesEvent {
  std::optional<std::string> event;  // the SSE event name
  kelvo_base::Json data;
};

std::vector<InferenceEvent> events_from_sse_event(const ResponsesEvent& event, ResponsesStreamState& state);
// The same; an output item's done event gives its item up to the events
// (a long answer's message is not copied), so only its type is read after.
std::vector<InferenceEvent> events_from_sse_event(ResponsesEvent& event, ResponsesStreamState& state);
// Puts the turn's whole output in the response's record, in the place of the
// last exchange's own. The record's tree may be shared already, so it is
// rebuilt around the new output rather than copied whole.
void replace_record_output(ev::ProviderMetadata& record, kelvo_base::Json output);

// The MessageDelta of a "response.output_text.delta" event (state updated).
InferenceEvent text_delta_event(std::string_view item_id, std::string text, ResponsesStreamState& state);
// The same straight from an SSE frame, without building the frame's JSON
// tree (the hot path of a streamed answer); none when the frame is another
// event or needs the full parser, and then decode_frame and
// events_from_sse_event apply.
std::optional<InferenceEvent> fast_text_delta(const kelvo_api::sse::SseFrame& frame, ResponsesStreamState& state);

void record_output_item(const kelvo_base::Json& item, ResponsesStreamState& state);
std::optional<ev::ToolCallStarted> started_function_call(const kelvo_base::Json& item, const ResponsesStreamState& state);
std::optional<ev::ToolCallStarted> started_custom_tool_call(const kelvo_base::Json& item, const ResponsesStreamState& state);
std::vector<ev::ToolCallCompleted> extract_tool_calls_from_item(const kelvo_base::Json& item,
                                                                const kelvo_api::tool_schema::ToolNameMapper& mapper);
std::optional<InferenceEvent> emit_tool_call_once(const ev::ToolCallCompleted& call, ResponsesStreamState& state);
std::optional<ev::HostedToolCallStarted> hosted_tool_call_started_from_item(const kelvo_base::Json& item);
std::optional<ev::HostedToolCallCompleted> hosted_tool_call_completed_from_item(const kelvo_base::Json& item);
std::optional<InferenceEvent> emit_hosted_tool_start_once(const ev::HostedToolCallStarted& started, ResponsesStreamState& state);
std::vector<InferenceEvent> emit_hosted_tool_completed_events(const ev::HostedToolCallCompleted& completed,
                                                              ResponsesStreamState& state);
std::optional<InferenceEvent> message_delta_from_done_item(const kelvo_base::Json& item, ResponsesStreamState& state);
std::optional<std::string> reasoning_content_key(std::string_view event_type, const kelvo_base::Json& data);
bool is_client_executed_tool_search(const kelvo_base::Json& item);
std::optional<InferenceEvent> completed_output_item(const kelvo_base::Json& item, ResponsesStreamState& state);
std::optional<InferenceEvent> completed_output_item(kelvo_base::Json&& item, ResponsesStreamState& state);
std::vector<InferenceEvent> finalize_successful_response(const kelvo_base::Json& response, ResponsesStreamState& state,
                                                         std::optional<std::string> stop_reason);

std::optional<TokenUsage> extract_usage(const kelvo_base::Json& response);
bool is_compaction_item(const kelvo_base::Json& item);
InferenceEvent compaction_event(const kelvo_base::Json& item, std::string status);
std::string stream_error_message(const kelvo_base::Json& data, std::string_view fallback);
std::optional<std::string> output_text_from_message_item(const kelvo_base::Json& item);
std::vector<InferenceEvent> message_deltas_from_response(const kelvo_base::Json& response, ResponsesStreamState& state);

}  // namespace kelvo_ext_openai_responses
