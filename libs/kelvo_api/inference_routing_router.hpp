// The interface of an inference router, and what it is handed per round.
//
// Routers are registered by extensions and reached only through this
// interface; the built-in one is the local policy router (id "local"). The
// turn engine builds one `InferenceRoutingContext` per round, calls `route`
// and applies the decision, falling back to the round's default selection
// when the decision names no usable candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::inference_routing {

using inference_engine::InferenceCapabilities;
using inference_engine::ReasoningEffortDescriptor;
using inference_request::RuntimeProfile;
using inference_request::SpeedPolicyPhase;

// One model a router may choose: one per model of every registered engine,
// on the kelvo backend with the engine's provider id normalised.
struct InferenceRoutingCandidate {
  ModelSelection selection;
  // The engine's display data.
  std::string provider_display_name;
  std::optional<std::string> provider_description;
  std::optional<std::string> provider_auth_label;
  bool provider_recommended = false;
  // The model's descriptor.
  std::string model_name;
  std::optional<std::uint32_t> context_window;
  std::optional<std::string> default_reasoning;
  std::vector<ReasoningEffortDescriptor> supported_reasoning;
  InferenceCapabilities capabilities;  // the engine's
  bool available = true;
  std::optional<std::string> unavailable_reason;  // e.g. "provider authentication is not configured"
  std::int32_t rank = 0;                          // smaller is preferred

  bool supports_image_input() const { return capabilities.image_input; }
  bool supports_tool_calls() const { return capabilities.tool_calls; }

  friend bool operator==(const InferenceRoutingCandidate&, const InferenceRoutingCandidate&) = default;
};

// What the turn engine knows about the next inference round. Handed to the
// router by value.
struct InferenceRoutingContext {
  std::string thread_id;
  std::string turn_id;
  ModelSelection default_selection;  // the model used without routing
  RuntimeProfile runtime_profile = RuntimeProfile::Interactive;
  SpeedPolicyPhase phase = SpeedPolicyPhase::Orientation;
  // From the transcript.
  std::optional<std::string> prompt;           // the newest user message's text
  std::vector<std::string> recent_tool_names;  // newest first
  bool has_image_input = false;
  std::uint32_t approximate_transcript_tokens = 0;
  // From the offered tools.
  std::uint32_t tool_count = 0;
  bool has_file_tools = false;
  bool has_shell_tools = false;
  bool has_network_tools = false;
  bool requires_tool_call = false;
  // Token figures; routers use the primary estimate, else the secondary.
  std::optional<std::uint32_t> primary_input_token_estimate;
  std::optional<std::uint32_t> secondary_input_token_estimate;
  std::vector<InferenceRoutingCandidate> candidates;
  std::vector<InferenceRoutingSignal> signals;  // "phase" first, then "profile" when set
  std::optional<ModelSelection> previous_selection;  // the model of the round before, when routed
  std::uint32_t prior_failures = 0;     // in this turn
  std::uint32_t prior_escalations = 0;  // in this turn

  std::optional<std::uint32_t> input_token_estimate() const {
    return primary_input_token_estimate ? primary_input_token_estimate : secondary_input_token_estimate;
  }
};

// A model router. Registered once and shared by every thread of the
// runtime; `route` may run for several rounds at once.
class InferenceRouter {
 public:
  virtual ~InferenceRouter() = default;

  virtual std::string id() const = 0;
  // The options offered to clients, in the router's order.
  virtual std::vector<InferenceRoutingOptionDescriptor> routing_options() const = 0;
  // Never fails: a router that cannot decide answers an abstained decision.
  virtual kelvo_base::Task<InferenceRoutingDecision> route(InferenceRoutingContext context) const = 0;
};

}  // namespace kelvo_api::inference_routing
