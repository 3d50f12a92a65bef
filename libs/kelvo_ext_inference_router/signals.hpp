// Routing signals: what the local router reads from a round's context
// (tool use, failures, the user's prompt text) condensed into a TaskProfile,
// and the task domain the frontier selection ranks by. Pure text work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_routing_router.hpp"

namespace kelvo_ext_inference_router {

using kelvo_api::inference_routing::InferenceRoutingContext;
using kelvo_api::inference_routing::InferenceRoutingSignal;

struct TaskProfile {
  std::vector<InferenceRoutingSignal> signals;
  std::vector<std::string> risks;
  std::vector<std::string> intents;
  bool routine = false;
  bool recovery = false;
  bool high_risk = false;
};

enum class TaskDomain { GeneralEngineering, ScientificAndMathematical, VisualAndSpatial, CryptanalysisAndLowLevelSecurity };
std::string_view task_domain_name(TaskDomain domain);

InferenceRoutingSignal local_signal(std::string key, std::string value, std::optional<double> weight);
std::vector<InferenceRoutingSignal> text_signals(std::string_view text);
TaskProfile profile_context(const InferenceRoutingContext& context, const std::optional<std::string>& routing_prompt);
void dedupe_signals(std::vector<InferenceRoutingSignal>& signals);
std::vector<std::string> signal_values(const std::vector<InferenceRoutingSignal>& signals, std::string_view key);
TaskDomain classify_task_domain(const InferenceRoutingContext& context);
// Keywords of up to three ASCII letters or digits match whole words only;
// the others match anywhere. `text` is lower-cased by the caller.
bool contains_any_keyword(std::string_view text, const std::vector<std::string_view>& keywords);

}  // namespace kelvo_ext_inference_router
