// One inference round: opening the engine's stream, publishing and folding
// its events, committing completed output items and handing the driver its
// outcome.
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/pending.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/compaction_turn.hpp"
#include "kelvo_core/runtime/eager_tools.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/patch_progress.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"
#include "kelvo_core/runtime/sampling_output.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tool_calls/change_baseline.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

namespace ie = kelvo_api::inference_events;
using kelvo_api::events::EventKind;
using kelvo_api::inference_engine::InferenceEventStream;
using kelvo_api::inference_engine::InferenceEventStreamPtr;
using kelvo_api::provider_error::ProviderFailure;
using kelvo_api::provider_error::ProviderFailureError;
using kelvo_api::provider_error::ProviderFailureKind;

// These waits lose their race on nearly every stream event: cancelled, each
// gives false instead of raising (a select's QuietWait).

// True when a steer is queued for the turn. Once the turn's handle is gone
// the signal can no longer change, and an interruption is on its way.
kelvo_base::Task<bool> steer_queued(kelvo_base::WatchReceiver<std::uint64_t>& signal) {
  try {
    // Named, not awaited inside the condition: g++ 12 traps (SIGILL)
    // destroying this frame unstarted.
    const bool changed = co_await signal.changed_or_cancelled();
    co_return changed;
  } catch (const kelvo_base::ChannelClosed&) {
    // Waited for below: no co_await inside a handler.
  }
  co_return co_await kelvo_base::sleep_or_cancelled(std::chrono::hours(24 * 365));
}

// Sleeps until a UTC instant; never completes without one.
kelvo_base::Task<bool> sleep_until_utc(std::optional<std::chrono::system_clock::time_point> when) {
  if (!when) co_return co_await kelvo_base::sleep_or_cancelled(std::chrono::hours(24 * 365));
  const auto left = *when - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) co_return true;
  co_return co_await kelvo_base::sleep_or_cancelled(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

// A finished early call; never while none runs.
kelvo_base::Task<bool> eager_finished(EagerTools& eager) {
  if (!eager.running()) co_return co_await kelvo_base::sleep_or_cancelled(std::chrono::hours(24 * 365));
  co_return co_await eager.wait_one_or_cancelled();
}

// One read of the stream. It owns the stream while it runs, so a read left
// running when the round unwinds (an aborted turn) never outlives it.
kelvo_base::Task<std::optional<ie::InferenceEvent>> read_event(std::shared_ptr<InferenceEventStream> stream) {
  co_return co_await stream->next();
}

// No retry waits longer than this, nor past the turn's deadline: a retry time
// beyond either fails the round with its error at once.
constexpr std::chrono::seconds kMaxRetryWait{60};
constexpr std::size_t kEventsPerYield = 256;

std::chrono::steady_clock::time_point latest_retry_time(const TurnState& turn,
                                                        std::chrono::steady_clock::time_point now) {
  auto latest = now + kMaxRetryWait;
  if (turn.deadline) {
    const auto left = turn.deadline->to_time_point<std::chrono::system_clock::time_point>() -
                      std::chrono::system_clock::now();
    latest = std::min(latest, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  return latest;
}

// Causes of stream failures that are not typed provider failures.
std::optional<std::string> provider_stream_retry_cause(std::string_view text) {
  const std::string lower = kelvo_base::to_ascii_lower(text);
  if (lower.find("error decoding response body") != std::string::npos) return "stream_decode_error";
  if (lower.find("stream closed before response.completed") != std::string::npos) {
    return "stream_closed_before_completed";
  }
  if (lower.find("stream closed before message_stop") != std::string::npos) return "stream_closed_before_message_stop";
  return std::nullopt;
}

// `task`'s value, or SamplingPreempted when a steer comes first.
template <typename T>
kelvo_base::Task<T> preemptible(kelvo_base::WatchReceiver<std::uint64_t>& signal, kelvo_base::Task<T> task) {
  if (signal.has_changed()) {
    (void)signal.borrow_and_update();
    throw SamplingPreempted();
  }
  // A cancelled steer wait comes first only when the whole race was
  // cancelled (the turn is being stopped, which is no steer): select then
  // throws the cancellation.
  auto winner = co_await kelvo_base::select(kelvo_base::QuietWait(steer_queued(signal)), std::move(task));
  if (winner.index() == 0) throw SamplingPreempted();
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(winner));
}

// The short name of a retryable failure; none for failures a retry cannot
// fix.
std::optional<std::string> retry_cause(const std::exception& error) {
  if (const ProviderFailure* failure = kelvo_api::provider_error::find_provider_failure(error)) {
    if (failure->retry_budget_exhausted) return std::nullopt;
    switch (failure->kind) {
      case ProviderFailureKind::Transport:
      case ProviderFailureKind::StreamInterrupted:
      case ProviderFailureKind::RateLimited:
      case ProviderFailureKind::ServerOverloaded:
        return std::string(kelvo_api::provider_error::cause_text(failure->kind));
      default:
        return std::nullopt;
    }
  }
  return provider_stream_retry_cause(error.what());
}

// Adds `cause` below `text`, unless `text` already ends with it (a context
// built from its cause's message, as some dialects build theirs).
void append_cause(std::string& text, std::string_view cause) {
  if (cause.empty() || std::string_view(text).ends_with(cause)) return;
  if (!text.empty()) text += ": ";
  text += cause;
}

// The whole account of a failure: each context over its cause, through
// Error chains and nested exceptions, joined by ": ".
std::string failure_account(const std::exception& error) {
  std::string text;
  if (const auto* chained = dynamic_cast<const kelvo_base::Error*>(&error)) {
    for (const std::string& message : chained->chain()) append_cause(text, message);
  } else {
    text = error.what();
  }
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested == nullptr || !nested->nested_ptr()) return text;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& cause) {
    append_cause(text, failure_account(cause));
  } catch (...) {
    // A cause that is no exception has no text to add.
  }
  return text;
}

