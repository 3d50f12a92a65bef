// The scripted inference engine ("mock"): an engine without a model that
// answers every round from a fixed script chosen by reading the request.
//
// Evaluation runs build a runtime around it so that whole turns (tool calls,
// sub-agents, the task ledger, verification, user questions, external tools,
// compaction) run end to end and repeatably. The engine holds no state: each
// scripted step asks for one tool call, the runtime records its result in
// the transcript, and that result makes the next round fall through to the
// next step.
//
// Two notions decide every rule:
//   - a user message "contains a marker" when the marker is a plain,
//     case-sensitive substring of its text (any user message, old or new);
//   - there "is a result of a tool" when a tool result item carries exactly
//     that tool name, whatever its content.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::fake_provider {

using kelvo_api::inference_engine::AgentInferenceRequest;
using kelvo_api::inference_engine::InferenceEvent;
using kelvo_api::inference_events::ToolCallCompleted;

// Transcript reading shared by the engine's rules and the benchmark steps.
bool user_message_contains(const AgentInferenceRequest& request, std::string_view marker);
bool has_tool_result(const AgentInferenceRequest& request, std::string_view tool_name);
std::size_t tool_result_count(const AgentInferenceRequest& request, std::string_view tool_name);

namespace tool_stream {
// One completed call, then the end of the round with stop reason "tool_calls".
std::vector<InferenceEvent> completed(ToolCallCompleted call);
}  // namespace tool_stream

// The steps that imitate an agent solving terminal benchmark tasks: ledger
// updates and files written with fixed contents, keyed by marker words.
namespace tbench_diagnostics {

inline constexpr std::string_view kArtifactCheckpointMarker = "FAKE_TBENCH_ARTIFACT_CHECKPOINT";

// The next scripted call for the request, or none (always none for an empty
// transcript).
std::optional<ToolCallCompleted> next_tool_call(const AgentInferenceRequest& request);
// A "write_file" call with the arguments "path" then "content".
ToolCallCompleted write_file_call(std::string id, std::string path, std::string content);
// A "task_ledger.update" call for the primers artifact; `complete` marks its
// second task done.
ToolCallCompleted task_ledger_call(std::string id, bool complete);

}  // namespace tbench_diagnostics

// One predicate per fixed rule of the script, and the argument builders the
// rules use.
namespace matchers {

bool should_update_task_ledger(const AgentInferenceRequest& request);
kelvo_base::Json task_ledger_arguments(bool complete);
bool should_grep(const AgentInferenceRequest& request);
bool should_discovery_read(const AgentInferenceRequest& request);
bool should_discovery_search(const AgentInferenceRequest& request);
bool should_spawn_fake_agent(const AgentInferenceRequest& request);
bool should_list_fake_agents(const AgentInferenceRequest& request);
bool should_message_fake_agent(const AgentInferenceRequest& request);
bool should_wait_fake_agent(const AgentInferenceRequest& request);
bool should_close_fake_agent(const AgentInferenceRequest& request);
bool should_complete_verification(const AgentInferenceRequest& request);
kelvo_base::Json verification_arguments(bool failed);
bool should_summarize_compaction(const AgentInferenceRequest& request);
bool verification_failed(const AgentInferenceRequest& request);
bool user_input_unavailable(const AgentInferenceRequest& request);

}  // namespace matchers

// The complete answer of one round: the events `stream_turn` streams, in
// order. A function of the request alone.
std::vector<InferenceEvent> scripted_events(const AgentInferenceRequest& request);

// Stateless; safe to use from any number of rounds at once.
class FakeInferenceEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  std::string id() const override;
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  // The catalogue's "mock" rows, hidden ones included (the mock row is
  // hidden from user-facing lists, yet it is this engine's only model).
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  bool tool_result_image_input(std::string_view model_id) const override;
  std::optional<std::chrono::seconds> prompt_cache_lifetime(const AgentInferenceRequest& request) const override;
  bool requires_native_compaction() const override;
  kelvo_base::Task<std::optional<kelvo_api::inference_engine::InferenceEventStreamPtr>> compact_turn(
      kelvo_api::inference_engine::InferenceTurnContext context, AgentInferenceRequest request) const override;
  // The context is not used.
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context, AgentInferenceRequest request) const override;
};

}  // namespace kelvo_core::fake_provider
