// The events an inference engine streams for one round, and token usage.
//
// An engine answers a streamed turn with `InferenceEvent` values: text and
// reasoning deltas, local tool calls (started, argument deltas, completed),
// tool calls the provider runs itself, raw output items, compaction
// progress, usage, and the end of the round (`Completed`) or its failure
// (`Failed`). The runtime folds them into the round and publishes them inside
// "inference.event_received", so the JSON form here is part of the thread's
// event log. `TokenUsage` is also summed across rounds by usage accounting.
//
// Keys are snake_case; the event is externally tagged ({"Variant": payload}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_api::inference_events {

// A piece of the assistant's visible text.
struct MessageDelta {
  std::string text;
  std::optional<std::string> phase;  // the provider's label for this part of the answer
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MessageDelta>) {
  using kelvo_base::field;
  return kelvo_base::record<MessageDelta>("MessageDelta", field("text", &MessageDelta::text),
                                          field("phase", &MessageDelta::phase).skip_if_absent());
}

struct ReasoningDelta {
  std::string text;
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningDelta>) {
  return kelvo_base::record<ReasoningDelta>("ReasoningDelta", kelvo_base::field("text", &ReasoningDelta::text));
}

// The model began a call of a local tool.
struct ToolCallStarted {
  std::string id;
  std::string name;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallStarted>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolCallStarted>("ToolCallStarted", field("id", &ToolCallStarted::id),
                                             field("name", &ToolCallStarted::name));
}

// The next fragment of a call's argument JSON text. Shared: a whole file may
// come in one fragment, and the published event, the call's completion and
// its record all hold the same text.
struct ToolCallDelta {
  std::string id;
  kelvo_base::SharedText arguments_delta;
  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallDelta>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolCallDelta>("ToolCallDelta", field("id", &ToolCallDelta::id),
                                           field("arguments_delta", &ToolCallDelta::arguments_delta));
}

struct ToolCallCompleted {
  std::string id;
  std::string name;
  kelvo_base::SharedText arguments;  // the complete arguments as JSON text, not parsed
  friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallCompleted>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolCallCompleted>("ToolCallCompleted", field("id", &ToolCallCompleted::id),
                                               field("name", &ToolCallCompleted::name),
                                               field("arguments", &ToolCallCompleted::arguments));
}

// One completed output item in the provider's own form, kept verbatim. Its
// copies share one tree: the event is published and folded both, and a long
// answer's message is not held twice.
struct OutputItemCompleted {
  kelvo_base::SharedJson item;
  friend bool operator==(const OutputItemCompleted&, const OutputItemCompleted&) = default;
};
kelvo_base::Json json_write(const OutputItemCompleted& v);
// The direct writers write the held item itself, not a copy of it.
inline const kelvo_base::Json& json_tree_ref(const OutputItemCompleted& v) noexcept { return v.item.get(); }
OutputItemCompleted json_read(kelvo_base::JsonTag<OutputItemCompleted>, const kelvo_base::Json& json);

// The provider began running one of its own tools (such as hosted web
// search); the runtime never executes these.
struct HostedToolCallStarted {
  std::string id;
  std::string name;
  friend bool operator==(const HostedToolCallStarted&, const HostedToolCallStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HostedToolCallStarted>) {
  using kelvo_base::field;
  return kelvo_base::record<HostedToolCallStarted>("HostedToolCallStarted", field("id", &HostedToolCallStarted::id),
                                                   field("name", &HostedToolCallStarted::name));
}

struct HostedToolCallCompleted {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const HostedToolCallCompleted&, const HostedToolCallCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HostedToolCallCompleted>) {
  using kelvo_base::field;
  return kelvo_base::record<HostedToolCallCompleted>(
      "HostedToolCallCompleted", field("id", &HostedToolCallCompleted::id),
      field("name", &HostedToolCallCompleted::name), field("arguments", &HostedToolCallCompleted::arguments));
}

// Progress of a compaction the provider performs itself.
struct CompactionProgress {
  std::string status;
  std::optional<std::string> item_id;
  std::optional<std::uint32_t> tokens_before;
  std::optional<std::uint32_t> tokens_after;
  std::optional<std::uint64_t> duration_ms;
  std::optional<kelvo_base::Json> item;  // the provider's compaction item, kept for replay
  friend bool operator==(const CompactionProgress&, const CompactionProgress&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CompactionProgress>) {
  using kelvo_base::field;
  return kelvo_base::record<CompactionProgress>(
      "CompactionProgress", field("status", &CompactionProgress::status),
      field("item_id", &CompactionProgress::item_id).skip_if_absent(),
      field("tokens_before", &CompactionProgress::tokens_before).skip_if_absent(),
      field("tokens_after", &CompactionProgress::tokens_after).skip_if_absent(),
      field("duration_ms", &CompactionProgress::duration_ms).skip_if_absent(),
      field("item", &CompactionProgress::item).skip_if_absent());
}

// Token counts of one round, or a sum of rounds.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_prompt_tokens = 0;          // served from the provider's cache
  std::uint32_t cache_creation_prompt_tokens = 0;  // written into the cache
  std::uint32_t reasoning_tokens = 0;
  std::optional<double> cache_hit_rate;  // share of the prompt served from the cache
  std::optional<std::string> service_tier;
  std::optional<std::uint32_t> context_tokens;  // size of the context the model saw

