#include "kelvo_core/runtime/compaction_flow.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/compaction/prune_summary.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

namespace tr = kelvo_api::transcript;
using kelvo_api::events::EventKind;

constexpr std::uint32_t kMaxContextLimitRecoveries = 2;
constexpr std::string_view kRecoveryHint =
    "Recover from a provider context/prompt-length limit; preserve the active user goal and recent tool outcomes.";

}  // namespace

kelvo_base::Task<void> compact_turn_if_needed(TurnHost& host, TurnState& turn) {
  const std::uint64_t before = host.compaction_generation(turn.thread_id());
  TurnTranscript::Taken taken = turn.transcript.take_all();
  std::optional<TranscriptTally> tally = std::move(taken.tally);
  // Before the turn's own first compaction an older boundary does not stop
  // a compaction by size; after it, a boundary does.
  auto options = host.compaction_options_for_turn(turn.thread_id(), !turn.compaction_changed);
  TranscriptItems checked = co_await transcript_compaction::compact_transcript_with_threshold(
      host.compaction_host(), turn.thread_id(), turn.turn_id, std::move(taken.items), std::move(options),
      std::nullopt, turn.provider, turn.model, &tally);
  // The price comes back only with the items as they went, and so does
  // what they hold of the kept history.
  if (!tally) taken.history.reset();
  turn.transcript.give_back(std::move(checked), std::move(tally), std::move(taken.history));
  if (host.compaction_generation(turn.thread_id()) != before) turn.compaction_changed = true;
}

kelvo_base::Task<bool> try_recover_from_context_limit(TurnHost& host, TurnState& turn, std::string message,
                                                      bool known_overflow) {
  if (!known_overflow && !compaction::is_context_limit_failure_message(message)) co_return false;
  if (turn.context_limit_recoveries >= kMaxContextLimitRecoveries) co_return false;
  const std::uint32_t attempt = ++turn.context_limit_recoveries;
  // Provider text may quote credentials back. The error item is stored, and
  // so is every pre-compaction transcript that holds it.
  message = kelvo_api::reliability::redact_secret_like_text(message);

  tr::TranscriptItem error = tr::ErrorRecord{message};
  co_await host.persist_turn_item(turn.thread_id(), turn.turn_id, error);
  turn.transcript.push_back(std::move(error));
  if (attempt == 2) turn.transcript = compaction::strip_last_message_before_error(turn.transcript.take());

  bool images_as_text = false;
  try {
    images_as_text = !host.engine_for(turn.provider)->tool_result_image_input(turn.model);
  } catch (const std::exception&) {
    // An engine that cannot say counts images as images: only the estimate
    // moves.
  }
  auto estimate = [&](const TranscriptItems& items) {
    return compaction::estimate_prompt_tokens(items, compaction::extra_prompt_tokens(items, images_as_text));
  };
  const std::uint32_t tokens_before = estimate(turn.transcript);
  const std::size_t items_before = turn.transcript.size();

  compaction::CompactionOptions options;
  options.preserve_hint = std::string(kRecoveryHint);
  options.ignore_boundaries = true;
  options.force = true;
  TranscriptItems transcript = turn.transcript.take();
  turn.transcript = co_await transcript_compaction::compact_transcript_with_threshold(
      host.compaction_host(), turn.thread_id(), turn.turn_id, std::move(transcript), std::move(options), std::nullopt,
      turn.provider, turn.model);
  const std::uint32_t tokens_after = estimate(turn.transcript);
  const std::size_t items_after = turn.transcript.size();
  if (std::any_of(turn.transcript.begin(), turn.transcript.end(), compaction::is_compaction_boundary)) {
    turn.compaction_changed = true;
  }

  kelvo_api::reliability::ReliabilityRetryRecorded retry;
  retry.context.thread_id = turn.thread_id();
  retry.context.turn_id = turn.turn_id;
  retry.context.provider = turn.provider;
  retry.context.model = turn.model;
  retry.error_class = kelvo_api::reliability::ReliabilityErrorClass::ProviderError;
  retry.decision = kelvo_api::reliability::ReliabilityRetryDecision::Retry;
  retry.attempt = attempt;
  retry.max_attempts = kMaxContextLimitRecoveries;
  retry.delay_ms = 0;
  retry.details.message = kelvo_api::reliability::redact_secret_like_text(
      "context_limit_recovery: compact " + std::to_string(tokens_before) + "->" + std::to_string(tokens_after) +
      " tokens (items " + std::to_string(items_before) + "->" + std::to_string(items_after) + "); " + message);
  retry.details.redacted = true;
  retry.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::ReliabilityRetryRecorded>(std::move(retry)));

  if (attempt == 1 && tokens_after >= tokens_before) {
    turn.transcript = compaction::strip_last_message_before_error(turn.transcript.take());
  }
  co_return true;
}

kelvo_base::Task<void> persist_provider_metadata_and_trim(TurnItemStore& items, TurnState& turn,
                                                          kelvo_base::SharedJson metadata) {
  const bool has_compaction = compaction::provider_metadata_has_compaction(metadata);
  tr::TranscriptItem item = tr::ProviderMetadata{std::move(metadata)};
  co_await items.persist_turn_item(turn.thread_id(), turn.turn_id, item);
  turn.transcript.push_back(std::move(item));
  if (has_compaction) {
    turn.transcript = compaction::trim_to_last_compaction_boundary(turn.transcript.take());
    turn.compaction_changed = true;
  }
}

}  // namespace kelvo_core::runtime::turn_engine