// Ends the round with `error` as the turn's failure, whose message (the one
// a user reads) names the provider over every cause of the failure; the
// failure itself stays nested inside, so its kind is still found.
[[noreturn]] void rethrow_naming_provider(const std::exception_ptr& error, const std::string& provider) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    // A stopped turn is no provider's failure.
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    if (provider.empty() || (system != nullptr && system->code() == boost::asio::error::operation_aborted)) throw;
    const std::string named = "provider \"" + provider + "\"";
    std::string account = failure_account(failure);
    if (account.starts_with(named)) throw;
    std::throw_with_nested(kelvo_base::Error(named + ": " + account));
  }
}

// Turns a failed round into a resample (preemption, a retry after its
// back-off) or rethrows it as the round's error.
kelvo_base::Task<SamplingOutcome> handle_sampling_error(SamplingHost& host, TurnState& turn, std::exception_ptr error,
                                                        kelvo_base::WatchReceiver<std::uint64_t>& steer_signal,
                                                        std::uint32_t round_index) {
  std::optional<std::string> cause;
  std::string message;
  bool context_overflow = false;
  std::optional<kelvo_base::Json> failure_metadata;
  std::optional<std::chrono::steady_clock::time_point> not_before;
  try {
    std::rethrow_exception(error);
  } catch (const SamplingPreempted&) {
    turn.retry_attempts = 0;
    co_return sampling::Resample{};
  } catch (const std::exception& failure) {
    message = failure.what();
    context_overflow = compaction::is_context_overflow_failure(failure);
    if (!turn.finalization_started) {
      if (const ProviderFailure* provider = kelvo_api::provider_error::find_provider_failure(failure)) {
        failure_metadata = provider->metadata();
        not_before = provider->retry_not_before;
      }
      cause = retry_cause(failure);
    }
  }
  if (failure_metadata) {
    // Kept in the thread's history only, so a later reader can tell why the
    // round was retried or failed.
    kelvo_api::transcript::TranscriptItem item = kelvo_api::transcript::ProviderMetadata{std::move(*failure_metadata)};
    co_await host.persist_turn_item(turn.thread_id(), turn.turn_id, std::move(item));
  }
  const auto& reliability = turn.config.reliability;
  const std::uint32_t attempt =
      turn.retry_attempts == std::numeric_limits<std::uint32_t>::max() ? turn.retry_attempts : turn.retry_attempts + 1;
  // The transport's retries read the same limit, but the two budgets do not
  // multiply: a failure the transport gave up on comes marked
  // retry_budget_exhausted and has no cause here; the round retries what the
  // transport cannot, a stream broken after its answer began.
  bool retrying = cause && attempt < reliability.provider_retry_max_attempts;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point retry_at = now;
  if (retrying) {
    kelvo_api::reliability::ReliabilityRequestPolicy policy;
    policy.provider_retry_max_attempts = reliability.provider_retry_max_attempts;
    policy.provider_retry_initial_backoff_ms = reliability.provider_retry_initial_backoff_ms;
    policy.provider_retry_backoff_factor = reliability.provider_retry_backoff_factor;
    retry_at = now + std::chrono::milliseconds(std::min<std::uint64_t>(
                         kelvo_api::reliability::provider_retry_delay_ms(policy, attempt), std::uint64_t{1} << 40));
    if (not_before && *not_before > retry_at) retry_at = *not_before;
    // A server asking for a day's pause is not waited for.
    if (retry_at > latest_retry_time(turn, now)) retrying = false;
  }
  if (!retrying) {
    // A full context window is cured by compacting, not by another model.
    if (co_await host.try_recover_from_context_limit(turn, message, context_overflow)) {
      co_return sampling::Resample{};
    }
    // Another model may not fail the same way.
    if (turn.fallback_enabled()) {
      auto classification = model_fallback::classify_provider_error_for_fallback(message);
      if (co_await host.activate_model_fallback(turn, std::move(classification.reason), classification.policy_block,
                                                classification.auth_failure, round_index, false)) {
        co_return sampling::Resample{};
      }
    }
    rethrow_naming_provider(error, turn.provider);
  }
  turn.retry_attempts = attempt;

  kelvo_api::reliability::ReliabilityRetryRecorded retry;
  retry.context.thread_id = turn.thread_id();
  retry.context.turn_id = turn.turn_id;
  retry.context.provider = turn.provider;
  retry.context.model = turn.model;
  retry.error_class = kelvo_api::reliability::ReliabilityErrorClass::ProviderError;
  retry.decision = kelvo_api::reliability::ReliabilityRetryDecision::Retry;
  retry.attempt = attempt;
  retry.max_attempts = reliability.provider_retry_max_attempts;
  retry.delay_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - now).count());
  retry.details.message = kelvo_api::reliability::redact_secret_like_text(*cause + ": " + message);
  retry.details.redacted = true;
  retry.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::ReliabilityRetryRecorded>(std::move(retry)));

  // A steer cuts the back-off short; either way the round is sampled again.
  try {
    co_await preemptible(steer_signal, kelvo_base::sleep_until(retry_at));
  } catch (const SamplingPreempted&) {
    // The steer ended the wait early, as it should.
  }
  co_return sampling::Resample{};
}

