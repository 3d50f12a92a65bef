// Provider-native compaction: the provider receives the whole transcript and
// streams back one boundary that stands for it in later requests. Transient
// failures are retried with back-off, oversized tool outputs are shortened
// once when the provider's window is too small, and new input queued for the
// running turn always wins over a compaction in flight.
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/compaction/prune_summary.hpp"
#include "kelvo_core/goals/usage_accounting.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/tool_calls/tool_images.hpp"

namespace kelvo_core::runtime::transcript_compaction {

namespace {

namespace ie = kelvo_api::inference_events;
namespace po = compaction::provider_outcome;
using kelvo_api::provider_error::ProviderFailure;

// Longest pause before a compaction request is tried again, as for turns.
constexpr std::chrono::seconds kMaxCompactionRetryWait{60};
using kelvo_api::provider_error::ProviderFailureError;
using kelvo_api::provider_error::ProviderFailureKind;
using kelvo_api::transcript::TranscriptItem;

[[noreturn]] void protocol_failure(std::string message) {
  throw ProviderFailureError(ProviderFailure::make(ProviderFailureKind::Protocol, std::move(message)));
}

// Completes when input is queued for the turn; never once the turn's
// counter is gone (the wait then runs to its own end).
kelvo_base::Task<void> input_queued(compaction::CompactionSteering& steering) {
  bool closed = false;
  try {
    co_await steering.receiver.changed();
  } catch (const kelvo_base::ChannelClosed&) {
    closed = true;
  }
  if (closed) co_await kelvo_base::sleep(std::chrono::hours(24 * 365));
}

// `task`'s value unless input is queued first; queued input is checked
// before the task is polled, so it wins over a value ready at the same time.
template <typename T>
kelvo_base::Task<T> preemptible(std::optional<compaction::CompactionSteering>& steering, kelvo_base::Task<T> task) {
  if (!steering) co_return co_await std::move(task);
  if (steering->input_queued || steering->receiver.has_changed()) {
    steering->input_queued = false;
    (void)steering->receiver.borrow_and_update();
    throw compaction::CompactionPreempted();
  }
  auto winner = co_await kelvo_base::select(input_queued(*steering), std::move(task));
  if (winner.index() == 0) throw compaction::CompactionPreempted();
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(winner));
}

bool is_window_failure(const ProviderFailure& failure) {
  return failure.kind == ProviderFailureKind::ContextWindowExceeded ||
         failure.kind == ProviderFailureKind::RequestTooLarge;
}

std::uint32_t saturating_inc(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

kelvo_api::reliability::ReliabilityRequestPolicy retry_policy_of(const RuntimeConfig& settings) {
  kelvo_api::reliability::ReliabilityRequestPolicy policy;
  policy.provider_retry_status_codes = settings.reliability.provider_retry_status_codes;
  policy.provider_retry_initial_backoff_ms = settings.reliability.provider_retry_initial_backoff_ms;
  policy.provider_retry_max_attempts = settings.reliability.provider_retry_max_attempts;
  policy.provider_retry_backoff_factor = settings.reliability.provider_retry_backoff_factor;
  policy.retry_empty_provider_body = settings.reliability.retry_empty_provider_body;
  return policy;
}

// A subscription to the running turn's new-input counter (already marked
// changed when input is queued); none when the turn is not running.
std::optional<compaction::CompactionSteering> compaction_steering(TurnRegistry& turns, std::string_view turn_id) {
  std::shared_ptr<kelvo_base::WatchSender<std::uint64_t>> signal;
  std::shared_ptr<std::mutex> steers_mutex;
  std::shared_ptr<std::vector<QueuedTurnSteer>> steers;
  {
    std::shared_lock lock(turns.active_mutex);
    auto found = turns.active.find(turn_id);
    if (found == turns.active.end() || !found->second.steer_signal) return std::nullopt;
    signal = found->second.steer_signal;
    steers_mutex = found->second.steers_mutex;
    steers = found->second.steers;
  }
  compaction::CompactionSteering steering{signal->subscribe(), false};
  if (steers_mutex && steers) {
    std::lock_guard lock(*steers_mutex);
    steering.input_queued = !steers->empty();
  }
  return steering;
}

kelvo_base::Task<void> begin_compaction_usage(CompactionHost& host, std::string turn_id) {
  if (auto accounting = host.turn_usage_accounting(turn_id)) {
    auto lock = co_await accounting->mutex.lock();
    accounting->begin_inference();
  }
}

// A running turn's accounting takes the usage as its pending inference's;
// without one it is charged at once.
kelvo_base::Task<void> record_compaction_usage(CompactionHost& host, std::string thread_id, std::string turn_id,
                                               ie::TokenUsage usage) {
  if (auto accounting = host.turn_usage_accounting(turn_id)) {
    {
      auto lock = co_await accounting->mutex.lock();
      accounting->pending = usage;
      accounting->has_usage = true;
    }
    co_await host.sync_turn_goal_usage(std::move(thread_id), std::move(turn_id));
    co_return;
  }
  co_await host.record_usage_outside_turn(std::move(thread_id), std::move(turn_id), usage);
}

// The thread's next request as a native compaction sends it, without its
// transcript (each attempt makes its own).
kelvo_base::Task<kelvo_api::inference_request::AgentInferenceRequest> native_compaction_request(
    CompactionHost& host, const std::string& provider_id, const std::string& model_id, const std::string& thread_id,
    const std::string& turn_id, const compaction::CompactionOptions& options,
    const kelvo_api::reliability::ReliabilityRequestPolicy& policy) {
  auto request = co_await compaction_request_template(host, thread_id, turn_id, provider_id, model_id);
  request.model = kelvo_api::model_ref::ModelSelection::kelvo(provider_id, model_id);
  request.runtime.prompt_cache_key = thread_id;
  request.runtime.auto_compact_token_limit.reset();
  request.runtime.parallel_tool_calls = true;
  request.runtime.reliability = policy;
  if (options.preserve_hint) {
    std::string developer = request.instructions.developer.value_or("");
    developer += "\nCompaction must preserve: ";
    developer += *options.preserve_hint;
    request.instructions.developer = std::move(developer);
  }
  co_return request;
}

// Reads an opened compaction stream to its end: the one boundary it stands
// for, stored with the turn. An engine's own retry counts as an attempt.
kelvo_base::Task<TranscriptItem> read_native_boundary(CompactionHost& host,
                                                      std::optional<compaction::CompactionSteering>& steering,
                                                      kelvo_api::inference_engine::InferenceEventStream& stream,
                                                      const std::string& thread_id, const std::string& turn_id,
                                                      std::uint32_t& attempt) {
  std::optional<TranscriptItem> boundary;
  co_await begin_compaction_usage(host, turn_id);
  for (;;) {
    auto pulling = stream.next();
    auto next = co_await preemptible(steering, std::move(pulling));
    if (!next) {
      throw ProviderFailureError(ProviderFailure::make(ProviderFailureKind::StreamInterrupted,
                                                       "native compaction ended without terminal completion"));
    }
    if (auto* usage = std::get_if<ie::TokenUsage>(&*next)) {
      co_await record_compaction_usage(host, thread_id, turn_id, *usage);
    } else if (std::holds_alternative<ie::ToolCallCompleted>(*next)) {
      protocol_failure("native compaction emitted an executable tool call");
    } else if (auto* metadata = std::get_if<ie::ProviderMetadata>(&*next)) {
      // The engine retried on its own: that used an attempt too.
      const auto* kind = metadata->value.find("kind");
      if (kind != nullptr && kind->as_str() == "reliability_retry_attempt") attempt = saturating_inc(attempt);
      if (compaction::provider_metadata_has_compaction(metadata->value)) {
        TranscriptItem candidate = kelvo_api::transcript::ProviderMetadata{metadata->value};
        if (!boundary) {
          boundary = std::move(candidate);
        } else if (!(*boundary == candidate)) {
          protocol_failure("native compaction emitted conflicting boundaries");
        }
      }
    } else if (std::holds_alternative<ie::CompletionMetadata>(*next)) {
      break;
    } else if (auto* failed = std::get_if<ie::InferenceFailure>(&*next)) {
      protocol_failure(failed->message);
    }
  }
  if (!boundary) protocol_failure("native compaction completed without durable boundary");
  co_await host.persist_turn_item(thread_id, turn_id, *boundary);
  co_return std::move(*boundary);
}

// When a failed attempt is tried again: none when the failure is not worth
// a retry, the attempts are spent or the server asks for too long a pause.
std::optional<std::chrono::steady_clock::time_point> retry_wake(
    const ProviderFailure* provider, std::uint32_t attempt, std::uint32_t max_attempts,
    const kelvo_api::reliability::ReliabilityRequestPolicy& policy, const compaction::CompactionClock& clock) {
  if (provider == nullptr || !provider->is_retryable() || provider->retry_budget_exhausted ||
      attempt >= max_attempts) {
    return std::nullopt;
  }
  const auto now = clock.now();
  std::optional<std::chrono::steady_clock::time_point> wake =
      now + std::chrono::milliseconds(std::min<std::uint64_t>(
                kelvo_api::reliability::provider_retry_delay_ms(policy, attempt), std::uint64_t{1} << 40));
  if (provider->retry_not_before && *provider->retry_not_before > *wake) wake = *provider->retry_not_before;
  // The one cap on every retry wait: a server asking for a longer pause
  // gets its error now instead of a compaction that hangs.
  if (*wake > now + kMaxCompactionRetryWait) wake.reset();
  return wake;
}

}  // namespace

kelvo_base::Task<compaction::ProviderCompactionOutcome> compact_with_provider(
    CompactionHost& host, std::string provider_id, std::string model_id, std::vector<TranscriptItem> transcript,
    std::string thread_id, std::string turn_id, compaction::CompactionOptions options) {
  const auto engine = host.engine_for(provider_id);
  const RuntimeConfig settings = host.config();
  const auto clock = host.compaction_clock();
  const auto policy = retry_policy_of(settings);
  auto request = co_await native_compaction_request(host, provider_id, model_id, thread_id, turn_id, options, policy);
  // The request's transcript is made for each attempt and moved into it: a
  // copy kept here as well would hold the latest prompt once more.
  const bool withhold_images = !engine->tool_result_image_input(model_id);
  bool reduce_tool_outputs = false;
  const auto request_items = [&] {
    auto items = tool_calls::request_transcript(transcript, withhold_images);
    if (reduce_tool_outputs) compaction::reduce_native_compaction_tool_outputs(items);
    return items;
  };

  auto steering = compaction_steering(host.turn_registry(), turn_id);
  const std::uint32_t max_attempts = options.deadline ? 1 : policy.max_attempts();
  std::uint32_t attempt = 0;
  std::uint32_t reduced = 0;

  for (;;) {
    if (options.deadline && clock->now() >= *options.deadline) {
      throw kelvo_base::Error("prompt cache window elapsed");
    }
    request.runtime.reliability->provider_retry_max_attempts = max_attempts > attempt ? max_attempts - attempt : 1;

    std::optional<TranscriptItem> boundary;
    bool no_stream = false;
    std::exception_ptr failure;
    try {
      kelvo_api::inference_engine::InferenceTurnContext context{thread_id, turn_id, nullptr};
      auto sent = request;
      sent.transcript = request_items();
      auto opening = engine->compact_turn(std::move(context), std::move(sent));
      auto opened = co_await preemptible(steering, std::move(opening));
      if (!opened) {
        no_stream = true;
      } else {
        auto stream = std::move(*opened);
        boundary = co_await read_native_boundary(host, steering, *stream, thread_id, turn_id, attempt);
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    attempt = saturating_inc(attempt);

    if (!failure && boundary) {
      po::Compacted compacted;
      compacted.items.push_back(std::move(*boundary));
      compacted.reduced_tool_outputs = reduced;
      co_return compacted;
    }
    if (!failure && no_stream) {
      if (engine->requires_native_compaction()) {
        throw kelvo_base::Error("provider " + provider_id + " requires native compaction but returned unsupported");
      }
      co_return po::Unavailable{std::move(transcript)};
    }

    bool preempted = false;
    const ProviderFailure* provider = nullptr;
    try {
      std::rethrow_exception(failure);
    } catch (const compaction::CompactionPreempted&) {
      preempted = true;
    } catch (const std::exception& error) {
      provider = kelvo_api::provider_error::find_provider_failure(error);
    }
    if (preempted) co_return po::Preempted{std::move(transcript)};
    if (const auto wake = retry_wake(provider, attempt, max_attempts, policy, *clock)) {
      try {
        auto backoff = clock->sleep_until(*wake);
        co_await preemptible(steering, std::move(backoff));
      } catch (const compaction::CompactionPreempted&) {
        preempted = true;
      }
      if (preempted) co_return po::Preempted{std::move(transcript)};
      continue;
    }
    if (provider != nullptr && is_window_failure(*provider)) {
      if (engine->requires_native_compaction()) {
        if (!options.deadline && reduced == 0) {
          auto items = request_items();
          reduced = compaction::reduce_native_compaction_tool_outputs(items);
          if (reduced > 0) {
            reduce_tool_outputs = true;
            // The shortened request is a second try at the same attempt.
            if (attempt > 0) --attempt;
            continue;
          }
        }
      } else {
        kelvo_base::Json marker = kelvo_base::Json::object();
        marker["kind"] = "compaction_fallback";
        marker["reason"] = "native_window_does_not_fit";
        // Named, not a temporary: GCC 12 mishandles temporaries in co_await operands.
        TranscriptItem fallback = kelvo_api::transcript::ProviderMetadata{std::move(marker)};
        co_await host.persist_turn_item(thread_id, turn_id, std::move(fallback));
        co_return po::Unavailable{std::move(transcript)};
      }
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace kelvo_core::runtime::transcript_compaction
