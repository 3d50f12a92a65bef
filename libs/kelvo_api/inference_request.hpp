// The provider-neutral request of one inference round.
//
// The runtime builds an `AgentInferenceRequest` for every round and hands it
// to an engine's `stream_turn` or `compact_turn`, which maps it onto its
// vendor's wire format. Its JSON form leaves the process only when a process
// extension serves as the engine, so the request and its bundles are written
// only; the small settings it carries (inference_request_settings.hpp) are
// also read, inside other records.
//
// Keys are snake_case, except inside `ToolSearchConfig` and
// `SpeedPolicyDecision`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_api/transcript_items.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_request {

// The instruction texts of a round; all three are always written.
struct InstructionBundle {
  std::optional<std::string> system;
  std::optional<std::string> developer;
  std::optional<std::string> developer_context;
  friend bool operator==(const InstructionBundle&, const InstructionBundle&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InstructionBundle>) {
  using kelvo_base::field;
  return kelvo_base::record<InstructionBundle>("InstructionBundle", field("system", &InstructionBundle::system),
                                               field("developer", &InstructionBundle::developer),
                                               field("developer_context", &InstructionBundle::developer_context));
}

// Sampling and output limits; all four are always written.
struct OutputConfig {
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<kelvo_base::Json> response_format;  // as the provider expects it
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<OutputConfig>) {
  using kelvo_base::field;
  return kelvo_base::record<OutputConfig>("OutputConfig", field("max_tokens", &OutputConfig::max_tokens),
                                          field("temperature", &OutputConfig::temperature),
                                          field("top_p", &OutputConfig::top_p),
                                          field("response_format", &OutputConfig::response_format));
}

// Per-round settings the runtime passes to the engine.
struct RuntimeHints {
  std::optional<std::string> trace_id;
  std::optional<std::string> prompt_cache_key;        // key under which the provider may cache the prefix
  std::optional<std::string> prompt_cache_retention;  // e.g. "24h"
  std::optional<std::uint32_t> auto_compact_token_limit;
  RuntimeProfile profile = RuntimeProfile::Interactive;
  std::optional<bool> parallel_tool_calls;
  HostedWebSearchConfig hosted_web_search;
  ToolSearchConfig tool_search;
  std::optional<SpeedPolicyDecision> speed_policy;
  std::optional<std::uint64_t> deadline_remaining_seconds;  // before the turn's deadline
  // The retry policy of the round's provider requests; absent: the default.
  std::optional<kelvo_api::reliability::ReliabilityRequestPolicy> reliability;
  std::optional<std::string> service_tier;
  std::optional<std::string> workspace;  // file-system path
  friend bool operator==(const RuntimeHints&, const RuntimeHints&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RuntimeHints>) {
  using kelvo_base::field;
  return kelvo_base::record<RuntimeHints>(
      "RuntimeHints", field("trace_id", &RuntimeHints::trace_id),
      field("prompt_cache_key", &RuntimeHints::prompt_cache_key),
      field("prompt_cache_retention", &RuntimeHints::prompt_cache_retention).skip_if_absent(),
      field("auto_compact_token_limit", &RuntimeHints::auto_compact_token_limit),
      field("profile", &RuntimeHints::profile),
      field("parallel_tool_calls", &RuntimeHints::parallel_tool_calls).skip_if_absent(),
      field("hosted_web_search", &RuntimeHints::hosted_web_search),
      field("tool_search", &RuntimeHints::tool_search),
      field("speed_policy", &RuntimeHints::speed_policy).skip_if_absent(),
      field("deadline_remaining_seconds", &RuntimeHints::deadline_remaining_seconds).skip_if_absent(),
      field("reliability", &RuntimeHints::reliability).skip_if_absent(),
      field("service_tier", &RuntimeHints::service_tier).skip_if_absent(),
      field("workspace", &RuntimeHints::workspace).skip_if_absent());
}

// One inference round. Owned by the engine operation it is handed to for
// the life of the round.
struct AgentInferenceRequest {
  ModelSelection model;
  InstructionBundle instructions;
  // Shared with the turn's transcript, not copied item by item.
  transcript::SharedItems transcript;
  std::vector<tools::ToolSpec> tools;
  tools::ToolChoice tool_choice;
  ReasoningConfig reasoning;
  OutputConfig output;
  RuntimeHints runtime;
  kelvo_base::Json metadata;  // passed through to the engine
  friend bool operator==(const AgentInferenceRequest&, const AgentInferenceRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentInferenceRequest>) {
  using kelvo_base::field;
  using R = AgentInferenceRequest;
  return kelvo_base::record<R>("AgentInferenceRequest", field("model", &R::model),
                               field("instructions", &R::instructions), field("transcript", &R::transcript),
                               field("tools", &R::tools), field("tool_choice", &R::tool_choice),
                               field("reasoning", &R::reasoning), field("output", &R::output),
                               field("runtime", &R::runtime), field("metadata", &R::metadata));
}

}  // namespace kelvo_api::inference_request