// A provider that owns cleanup of the turn must confirm it before the round
// may be retried.
kelvo_base::Task<void> finish_sampling_cleanup(SamplingHost& host, std::string turn_id) {
  using kelvo_api::lifecycle::TurnCleanupOwnership;
  using kelvo_api::lifecycle::TurnCleanupState;
  auto [state, ownership] = co_await host.await_provider_turn_cleanup(std::move(turn_id));
  if (ownership == TurnCleanupOwnership::RuntimeTaskOnly || state == TurnCleanupState::Completed) co_return;
  throw kelvo_base::Error(std::string("provider sampling cleanup was not confirmed: ") +
                          (state == TurnCleanupState::TimedOut ? "TimedOut" : "Unknown"));
}

std::uint32_t context_tokens_of(const ie::TokenUsage& usage) {
  if (usage.context_tokens) return *usage.context_tokens;
  const std::uint64_t sum = std::uint64_t{usage.prompt_tokens} + usage.completion_tokens;
  const std::uint64_t larger = std::max<std::uint64_t>(usage.total_tokens, sum);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(larger, std::numeric_limits<std::uint32_t>::max()));
}

// The opened stream of a round, or why there is none.
struct OpenedStream {
  InferenceEventStreamPtr stream;
  std::exception_ptr failure;
  bool timed_out = false;
  bool timeout_finalization = true;
};

