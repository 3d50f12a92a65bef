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
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/usage_accounting.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tool_calls/tool_images.hpp"

namespace kelvo_core::runtime {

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

}  // namespace

std::optional<compaction::CompactionSteering> Runtime::compaction_steering(std::string_view turn_id) const {
  std::shared_ptr<kelvo_base::WatchSender<std::uint64_t>> signal;
  std::shared_ptr<std::mutex> steers_mutex;
  std::shared_ptr<std::vector<QueuedTurnSteer>> steers;
  {
    std::shared_lock lock(turns_->active_mutex);
    auto found = turns_->active.find(turn_id);
    if (found == turns_->active.end() || !found->second.steer_signal) return std::nullopt;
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

kelvo_base::Task<void> Runtime::begin_compaction_usage(std::string turn_id) {
  if (auto accounting = turn_usage_accounting(turn_id)) {
    auto lock = co_await accounting->mutex.lock();
    accounting->begin_inference();
  }
}

kelvo_base::Task<void> Runtime::record_compaction_usage(std::string thread_id, std::string turn_id,
                                                        ie::TokenUsage usage) {
  if (auto accounting = turn_usage_accounting(turn_id)) {
    {
      auto lock = co_await accounting->mutex.lock();
      accounting->pending = usage;
      accounting->has_usage = true;
    }
    co_await sync_turn_goal_usage(std::move(thread_id), std::move(turn_id));
    co_return;
  }
  co_await record_thread_usage_metadata(thread_id, usage);
  if (auto goals = goal_controller()) {
    // Team ancestors are charged too, as for a turn's usage.
    auto listing = team_manager_->list();
    goals::TeamParentLookup parents = teams::members::team_parent_lookup(co_await std::move(listing));
    co_await goals::record_goal_token_usage(goals, std::move(parents), std::move(thread_id), std::move(turn_id),
                                            static_cast<std::int64_t>(usage.total_tokens));
  }
}

kelvo_base::Task<compaction::ProviderCompactionOutcome> Runtime::compact_with_provider(
    std::string provider_id, std::string model_id, std::vector<TranscriptItem> transcript, std::string thread_id,
    std::string turn_id, compaction::CompactionOptions options) {
  const auto engine = engine_for(provider_id);
  const RuntimeConfig settings = config();
  const auto clock = compaction_clock();

  auto request = co_await compaction_request_template(thread_id, turn_id, provider_id, model_id);
  request.model = kelvo_api::model_ref::ModelSelection::kelvo(provider_id, model_id);
  // The request's transcript is made for each attempt and moved into it: a
  // copy kept here as well would hold the latest prompt once more.
  const bool withhold_images = !engine->tool_result_image_input(model_id);
  bool reduce_tool_outputs = false;
  const auto request_items = [&] {
    auto items = tool_calls::request_transcript(transcript, withhold_images);
    if (reduce_tool_outputs) compaction::reduce_native_compaction_tool_outputs(items);
    return items;
  };
  request.runtime.prompt_cache_key = thread_id;
  request.runtime.auto_compact_token_limit.reset();
  request.runtime.parallel_tool_calls = true;
  const auto policy = retry_policy_of(settings);
  request.runtime.reliability = policy;
  if (options.preserve_hint) {
    std::string developer = request.instructions.developer.value_or("");
    developer += "\nCompaction must preserve: ";
    developer += *options.preserve_hint;
    request.instructions.developer = std::move(developer);
  }

  auto steering = compaction_steering(turn_id);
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
        co_await begin_compaction_usage(turn_id);
        for (;;) {
          auto pulling = stream->next();
          auto next = co_await preemptible(steering, std::move(pulling));
          if (!next) {
            throw ProviderFailureError(ProviderFailure::make(ProviderFailureKind::StreamInterrupted,
                                                             "native compaction ended without terminal completion"));
          }
          if (auto* usage = std::get_if<ie::TokenUsage>(&*next)) {
            co_await record_compaction_usage(thread_id, turn_id, *usage);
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
        co_await persist_turn_item(thread_id, turn_id, *boundary);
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
    std::optional<std::chrono::steady_clock::time_point> wake;
    if (provider != nullptr && provider->is_retryable() && !provider->retry_budget_exhausted &&
        attempt < max_attempts) {
      const auto now = clock->now();
      wake = now + std::chrono::milliseconds(std::min<std::uint64_t>(
                       kelvo_api::reliability::provider_retry_delay_ms(policy, attempt), std::uint64_t{1} << 40));
      if (provider->retry_not_before && *provider->retry_not_before > *wake) wake = *provider->retry_not_before;
      // The one cap on every retry wait: a server asking for a longer pause
      // gets its error now instead of a compaction that hangs.
      if (*wake > now + kMaxCompactionRetryWait) wake.reset();
    }
    if (wake) {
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
        co_await persist_turn_item(thread_id, turn_id, std::move(fallback));
        co_return po::Unavailable{std::move(transcript)};
      }
    }
    std::rethrow_exception(failure);
  }
}

std::shared_ptr<const compaction::CompactionClock> Runtime::compaction_clock() const {
  std::lock_guard lock(compaction_clock_mutex_);
  return compaction_clock_;
}

void Runtime::set_compaction_clock(std::shared_ptr<const compaction::CompactionClock> clock) {
  std::lock_guard lock(compaction_clock_mutex_);
  compaction_clock_ = clock ? std::move(clock) : compaction::steady_compaction_clock();
}

}  // namespace kelvo_core::runtime
