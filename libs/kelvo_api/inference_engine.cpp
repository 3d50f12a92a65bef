#include "kelvo_api/inference_engine.hpp"

#include "kelvo_api/inference_request.hpp"

namespace kelvo_api::inference_engine {

InferenceEngineMetadata InferenceEngine::metadata() const {
  InferenceEngineMetadata out;
  out.display_name = id();
  return out;
}

bool InferenceEngine::tool_result_image_input(std::string_view) const { return false; }

std::optional<std::chrono::seconds> InferenceEngine::prompt_cache_lifetime(const AgentInferenceRequest&) const {
  return std::nullopt;
}

bool InferenceEngine::requires_native_compaction() const { return false; }

// No native compaction: answers at once; the context and request are
// released with the finished coroutine.
kelvo_base::Task<std::optional<InferenceEventStreamPtr>> InferenceEngine::compact_turn(InferenceTurnContext,
                                                                                       AgentInferenceRequest) const {
  co_return std::nullopt;
}

}  // namespace kelvo_api::inference_engine