kelvo_base::Task<OpenedStream> open_round_stream(SamplingHost& host, TurnState& turn,
                                                 kelvo_api::inference_engine::InferenceEngine& engine,
                                                 kelvo_base::WatchReceiver<std::uint64_t>& steer_signal,
                                                 kelvo_api::inference_request::AgentInferenceRequest request) {
  const std::string thread_id = turn.thread_id();
  const std::string turn_id = turn.turn_id;
  // Engines that run their own tool loop run the system's tools through it,
  // in the turn's workspace and under its deadline.
  kelvo_api::inference_engine::InferenceTurnContext context{thread_id, turn_id, host.turn_tool_executor(turn)};
  OpenedStream opened;
  try {
    auto opening = preemptible(steer_signal, engine.stream_turn(std::move(context), std::move(request)));
    if (auto limit = inference_timeout(turn)) {
      opened.timeout_finalization = limit->finalization;
      auto raced = co_await kelvo_base::select(std::move(opening), kelvo_base::QuietWait(sleep_until_utc(limit->at)));
      if (raced.index() == 1) {
        opened.timed_out = true;
      } else {
        opened.stream = std::move(std::get<0>(raced));
      }
    } else {
      opened.stream = co_await std::move(opening);
    }
  } catch (const std::exception&) {
    opened.failure = std::current_exception();
  }
  co_return opened;
}

// What one round folds its stream's events into, and what folding needs.
struct RoundFold {
  RoundFold(SamplingHost& host, TurnState& turn, std::shared_ptr<EagerTools> eager, std::uint32_t round_index)
      : host(host),
        turn(turn),
        thread_id(turn.thread_id()),
        turn_id(turn.turn_id),
        eager(std::move(eager)),
        round_index(round_index),
        compaction_observer(turn.transcript.size()),
        persist_context{thread_id, turn_id, turn.provider, turn.model, turn.harness_profile} {}

  SamplingHost& host;
  TurnState& turn;
  const std::string thread_id;
  const std::string turn_id;
  std::shared_ptr<EagerTools> eager;
  const std::uint32_t round_index;
  std::shared_ptr<goals::RuntimeGoalController> goals;
  // A member's streamed text is relayed to its team as it comes.
  std::optional<teams::TeamMemberRef> membership;
  SamplingOutput committed;
  TurnCompaction compaction_observer;
  SamplingTurnContext persist_context;
  StreamRoundOutput out;
  PatchProgressTracker patches;
  bool commands_prepared = false;
};

// The check around a command compares version control's answers before and
// after it, which a large work tree's watch keeps cheap: that watch is set
// up once the model starts a call that runs commands, while its arguments
// still stream, rather than as every turn starts (a turn answered in text
// never uses it, and setting it up costs as much as a tree walk).
void prepare_for_commands(RoundFold& fold, std::string_view tool_name) {
  if (fold.commands_prepared) return;
  const tool_calls::RoutingHost* routing = fold.host.tool_routing().host.get();
  if (routing == nullptr || !tool_calls::runs_unnamed_changes(tool_name, routing->find_tool(tool_name).get())) return;
  fold.commands_prepared = true;
  tool_calls::prepare_change_baselines(fold.host.extension_registry().services().version_control_providers,
                                       fold.turn.request.workspace);
}

// The stream of a round being read: at most one read at a time, kept across
// the waits it loses (a read cancelled after it took an event would lose
// that event).
struct RoundReader {
  // Shared with the read in flight, which may outlive a wait it lost.
  std::shared_ptr<InferenceEventStream> events;
  kelvo_base::Pending<std::optional<ie::InferenceEvent>> reading;
  kelvo_base::Executor strand;
  bool timed_out = false;
  bool timeout_finalization = true;
};

