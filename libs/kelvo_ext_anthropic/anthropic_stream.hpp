// The server-sent events of one Anthropic Messages response as inference
// events, with the assistant message rebuilt block by block for the next
// request (handed out as provider metadata at message_stop).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_anthropic {

using kelvo_api::inference_events::InferenceEvent;

// What the SSE turn driver asks of a provider's stream parser.
class SseStreamParser {
 public:
  virtual ~SseStreamParser() = default;
  // Throws kelvo_base::Error on data that cannot be read.
  virtual std::vector<InferenceEvent> push_event_data(const std::optional<std::string>& event, std::string_view data) = 0;
  virtual bool is_done() const = 0;
  // The end of input before is_done(): the events still owed, or a throw.
  virtual std::vector<InferenceEvent> finish_on_eof(bool saw_frame) = 0;
};

class AnthropicStreamState final : public SseStreamParser {
 public:
  explicit AnthropicStreamState(std::vector<kelvo_api::tools::ToolSpec> tools);

  std::vector<InferenceEvent> push_event_data(const std::optional<std::string>& event, std::string_view data) override;
  bool is_done() const override { return done_; }
  std::vector<InferenceEvent> finish_on_eof(bool saw_frame) override;

  std::vector<InferenceEvent> apply(std::string_view type, const kelvo_base::Json& data);
  std::vector<InferenceEvent> close_block(std::uint64_t index);

 private:
  struct Text {
    std::string text;
    std::vector<kelvo_base::Json> citations;
  };
  struct Thinking {
    std::string text;
    std::string signature;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input;
  };
  struct ToolSearch {
    std::string id;
    std::string input;
    kelvo_base::Json raw;
  };
  struct Other {
    std::string input;
    kelvo_base::Json raw;
  };
  using Block = std::variant<Text, Thinking, ToolUse, ToolSearch, Other>;

  std::vector<kelvo_api::tools::ToolSpec> tools_;
  std::optional<std::string> stop_reason_;
  kelvo_base::Json message_ = kelvo_base::Json::object();
  std::optional<kelvo_base::Json> usage_;
  std::map<std::uint64_t, Block> blocks_;
  bool done_ = false;
};

void merge_usage(std::optional<kelvo_base::Json>& usage, const kelvo_base::Json& update);
std::optional<kelvo_api::inference_events::TokenUsage> extract_usage(const kelvo_base::Json& message);

inline constexpr const char* kAnthropicStreamClosedText = "Anthropic stream closed before message_stop";

}  // namespace kelvo_ext_anthropic