  // Adds another round: counters saturate at the u32 limit, the hit rate is
  // recomputed from the sums, tier and context size follow the newer record
  // when it has them.
  void add_assign(const TokenUsage& other);
  TokenUsage& operator+=(const TokenUsage& other) {
    add_assign(other);
    return *this;
  }
  // The record with the tier that served the response.
  TokenUsage with_service_tier(std::string tier) &&;
  TokenUsage with_service_tier(std::string tier) const&;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TokenUsage>) {
  using kelvo_base::field;
  return kelvo_base::record<TokenUsage>(
      "TokenUsage", field("prompt_tokens", &TokenUsage::prompt_tokens),
      field("completion_tokens", &TokenUsage::completion_tokens), field("total_tokens", &TokenUsage::total_tokens),
      field("cached_prompt_tokens", &TokenUsage::cached_prompt_tokens).with_default(),
      field("cache_creation_prompt_tokens", &TokenUsage::cache_creation_prompt_tokens).with_default(),
      field("reasoning_tokens", &TokenUsage::reasoning_tokens).with_default(),
      field("cache_hit_rate", &TokenUsage::cache_hit_rate).skip_if_absent(),
      field("service_tier", &TokenUsage::service_tier).skip_if_absent(),
      field("context_tokens", &TokenUsage::context_tokens).skip_if_absent());
}

// The round ended normally.
struct CompletionMetadata {
  std::optional<std::string> stop_reason;  // as the provider spelled it
  std::optional<std::string> provider_response_id;
  friend bool operator==(const CompletionMetadata&, const CompletionMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CompletionMetadata>) {
  using kelvo_base::field;
  return kelvo_base::record<CompletionMetadata>("CompletionMetadata",
                                                field("stop_reason", &CompletionMetadata::stop_reason),
                                                field("provider_response_id", &CompletionMetadata::provider_response_id));
}

struct InferenceFailure {
  std::string message;
  friend bool operator==(const InferenceFailure&, const InferenceFailure&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceFailure>) {
  return kelvo_base::record<InferenceFailure>("InferenceFailure",
                                              kelvo_base::field("message", &InferenceFailure::message));
}

// Provider-specific metadata, kept verbatim.
// Shared: one tree serves the engine's event, the bus's copies of it and the
// transcript item it becomes (a stream's kept chunks can be as long as the
// answer).
struct ProviderMetadata {
  kelvo_base::SharedJson value;
  friend bool operator==(const ProviderMetadata&, const ProviderMetadata&) = default;
};
kelvo_base::Json json_write(const ProviderMetadata& v);
// The direct writers write the shared value itself, not a copy of it.
inline void json_append_compact(std::string& out, const ProviderMetadata& v) {
  kelvo_base::json_append_compact(out, v.value);
}
inline void json_append_pretty(std::string& out, const ProviderMetadata& v, std::size_t depth) {
  kelvo_base::json_append_pretty(out, v.value, depth);
}
ProviderMetadata json_read(kelvo_base::JsonTag<ProviderMetadata>, const kelvo_base::Json& json);

using InferenceEvent =
    std::variant<MessageDelta, ReasoningDelta, ToolCallStarted, ToolCallDelta, ToolCallCompleted, OutputItemCompleted,
                 HostedToolCallStarted, HostedToolCallCompleted, CompactionProgress, TokenUsage, CompletionMetadata,
                 InferenceFailure, ProviderMetadata>;
constexpr auto json_variant(kelvo_base::JsonTag<InferenceEvent>) {
  return kelvo_base::externally_tagged<InferenceEvent>(
      "InferenceEvent", {"MessageDelta", "ReasoningDelta", "ToolCallStarted", "ToolCallDelta", "ToolCallCompleted",
                         "OutputItemCompleted", "HostedToolCallStarted", "HostedToolCallCompleted", "Compaction",
                         "Usage", "Completed", "Failed", "ProviderMetadata"});
}

// The system's finish reason for a provider's stop reason ("end_turn" ->
// "stop", "tool_calls" -> "toolUse", ...); exact and case-sensitive, anything
// unknown comes back unchanged.
std::string finish_reason_from_stop_reason(std::string_view stop_reason);

}  // namespace kelvo_api::inference_events