// The stream's next event; none with `timed_out` set when the turn's limit
// came first. Throws SamplingPreempted for a steer and the stream's failure.
kelvo_base::Task<std::optional<ie::InferenceEvent>> next_round_event(RoundReader& reader, const TurnState& turn,
                                                                     kelvo_base::WatchReceiver<std::uint64_t>& steer_signal,
                                                                     EagerTools& eager) {
  auto& events = reader.events;
  auto& reading = reader.reading;
  const kelvo_base::Executor& strand = reader.strand;
  bool& timed_out = reader.timed_out;
  for (;;) {
    std::optional<ie::InferenceEvent> next;
    const auto timeout = inference_timeout(turn);
    std::optional<std::chrono::system_clock::time_point> limit;
    if (timeout) {
      limit = timeout->at;
      reader.timeout_finalization = timeout->finalization;
    }
    if (limit && std::chrono::system_clock::now() >= *limit) {
      timed_out = true;
    } else {
      // Preference: a steer, then a finished early call, then the stream.
      if (steer_signal.has_changed()) {
        (void)steer_signal.borrow_and_update();
        throw SamplingPreempted();
      }
      if (eager.running() || limit) {
        if (!reading.active()) reading.start(strand, read_event(events));
        // The timer is rebuilt for every event: the limit is the deadline,
        // not an idle time.
        auto winner = co_await kelvo_base::select(kelvo_base::QuietWait(steer_queued(steer_signal)),
                                                  kelvo_base::QuietWait(eager_finished(eager)), reading.ready(),
                                                  kelvo_base::QuietWait(sleep_until_utc(limit)));
        if (winner.index() == 0) throw SamplingPreempted();
        if (winner.index() == 1) continue;
        if (winner.index() == 3) {
          timed_out = true;
        } else {
          next = reading.take();
        }
      } else if (reading.active()) {
        auto read = reading.ready();
        co_await preemptible(steer_signal, std::move(read));
        next = reading.take();
      } else if (auto ready = events->take_ready()) {
        // Decoded already: a race with a steer checked just now could
        // only be won by the event.
        next = std::move(ready);
      } else {
        // Only a steer can cut this read short, and it drops the stream.
        next = co_await preemptible(steer_signal, events->next());
      }
    }
    if (!timed_out && !next) {
      throw ProviderFailureError(
          ProviderFailure::make(ProviderFailureKind::StreamInterrupted, "provider stream ended before terminal completion"));
    }
    co_return next;
  }
}

// The round ends at the turn's time limit: early calls finish first.
kelvo_base::Task<SamplingOutcome> end_round_timed_out(RoundFold& fold, RoundReader& reader) {
  TurnState& turn = fold.turn;
  auto& eager = fold.eager;
  auto& out = fold.out;
  co_await reader.reading.stop();
  reader.events.reset();
  co_await eager->drain();
  for (auto& result : eager->take_results(out.tool_calls)) turn.transcript.emplace_back(std::move(result));
  if (co_await fold.host.handle_inference_timeout(turn, reader.timeout_finalization)) co_return sampling::TurnEnded{};
  co_return sampling::Resample{};
}

kelvo_base::Task<SamplingOutcome> end_round_failed(RoundFold& fold, RoundReader& reader, std::exception_ptr failure,
                                                   kelvo_base::WatchReceiver<std::uint64_t>& steer_signal) {
  TurnState& turn = fold.turn;
  auto& eager = fold.eager;
  auto& out = fold.out;
  co_await reader.reading.stop();
  reader.events.reset();
  // Early calls already ran: their results stay in this turn's
  // transcript (the router stored them) whatever happens to the round.
  co_await eager->drain();
  for (auto& result : eager->take_results(out.tool_calls)) {
    if (turn.verification) turn.verification->record_tool_result(result);
    turn.transcript.emplace_back(std::move(result));
  }
  co_await finish_sampling_cleanup(fold.host, fold.turn_id);
  co_return co_await handle_sampling_error(fold.host, turn, failure, steer_signal, fold.round_index);
}

