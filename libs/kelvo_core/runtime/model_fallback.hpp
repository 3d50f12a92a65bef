// Model fallback: recognising refusals, safety cut-offs and provider
// failures that another model would not have, choosing the replacement among
// the routing candidates, and switching the rest of the turn to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/frontier_models.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::runtime {

class Runtime;
class SamplingHost;
struct TurnState;

namespace model_fallback {

using kelvo_api::inference_routing::InferenceRoutingCandidate;
using kelvo_api::inference_routing::InferenceRoutingSignal;

namespace reasoning_clamp {
struct Unchanged {
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct Effort {
  std::string effort;
  friend bool operator==(const Effort&, const Effort&) = default;
};
}  // namespace reasoning_clamp
using ReasoningClamp = std::variant<reasoning_clamp::Unchanged, reasoning_clamp::Off, reasoning_clamp::Effort>;

struct ProviderFallbackClassification {
  std::string reason;
  bool policy_block = false;
  bool auth_failure = false;
  friend bool operator==(const ProviderFallbackClassification&, const ProviderFallbackClassification&) = default;
};

// What a turn has ruled out; each list holds no duplicates and only grows.
struct FallbackExclusions {
  std::vector<kelvo_api::model_ref::ModelRef> selections;
  std::vector<std::string> providers;  // as written
  std::vector<std::string> families;
};

using kelvo_api::inference_routing::provider_family;

// The best usable candidate, or none.
std::optional<InferenceRoutingCandidate> pick_fallback_candidate(const std::vector<InferenceRoutingCandidate>& candidates,
                                                                 const FallbackExclusions& exclusions,
                                                                 bool needs_image_input);
ReasoningClamp clamp_reasoning_for_candidate(const std::optional<std::string>& effort,
                                             const InferenceRoutingCandidate& candidate);
// Drops the refused round's trailing text and the turn's unanswered calls.
void prune_refused_round_tail(std::vector<kelvo_api::transcript::TranscriptItem>& transcript, std::size_t start);
std::optional<std::string> detect_safety_interruption(std::string_view a, std::string_view b);
// The refusal phrase of a turn that changed no file from `start` on: no file
// change record, nor a successful result of a tool that `effect_of` says
// changes files.
std::optional<std::string> detect_unproductive_refusal(
    std::string_view text, const std::vector<kelvo_api::transcript::TranscriptItem>& transcript, std::size_t start,
    const std::function<kelvo_api::tools::ToolEffect(std::string_view)>& effect_of);
ProviderFallbackClassification classify_provider_error_for_fallback(std::string_view message);
// Trimmed; longer than 160 bytes: the longest prefix of at most 160 bytes
// on a character boundary, then "...".
std::string truncate_reason(std::string_view text);
std::vector<InferenceRoutingSignal> exclusion_signals(const FallbackExclusions& exclusions);

// Switches the rest of the turn to the best remaining candidate: true when
// a fallback was activated (the next round uses it). At most four per turn.
kelvo_base::Task<bool> activate_model_fallback(SamplingHost& host, TurnState& turn, std::string reason,
                                               bool exclude_provider_family, bool exclude_provider,
                                               std::uint32_t round_index, bool prune_refused_round);
// The same through the runtime's own turn host.
kelvo_base::Task<bool> activate_model_fallback(std::shared_ptr<Runtime> runtime, TurnState& turn, std::string reason,
                                               bool exclude_provider_family, bool exclude_provider,
                                               std::uint32_t round_index, bool prune_refused_round);

}  // namespace model_fallback
}  // namespace kelvo_core::runtime
