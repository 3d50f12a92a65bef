// A Claude Code round's client events as the runtime's InferenceEvents; at the
// round's end the session is recorded (or forgotten) for the next round.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_claude_code/continuity.hpp"

namespace kelvo_api::inference_engine {
class InferenceEventStream;
}

namespace kelvo_ext_claude_code {

namespace client_event {
struct TextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  kelvo_base::Json input = kelvo_base::Json::object();  // empty until Claude Code sent it
};
struct ToolInputDelta {
  std::string id;
  std::string piece;
};
struct ToolResult {
  std::string id;
  bool is_error = false;
  std::optional<kelvo_base::Json> content;
};
struct RateLimit {
  kelvo_base::Json info;  // Claude Code's rate-limit object
};
struct AssistantMessage {
  std::string text;
  std::optional<kelvo_base::Json> usage;
  std::optional<std::string> session_id;
  std::optional<std::string> stop_reason;
};
struct Result {
  std::optional<kelvo_base::Json> usage;
  std::optional<std::string> session_id;
  std::optional<std::string> stop_reason;
};
struct ConversationReset {
  std::string new_conversation_id;
  std::string session_id;
};
struct Error {
  std::string text;
};
// Claude Code began streaming a message. A second start before the message
// completed is a retried request, which streams its text again from the
// beginning.
struct MessageStart {};
}  // namespace client_event

using ClientEvent =
    std::variant<client_event::TextDelta, client_event::ThinkingDelta, client_event::ToolUse,
                 client_event::ToolInputDelta, client_event::ToolResult, client_event::RateLimit,
                 client_event::AssistantMessage, client_event::Result, client_event::ConversationReset,
                 client_event::Error, client_event::MessageStart>;

namespace ie = kelvo_api::inference_events;

std::optional<ie::TokenUsage> usage_from_response(const std::optional<kelvo_base::Json>& usage);
std::uint32_t number_from_usage_value(const kelvo_base::Json& value);
kelvo_base::Json assistant_segment_item(const std::string& text);
std::string redact_error(std::string_view text);

// The mapping of one round, an event at a time.
class StreamMapper {
 public:
  StreamMapper(std::shared_ptr<continuity::SessionContinuity> continuity, std::vector<std::uint64_t> fingerprints)
      : continuity_(std::move(continuity)), fingerprints_(std::move(fingerprints)) {}

  std::vector<ie::InferenceEvent> on(ClientEvent event);
  // The client closed its channel.
  std::vector<ie::InferenceEvent> on_end();

 private:
  void close_hosted(std::vector<ie::InferenceEvent>& out);
  void flush_segment(std::vector<ie::InferenceEvent>& out);
  void record_session(const std::optional<std::string>& session_id);

  std::shared_ptr<continuity::SessionContinuity> continuity_;
  std::vector<std::uint64_t> fingerprints_;
  std::string message_;
  std::size_t position_ = 0;
  // Only a restarted message repeats text: elsewhere a delta equal to the
  // message's beginning ("**" of a second bold word) is new text.
  bool replaying_ = false;
  std::string segment_;
  bool text_streamed_ = false;
  std::set<std::string> internal_ids_;
  std::map<std::string, std::string> open_hosted_;
  std::set<std::string> completed_hosted_;
  std::uint32_t last_prompt_tokens_ = 0;
  std::uint32_t last_completion_tokens_ = 0;
  std::optional<std::string> session_id_;
  std::optional<std::string> stop_reason_;
  bool reset_ = false;
  bool finished_ = false;
};

// The runtime's stream over the client's channel; dropping it closes the
// channel and, before the channel has ended, calls `on_drop` (which stops
// the session nobody reads).
std::unique_ptr<kelvo_api::inference_engine::InferenceEventStream> map_stream_events(
    kelvo_base::UnboundedReceiver<ClientEvent> events,
    std::shared_ptr<continuity::SessionContinuity> continuity, std::vector<std::uint64_t> fingerprints,
    std::function<void()> on_drop = {});

}  // namespace kelvo_ext_claude_code