// Publishes the event as the compaction observer lets it through: true when
// the observer consumed it.
kelvo_base::Task<bool> publish_round_event(RoundFold& fold, ie::InferenceEvent& event,
                                           std::size_t& events_since_yield) {
  SamplingHost& host = fold.host;
  auto& compaction_observer = fold.compaction_observer;
  const std::string& thread_id = fold.thread_id;
  const std::string& turn_id = fold.turn_id;
  if (auto* reported = std::get_if<ie::InferenceFailure>(&event)) {
    // Provider text may quote credentials back; it is published and stored.
    reported->message = kelvo_api::reliability::redact_secret_like_text(reported->message);
  }

  // The compaction observer sees every event first; a Completed event is
  // held back while a streamed compaction waits for its commit.
  const bool consumed = compaction_observer.observe(event);
  if (!std::holds_alternative<ie::CompletionMetadata>(event) || !compaction_observer.has_staged()) {
    kelvo_api::events::core_events::InferenceEventReceived received{thread_id, turn_id, event,
                                                                    kelvo_base::DateTime::now_utc()};
    co_await host.emit(kelvo_api::events::make_event<EventKind::InferenceEventReceived>(std::move(received)));
  }
  // A long burst gives way now and then, so that the bus's subscribers
  // are not left behind its capacity: an event decoded ahead is taken
  // without suspending.
  if (++events_since_yield == kEventsPerYield) {
    events_since_yield = 0;
    co_await kelvo_base::yield_now();
  }
  co_return consumed;
}

// The round's completion: its output is committed and handed to the driver.
kelvo_base::Task<SamplingOutcome> complete_round(RoundFold& fold, ie::InferenceEvent& event,
                                                 const ie::CompletionMetadata* done) {
  SamplingHost& host = fold.host;
  TurnState& turn = fold.turn;
  auto& out = fold.out;
  auto& eager = fold.eager;
  auto& compaction_observer = fold.compaction_observer;
  const std::string& thread_id = fold.thread_id;
  const std::string& turn_id = fold.turn_id;
  co_await fold.committed.finish(out.text, out.reasoning, out.message_segments, host, fold.persist_context,
                                 turn.transcript);
  if (compaction_observer.has_staged()) {
    co_await eager->drain();
    if (co_await host.commit_compaction(compaction_observer, turn, out.pending_compaction_metadata,
                                        eager->results_snapshot(out.tool_calls))) {
      turn.compaction_changed = true;
      out.compaction_committed = true;
      kelvo_api::events::core_events::InferenceEventReceived received{thread_id, turn_id, event,
                                                                      kelvo_base::DateTime::now_utc()};
      co_await host.emit(kelvo_api::events::make_event<EventKind::InferenceEventReceived>(std::move(received)));
    }
  }
  turn.retry_attempts = 0;
  turn.last_finish_reason.reset();
  if (done->stop_reason) turn.last_finish_reason = ie::finish_reason_from_stop_reason(*done->stop_reason);
  out.eager_tools = std::move(eager);
  co_return sampling::Output{std::move(out)};
}

// A failure the provider reported in the stream: recovered from by
// compaction or another model, or the turn's end.
kelvo_base::Task<SamplingOutcome> fail_round(RoundFold& fold, const ie::InferenceFailure* failed) {
  SamplingHost& host = fold.host;
  TurnState& turn = fold.turn;
  auto& out = fold.out;
  const std::string& thread_id = fold.thread_id;
  const std::string& turn_id = fold.turn_id;
  const std::uint32_t round_index = fold.round_index;
  turn.speed.recovering = true;
  if (co_await host.try_recover_from_context_limit(turn, failed->message, false)) {
    co_return sampling::Resample{};
  }
  if (turn.fallback_enabled()) {
    auto classification = model_fallback::classify_provider_error_for_fallback(failed->message);
    if (co_await host.activate_model_fallback(turn, std::move(classification.reason), classification.policy_block,
                                              classification.auth_failure, round_index, false)) {
      co_return sampling::Resample{};
    }
  }
  // An interruption that took the turn first ends it instead.
  if (!host.claim_turn_end(turn_id)) co_return sampling::TurnEnded{};
  kelvo_api::transcript::TranscriptItem error_item = kelvo_api::transcript::ErrorRecord{failed->message};
  co_await persist_and_append(host, turn, std::move(error_item));
  kelvo_api::events::workspace_events::TurnFailed turn_failed;
  turn_failed.thread_id = thread_id;
  turn_failed.turn_id = turn_id;
  turn_failed.error = failed->message;
  turn_failed.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::TurnFailed>(std::move(turn_failed)));
  std::optional<std::string> partial;
  if (!kelvo_base::trim(out.text).empty()) partial = out.text;
  std::optional<std::string> failure_text(failed->message);
  co_await host.close_team_member_turn(thread_id, turn_id, kelvo_api::teams::TeamMemberStatus::Failed,
                                       std::move(partial), std::move(failure_text));
  co_return sampling::TurnEnded{};
}

