// One inference round: opening the engine's stream, publishing and folding
// its events, committing completed output items and handing the driver its
// outcome.
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/sampling_output.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

namespace ie = kelvo_api::inference_events;
using kelvo_api::events::EventKind;
using kelvo_api::inference_engine::InferenceEventStreamPtr;
using kelvo_api::provider_error::ProviderFailure;
using kelvo_api::provider_error::ProviderFailureError;
using kelvo_api::provider_error::ProviderFailureKind;

// Completes when a steer is queued for the turn. Once the turn's handle is
// gone the signal can no longer change, and an interruption is on its way.
kelvo_base::Task<void> steer_queued(kelvo_base::WatchReceiver<std::uint64_t>& signal) {
  bool closed = false;
  try {
    co_await signal.changed();
  } catch (const kelvo_base::ChannelClosed&) {
    closed = true;
  }
  if (closed) co_await kelvo_base::sleep(std::chrono::hours(24 * 365));
}

// `task`'s value, or SamplingPreempted when a steer comes first.
template <typename T>
kelvo_base::Task<T> preemptible(kelvo_base::WatchReceiver<std::uint64_t>& signal, kelvo_base::Task<T> task) {
  if (signal.has_changed()) throw SamplingPreempted();
  auto winner = co_await kelvo_base::select(steer_queued(signal), std::move(task));
  if (winner.index() == 0) throw SamplingPreempted();
  co_return std::move(std::get<1>(winner));
}

kelvo_base::Task<SamplingOutcome> handle_sampling_error(TurnState& turn, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SamplingPreempted&) {
    co_return sampling::Resample{};
  } catch (const std::exception& failure) {
    const ProviderFailure* provider = kelvo_api::provider_error::find_provider_failure(failure);
    const auto& reliability = turn.config.reliability;
    if (provider != nullptr && provider->is_retryable() && turn.retry_attempts < reliability.provider_retry_max_attempts) {
      turn.retry_attempts++;
      co_return sampling::Resample{};
    }
    throw;
  }
}

std::uint32_t context_tokens_of(const ie::TokenUsage& usage) {
  if (usage.context_tokens) return *usage.context_tokens;
  const std::uint64_t sum = std::uint64_t{usage.prompt_tokens} + usage.completion_tokens;
  const std::uint64_t larger = std::max<std::uint64_t>(usage.total_tokens, sum);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(larger, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

kelvo_base::Task<SamplingOutcome> sample_inference_round(
    std::shared_ptr<Runtime> runtime, TurnState& turn,
    std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine,
    kelvo_base::WatchReceiver<std::uint64_t>& steer_signal, kelvo_api::inference_request::AgentInferenceRequest request,
    std::uint32_t) {
  const std::string thread_id = turn.thread_id();
  const std::string turn_id = turn.turn_id;

  kelvo_api::inference_engine::InferenceTurnContext context{thread_id, turn_id, nullptr};
  InferenceEventStreamPtr stream;
  std::exception_ptr failure;
  try {
    stream = co_await preemptible(steer_signal, engine->stream_turn(std::move(context), std::move(request)));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) co_return co_await handle_sampling_error(turn, failure);

  SamplingOutput committed;
  SamplingTurnContext persist_context{thread_id, turn_id, turn.provider, turn.model, turn.harness_profile};
  StreamRoundOutput out;
  out.text.reserve(256);
  out.reasoning.reserve(256);
  out.tool_calls.reserve(4);

  for (;;) {
    std::optional<ie::InferenceEvent> next;
    try {
      next = co_await preemptible(steer_signal, stream->next());
      if (!next) {
        throw ProviderFailureError(
            ProviderFailure::make(ProviderFailureKind::StreamInterrupted, "provider stream ended before terminal completion"));
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      stream.reset();
      co_return co_await handle_sampling_error(turn, failure);
    }
    ie::InferenceEvent& event = *next;

    kelvo_api::events::core_events::InferenceEventReceived received{thread_id, turn_id, event,
                                                                    kelvo_base::DateTime::now_utc()};
    co_await runtime->emit(kelvo_api::events::make_event<EventKind::InferenceEventReceived>(std::move(received)));

    if (auto* delta = std::get_if<ie::MessageDelta>(&event)) {
      add_message_delta(out, std::move(delta->text), std::move(delta->phase));
    } else if (auto* reasoning = std::get_if<ie::ReasoningDelta>(&event)) {
      out.reasoning += reasoning->text;
    } else if (auto* call = std::get_if<ie::ToolCallCompleted>(&event)) {
      if (completed_call_replayed(turn.transcript, *call)) {
        out.replayed_call_seen = true;
        continue;
      }
      const bool seen = std::any_of(out.tool_calls.begin(), out.tool_calls.end(),
                                    [&](const ie::ToolCallCompleted& earlier) { return earlier.id == call->id; });
      if (!seen) out.tool_calls.push_back(std::move(*call));
    } else if (auto* item = std::get_if<ie::OutputItemCompleted>(&event)) {
      co_await committed.complete_item(item->item, *runtime, persist_context, turn.transcript);
    } else if (auto* usage = std::get_if<ie::TokenUsage>(&event)) {
      out.context_tokens = context_tokens_of(*usage);
    } else if (auto* done = std::get_if<ie::CompletionMetadata>(&event)) {
      co_await committed.finish(out.text, out.reasoning, out.message_segments, *runtime, persist_context,
                                turn.transcript);
      turn.retry_attempts = 0;
      turn.last_finish_reason.reset();
      if (done->stop_reason) turn.last_finish_reason = ie::finish_reason_from_stop_reason(*done->stop_reason);
      co_return sampling::Output{std::move(out)};
    } else if (auto* failed = std::get_if<ie::InferenceFailure>(&event)) {
      kelvo_api::transcript::TranscriptItem error_item = kelvo_api::transcript::ErrorRecord{failed->message};
      co_await persist_and_append(*runtime, turn, std::move(error_item));
      kelvo_api::events::workspace_events::TurnFailed turn_failed;
      turn_failed.thread_id = thread_id;
      turn_failed.turn_id = turn_id;
      turn_failed.error = failed->message;
      turn_failed.timestamp = kelvo_base::DateTime::now_utc();
      co_await runtime->emit(kelvo_api::events::make_event<EventKind::TurnFailed>(std::move(turn_failed)));
      co_return sampling::TurnEnded{};
    } else if (auto* metadata = std::get_if<ie::ProviderMetadata>(&event)) {
      const kelvo_base::Json& value = metadata->value;
      if (value.is_object()) {
        if (const auto* kind = value.find("kind"); kind && kind->as_str() == "reliability_retry_attempt") {
          if (turn.retry_attempts < std::numeric_limits<std::uint32_t>::max()) turn.retry_attempts++;
        }
        if (const auto* end_turn = value.find("end_turn"); end_turn && end_turn->as_bool() == false) {
          out.continuation_requested = true;
        }
        if (value.find("output") != nullptr || value.find("compacted_input") != nullptr) {
          out.pending_compaction_metadata = value;
          continue;
        }
      }
      kelvo_api::transcript::TranscriptItem metadata_item = kelvo_api::transcript::ProviderMetadata{value};
      co_await persist_and_append(*runtime, turn, std::move(metadata_item));
    }
  }
}

}  // namespace kelvo_core::runtime::turn_engine
