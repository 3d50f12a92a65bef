// ConverseStream event-stream frames as inference events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/tool_name_mapper.hpp"
#include "kelvo_ext_bedrock/event_stream.hpp"

namespace kelvo_ext_bedrock {

using kelvo_api::inference_events::InferenceEvent;

std::optional<std::string> map_converse_stop_reason(const std::optional<std::string>& stop_reason);

// The key of the provider metadata that keeps one finished reasoning block
// as Converse takes it back ({"reasoningText": {"text", "signature"}} or
// {"redactedContent"}): Anthropic models refuse a tool round whose assistant
// turn comes back without its signed thinking.
inline constexpr std::string_view kReasoningContentKey = "bedrock_reasoning_content";

class ConverseStreamState {
 public:
  explicit ConverseStreamState(kelvo_api::tool_schema::ToolNameMapper tool_names) : tool_names_(std::move(tool_names)) {}

  // Throws kelvo_base::Error for a retryable exception before any output
  // and for a payload that is not JSON.
  std::vector<InferenceEvent> apply_frame(const EventStreamFrame& frame);
  // Completes the tool calls still open. Only for a stream that reached
  // "messageStop": calls of a cut stream may have cut arguments.
  std::vector<InferenceEvent> flush_remaining();

  const std::optional<std::string>& stop_reason() const noexcept { return stop_reason_; }
  bool finished() const noexcept { return finished_; }
  bool emitted_output() const noexcept { return emitted_output_; }
  bool saw_message_stop() const noexcept { return saw_message_stop_; }

 private:
  struct Text {};
  struct Reasoning {
    std::string text;
    std::string signature;
    std::string redacted;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input;
  };
  using Block = std::variant<Text, Reasoning, ToolUse>;

  std::vector<InferenceEvent> complete(Block block);

  std::optional<std::string> stop_reason_;
  kelvo_api::tool_schema::ToolNameMapper tool_names_;
  std::map<std::uint64_t, Block> blocks_;
  bool finished_ = false;
  bool emitted_output_ = false;
  bool saw_message_stop_ = false;
};

}  // namespace kelvo_ext_bedrock