// Provider metadata: retry counts and continuation asks; a compaction's
// output is held for the driver, the rest goes to the history.
kelvo_base::Task<void> fold_provider_metadata(RoundFold& fold, ie::ProviderMetadata* metadata) {
  TurnState& turn = fold.turn;
  auto& out = fold.out;
  const kelvo_base::SharedJson& value = metadata->value;
  if (value.is_object()) {
    if (const auto* kind = value.find("kind"); kind && kind->as_str() == "reliability_retry_attempt") {
      if (turn.retry_attempts < std::numeric_limits<std::uint32_t>::max()) turn.retry_attempts++;
    }
    if (const auto* end_turn = value.find("end_turn"); end_turn && end_turn->as_bool() == false) {
      out.continuation_requested = true;
    }
    if (value.contains("output") || value.contains("compacted_input")) {
      out.pending_compaction_metadata = value;
      co_return;
    }
  }
  // The event was published already: the history shares its tree.
  kelvo_api::transcript::TranscriptItem metadata_item =
      kelvo_api::transcript::ProviderMetadata{std::move(metadata->value)};
  co_await persist_and_append(fold.host, turn, std::move(metadata_item));
}

// Folds one published event into the round: the round's outcome once it
// ends, none while it goes on.
kelvo_base::Task<std::optional<SamplingOutcome>> fold_round_event(RoundFold& fold, ie::InferenceEvent& event) {
  SamplingHost& host = fold.host;
  TurnState& turn = fold.turn;
  auto& out = fold.out;
  auto& eager = fold.eager;
  auto& patches = fold.patches;
  const auto& goals = fold.goals;
  const auto& membership = fold.membership;
  const std::string& thread_id = fold.thread_id;
  const std::string& turn_id = fold.turn_id;
  if (auto* delta = std::get_if<ie::MessageDelta>(&event)) {
    if (goals && !kelvo_base::trim(delta->text).empty()) co_await goals->record_activity(turn_id);
    if (membership) {
      kelvo_api::events::domain_events::TeamMemberMessageDelta relayed{
          membership->team_id, membership->member.id, thread_id, turn_id, delta->text,
          kelvo_base::DateTime::now_utc()};
      co_await host.emit(kelvo_api::events::make_event<EventKind::TeamMemberMessageDelta>(std::move(relayed)));
    }
    add_message_delta(out, std::move(delta->text), std::move(delta->phase));
  } else if (auto* reasoning = std::get_if<ie::ReasoningDelta>(&event)) {
    out.reasoning += reasoning->text;
  } else if (auto* started_call = std::get_if<ie::ToolCallStarted>(&event)) {
    prepare_for_commands(fold, started_call->name);
    patches.start(started_call->id, started_call->name);
  } else if (auto* call_delta = std::get_if<ie::ToolCallDelta>(&event)) {
    if (auto progress = patches.delta(thread_id, turn_id, call_delta->id, call_delta->arguments_delta)) {
      co_await host.emit(kelvo_api::events::make_event<EventKind::PatchProgress>(std::move(*progress)));
    }
  } else if (auto* call = std::get_if<ie::ToolCallCompleted>(&event)) {
    prepare_for_commands(fold, call->name);  // a stream that never said the call started
    if (goals) co_await goals->record_activity(turn_id);
    if (completed_call_replayed(turn.transcript, *call)) {
      out.replayed_call_seen = true;
      out.replayed_call_id = call->id;
      co_return std::nullopt;
    }
    if (auto progress = patches.complete(thread_id, turn_id, call->id, call->name, call->arguments)) {
      co_await host.emit(kelvo_api::events::make_event<EventKind::PatchProgress>(std::move(*progress)));
    }
    const bool seen = std::any_of(out.tool_calls.begin(), out.tool_calls.end(),
                                  [&](const ie::ToolCallCompleted& earlier) { return earlier.id == call->id; });
    if (!seen) {
      co_await eager->schedule(host.tool_routing(), turn, *call);
      out.tool_calls.push_back(std::move(*call));
    }
  } else if (auto* item = std::get_if<ie::OutputItemCompleted>(&event)) {
    co_await fold.committed.complete_item(item->item, host, fold.persist_context, turn.transcript, &out.text);
  } else if (auto* usage = std::get_if<ie::TokenUsage>(&event)) {
    out.context_tokens = context_tokens_of(*usage);
    co_await host.sync_turn_goal_usage(thread_id, turn_id);
  } else if (auto* done = std::get_if<ie::CompletionMetadata>(&event)) {
    co_return co_await complete_round(fold, event, done);
  } else if (auto* failed = std::get_if<ie::InferenceFailure>(&event)) {
    co_return co_await fail_round(fold, failed);
  } else if (auto* metadata = std::get_if<ie::ProviderMetadata>(&event)) {
    co_await fold_provider_metadata(fold, metadata);
  }
  co_return std::nullopt;
}

}  // namespace

