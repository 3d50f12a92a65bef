// What an inference router is given for a round (the candidates of every
// registered engine, summaries of the transcript and tools, the starting
// signals) and the checks applied to what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension

namespace kelvo_core::inference_routing {

using kelvo_api::inference_routing::InferenceRoutingCandidate;
using kelvo_api::inference_routing::InferenceRoutingDecision;
using kelvo_api::inference_routing::InferenceRoutingSignal;
using TranscriptItems = std::vector<kelvo_api::transcript::TranscriptItem>;

struct RoutingToolSummary {
  std::uint32_t tool_count = 0;
  bool has_file_tools = false;
  bool has_shell_tools = false;
  bool has_web_tools = false;
  bool has_tools = false;
  friend bool operator==(const RoutingToolSummary&, const RoutingToolSummary&) = default;
};

struct RoutingTranscriptSummary {
  std::vector<std::string> recent_tool_names;  // newest first, at most 12
  std::optional<std::string> latest_user_message;  // first 600 characters, trimmed
  std::uint32_t approximate_tokens = 0;
  std::uint32_t item_count = 0;
  std::uint32_t user_message_count = 0;
  std::uint32_t assistant_message_count = 0;
  std::uint32_t tool_result_count = 0;
  bool has_user_images = false;
  friend bool operator==(const RoutingTranscriptSummary&, const RoutingTranscriptSummary&) = default;
};

// One candidate per model of each engine, in registration order; an engine
// whose model list fails contributes none. Never fails.
kelvo_base::Task<std::vector<InferenceRoutingCandidate>> collect_inference_routing_candidates(
    const kelvo_api::extension::ExtensionRegistry& registry);

RoutingToolSummary tool_summary(const std::vector<kelvo_api::tools::ToolSpec>& tools);
RoutingTranscriptSummary transcript_summary(const TranscriptItems& items);
// Main-text bytes / 4, but at least the item count.
std::uint32_t approximate_transcript_tokens(const TranscriptItems& items);
// "phase", then "profile" when given.
std::vector<InferenceRoutingSignal> initial_signals(kelvo_api::inference_request::SpeedPolicyPhase phase,
                                                    const std::optional<std::string>& profile);

struct AppliedDecision {
  InferenceRoutingDecision decision;
  kelvo_api::model_ref::ModelRef selection;
  std::optional<kelvo_api::inference_request::ReasoningConfig> reasoning;
};
// The router's decision after the checks: one that cannot be honoured is
// replaced by a "fallback" decision saying why, on the fall-back model.
AppliedDecision apply_decision(const kelvo_api::model_ref::ModelRef& fallback, const TranscriptItems& transcript,
                               const std::vector<InferenceRoutingCandidate>& candidates,
                               InferenceRoutingDecision decision);

// Why a selection cannot be used; none when it can.
std::optional<std::string> inference_routing_selection_unavailable_reason(
    const std::vector<InferenceRoutingCandidate>& candidates, const kelvo_api::model_ref::ModelRef& selection,
    bool image_input_required);

}  // namespace kelvo_core::inference_routing