kelvo_base::Task<SamplingOutcome> sample_inference_round(
    SamplingHost& host, TurnState& turn, std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine,
    kelvo_base::WatchReceiver<std::uint64_t>& steer_signal, kelvo_api::inference_request::AgentInferenceRequest request,
    std::shared_ptr<EagerTools> eager, std::uint32_t round_index) {
  const std::string turn_id = turn.turn_id;

  OpenedStream opened = co_await open_round_stream(host, turn, *engine, steer_signal, std::move(request));
  if (opened.timed_out) {
    if (co_await host.handle_inference_timeout(turn, opened.timeout_finalization)) co_return sampling::TurnEnded{};
    co_return sampling::Resample{};
  }
  if (opened.failure) {
    co_await finish_sampling_cleanup(host, turn_id);
    co_return co_await handle_sampling_error(host, turn, opened.failure, steer_signal, round_index);
  }

  RoundFold fold(host, turn, std::move(eager), round_index);
  fold.goals = host.goal_controller();
  auto membership_lookup = host.team_membership(fold.thread_id);
  fold.membership = co_await std::move(membership_lookup);
  fold.out.text.reserve(256);
  fold.out.reasoning.reserve(256);
  fold.out.tool_calls.reserve(4);
  RoundReader reader;
  reader.events = std::move(opened.stream);
  // An event that repeats the streamed answer may share the round's text
  // rather than hold it again. The stream can outlive the round (a read in
  // flight keeps it), so it reaches the text only while the round lives.
  auto round_text = std::make_shared<RoundText*>(&fold.out.text);
  reader.events->share_streamed_text(
      [text = std::weak_ptr<RoundText*>(round_text)]() -> std::shared_ptr<const std::string> {
        auto alive = text.lock();
        if (!alive) return nullptr;
        return (*alive)->share().shared();
      });
  reader.strand = co_await boost::asio::this_coro::executor;
  reader.timeout_finalization = opened.timeout_finalization;
  std::size_t events_since_yield = 0;

  for (;;) {
    std::optional<ie::InferenceEvent> next;
    std::exception_ptr failure;
    try {
      next = co_await next_round_event(reader, turn, steer_signal, *fold.eager);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (reader.timed_out) co_return co_await end_round_timed_out(fold, reader);
    if (failure) co_return co_await end_round_failed(fold, reader, failure, steer_signal);
    ie::InferenceEvent& event = *next;
    if (co_await publish_round_event(fold, event, events_since_yield)) continue;
    if (auto ended = co_await fold_round_event(fold, event)) co_return std::move(*ended);
  }
}

}  // namespace kelvo_core::runtime::turn_engine
