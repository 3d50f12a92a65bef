/*
 * Bounds a turn by counts and by the clock. The record functions only update counters in the
 * turn's reliability state and return a hit or a message; they emit nothing, so acting on the
 * result is left to the caller. For the clock, inference_timeout picks the moment a waiting round
 * gives up, and handle_inference_timeout acts on it, given the finalization flag that came with
 * that moment. The two steer each other through checkpoint_count and finalization_started: an eval
 * turn can get one checkpoint prompt, then a finalization prompt, and fails at the time-out after
 * that.
 */
#include "kelvo_core/runtime/reliability_guard.hpp"

#include <limits>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/turn_host.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::reliability::ReliabilityErrorClass;
using kelvo_api::reliability::ReliabilityLimitDecision;
using kelvo_api::reliability::ReliabilityLimitKind;

// Stops at the 32-bit maximum. A wrap to 0 would put a counter back below its limit and let the
// turn run on.
std::uint32_t plus_one(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

std::string count_message(const char* what, std::uint32_t current, std::uint32_t limit) {
  return std::string(what) + ": " + std::to_string(current) + "/" + std::to_string(limit);
}

// The ids are taken by reference into a coroutine, so they must outlive the task; the callers here
// await it in the same expression. The summary is taken by value because callers use theirs again
// afterwards.
kelvo_base::Task<void> emit_partial_result(TurnEvents& events, const std::string& thread_id, const std::string& turn_id,
                                           std::string summary) {
  kelvo_api::events::workspace_events::TurnPartialResult partial{thread_id, turn_id, std::move(summary),
                                                                 kelvo_base::DateTime::now_utc()};
  co_await events.emit(kelvo_api::events::make_event<EventKind::TurnPartialResult>(std::move(partial)));
}

}  // namespace

// Counts the call about to be judged and reports a hit once the turn has used up its allowance.
// Only the decision depends on `interactive`: the user can be asked to continue, an unattended
// turn stops.
std::optional<ReliabilityLimitHit> record_model_call(TurnReliabilityState& state, const RuntimeReliabilityConfig& config,
                                                     bool interactive) {
  // Without a configured limit the counter is not advanced either, so model_calls stays as it was.
  if (!config.max_model_calls_per_turn) return std::nullopt;
  const std::uint32_t previous = state.model_calls;
  state.model_calls = plus_one(previous);
  const std::uint32_t limit = *config.max_model_calls_per_turn;
  // Tests the count before this call, so exactly `limit` calls pass. With a limit of 3, the calls
  // that find 0, 1 and 2 go through; the fourth finds 3 and is reported as "4/3".
  if (previous < limit) return std::nullopt;
  // Says how to go further: the limit is a default the user may not know of.
  return ReliabilityLimitHit{count_message("model call limit reached", state.model_calls, limit) +
                                 " (raise it, or set 0 for no limit, with max_model_calls_per_turn in [reliability] "
                                 "of config.toml)",
                             state.model_calls,
                             limit,
                             ReliabilityLimitKind::ModelCallsPerTurn,
                             ReliabilityErrorClass::ProviderError,
                             interactive ? ReliabilityLimitDecision::RequestContinuation
                                         : ReliabilityLimitDecision::StopTurn};
}

// Adds a whole batch to both failure counters first, then checks the limits once. The counters are
// not cleared on a hit, so after a continuation another failure hits again, while a success at the
// end of a batch restarts the streak.
std::optional<ReliabilityLimitHit> record_tool_results(TurnReliabilityState& state,
                                                       const RuntimeReliabilityConfig& config,
                                                       const std::vector<kelvo_api::transcript::ToolResultRecord>& results,
                                                       bool interactive) {
  // An empty batch must not reach the checks below, or counters left at their limit by an earlier
  // batch would report the same hit again.
  if (results.empty()) return std::nullopt;
  for (const auto& result : results) {
    if (result.is_error) {
      state.tool_failures = plus_one(state.tool_failures);
      state.consecutive_tool_failures = plus_one(state.consecutive_tool_failures);
    } else {
      // Only the streak restarts; the turn's total keeps growing. A batch of fail, fail, success
      // adds 2 to tool_failures and leaves the streak at 0, so a streak that a later success in
      // the same batch ends is never reported.
      state.consecutive_tool_failures = 0;
    }
  }
  // Checked before the total: when both limits are reached at once this hit wins, and it may ask
  // for a continuation where the total would stop the turn.
  if (state.consecutive_tool_failures >= config.max_consecutive_tool_failures) {
    return ReliabilityLimitHit{
        count_message("consecutive tool failure limit reached", state.consecutive_tool_failures,
                      config.max_consecutive_tool_failures),
        state.consecutive_tool_failures,
        config.max_consecutive_tool_failures,
        ReliabilityLimitKind::ConsecutiveToolFailures,
        ReliabilityErrorClass::InvalidArguments,
        interactive || config.continue_on_failure_limit ? ReliabilityLimitDecision::RequestContinuation
                                                        : ReliabilityLimitDecision::StopTurn};
  }
  // The total has no way to continue: it stops the turn even when interactive or when
  // continue_on_failure_limit is set.
  if (state.tool_failures >= config.max_tool_failures_per_turn) {
    return ReliabilityLimitHit{
        count_message("tool failure limit reached", state.tool_failures, config.max_tool_failures_per_turn),
        state.tool_failures,
        config.max_tool_failures_per_turn,
        ReliabilityLimitKind::ToolFailuresPerTurn,
        ReliabilityErrorClass::InvalidArguments,
        ReliabilityLimitDecision::StopTurn};
  }
  return std::nullopt;
}

namespace {

// Chains strings into one digest by passing the hash so far as the seed, so order matters.
// Unsigned arithmetic wraps by definition, which the multiplications rely on.
std::uint64_t mix(std::uint64_t seed, std::string_view text) {
  // FNV-1a over the bytes, seeded with what came before.
  std::uint64_t hash = seed ^ 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Through unsigned char, since a plain char may be signed and a byte of 0x80 or more would
    // then flip the upper bits as well, giving other digests on other platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // The length too: "ab" + "c" differs from "a" + "bc".
  hash ^= text.size();
  hash *= 0x100000001b3ULL;
  return hash;
}

}  // namespace

// The arguments are compared as text, not as parsed JSON: the same values with other spacing or
// key order give another digest and so do not count as a repeat.
std::uint64_t tool_call_digest(std::string_view name, std::string_view arguments) {
  return mix(mix(0, name), arguments);
}

// Hashes the error flag and the result text separately, from different seeds, and joins them by
// xor. A failure and a success with the same text therefore get different digests.
std::uint64_t tool_result_digest(std::uint64_t call, const kelvo_api::transcript::ToolResultRecord& result) {
  return mix(call, result.is_error ? std::string_view("error:") : std::string_view("ok:")) ^
         mix(call + 1, result.result);
}

// The run lives in the state, so it carries on across batches: five equal calls in earlier rounds
// and a sixth now reach the limit. Calls that alternate, A B A B, never get past a count of 1.
// Returns at the first result that reaches the limit and leaves the rest of the batch uncounted.
std::optional<std::string> record_repeated_calls(TurnReliabilityState& state,
                                                 const std::vector<std::optional<std::uint64_t>>& calls,
                                                 const std::vector<kelvo_api::transcript::ToolResultRecord>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A `calls` list shorter than `results` is allowed; the results beyond its end are treated
    // like polling calls and break the run.
    const std::optional<std::uint64_t> call = i < calls.size() ? calls[i] : std::nullopt;
    if (!call) {
      state.repeated_call.reset();
      state.repeated_call_count = 0;
      continue;
    }
    const std::uint64_t digest = tool_result_digest(*call, results[i]);
    // An empty repeated_call equals no digest, so the first call after a reset takes the other
    // branch and starts at 1.
    if (state.repeated_call == digest) {
      state.repeated_call_count = plus_one(state.repeated_call_count);
    } else {
      state.repeated_call = digest;
      state.repeated_call_count = 1;
    }
    if (state.repeated_call_count >= kRepeatedCallLimit) {
      const std::string tool = results[i].name ? *results[i].name : std::string("a tool");
      return "the model called " + tool + " " + std::to_string(state.repeated_call_count) +
             " times in a row with the same arguments and got the same result each time; the turn was stopped "
             "so that it does not loop";
    }
  }
  return std::nullopt;
}

// Items of other kinds show up only in the total: a user message, an assistant message and two
// tool results give 4, 1 and 2.
std::string turn_partial_result(const TranscriptItems& transcript) {
  std::size_t assistant = 0;
  std::size_t results = 0;
  for (const auto& item : transcript) {
    assistant += std::holds_alternative<kelvo_api::transcript::AssistantMessage>(item) ? 1 : 0;
    results += kelvo_api::transcript::is_item<kelvo_api::transcript::ToolResultRecord>(item) ? 1 : 0;
  }
  return "partial turn state: " + std::to_string(transcript.size()) + " transcript items, " +
         std::to_string(assistant) + " assistant messages, " + std::to_string(results) + " tool results";
}

// Keeps 0 for a deadline that has passed, so a caller can tell "expired" from "almost".
std::optional<std::uint64_t> deadline_remaining_seconds(const std::optional<kelvo_base::DateTime>& deadline,
                                                        kelvo_base::DateTime now) {
  if (!deadline) return std::nullopt;
  const auto left = deadline->to_time_point<std::chrono::system_clock::time_point>() -
                    now.to_time_point<std::chrono::system_clock::time_point>();
  if (left <= std::chrono::system_clock::duration::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  // The cast above drops fractions: 2.9 seconds left gives 2, and 0.4 seconds would give 0 and
  // read as expired, hence the lower bound of 1.
  return seconds < 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

// Only records the hit as an event; it neither fails the turn nor touches its counters.
kelvo_base::Task<void> emit_reliability_limit(TurnEvents& events, const std::string& thread_id, const std::string& turn_id,
                                              const std::string& provider, const std::string& model,
                                              const ReliabilityLimitHit& hit) {
  kelvo_api::reliability::ReliabilityLimitRecorded limit;
  limit.context.thread_id = thread_id;
  limit.context.turn_id = turn_id;
  limit.context.provider = provider;
  limit.context.model = model;
  limit.error_class = hit.error_class;
  limit.limit_kind = hit.limit_kind;
  limit.decision = hit.decision;
  limit.current = hit.current;
  limit.limit = hit.limit;
  limit.details.message = kelvo_api::reliability::redact_secret_like_text(hit.message);
  // Set for each event, whether or not the call above changed the text.
  limit.details.redacted = true;
  limit.timestamp = kelvo_base::DateTime::now_utc();
  co_await events.emit(kelvo_api::events::make_event<EventKind::ReliabilityLimitRecorded>(std::move(limit)));
}

// Emits the partial result, then the deadline event, then fails the turn, all with the one summary
// taken at the start. The ids and transcript are taken by value, so they stay valid in the
// coroutine's frame while it is suspended, whatever happens to the turn they came from.
kelvo_base::Task<void> fail_turn_due_to_deadline(SamplingHost& host, std::string thread_id, std::string turn_id,
                                                 TranscriptItems transcript, kelvo_base::DateTime deadline) {
  std::string summary = turn_partial_result(transcript);
  co_await emit_partial_result(host, thread_id, turn_id, summary);
  kelvo_api::events::workspace_events::TurnDeadlineExceeded exceeded{thread_id, turn_id, deadline, summary,
                                                                     kelvo_base::DateTime::now_utc()};
  co_await host.emit(kelvo_api::events::make_event<EventKind::TurnDeadlineExceeded>(std::move(exceeded)));
  // The ids are moved only here, in the last call; the steps before still read them.
  co_await fail_turn_with_error(host, std::move(thread_id), std::move(turn_id), "turn deadline expired: " + summary,
                                "deadline_timeout");
}

// The limit event goes out first, so the recorded cause precedes the partial result and the
// failure.
kelvo_base::Task<void> fail_turn_due_to_reliability_limit(SamplingHost& host, std::string thread_id,
                                                          std::string turn_id, std::string provider, std::string model,
                                                          ReliabilityLimitHit hit, TranscriptItems transcript) {
  co_await emit_reliability_limit(host, thread_id, turn_id, provider, model, hit);
  std::string summary = turn_partial_result(transcript);
  co_await emit_partial_result(host, thread_id, turn_id, summary);
  co_await fail_turn_with_error(host, std::move(thread_id), std::move(turn_id),
                                "reliability limit reached: " + hit.message + ": " + summary, "reliability_limit");
}

kelvo_base::Task<void> start_deadline_finalization(SamplingHost& host, TurnState& turn, std::uint64_t remaining) {
  std::string text = "Eval deadline finalization: " + std::to_string(remaining) +
                     " seconds remain before the turn deadline. Stop using tools and provide the final answer now "
                     "from the current workspace state. If the task is incomplete, give the best final result "
                     "available and do not start more commands.";
  kelvo_api::transcript::TranscriptItem prompt = kelvo_api::transcript::UserMessage::from_text(std::move(text));
  co_await persist_and_append(host, turn, std::move(prompt));
  // Summarized after the prompt was appended, so the counts describe the transcript as it stands
  // then.
  co_await emit_partial_result(host, turn.thread_id(), turn.turn_id, turn_partial_result(turn.transcript));
}

// Only the newest successful update counts. If it has every task completed, the result is none
// even when older ledgers had open items.
std::optional<std::string> task_ledger_completion_prompt(const TranscriptItems& transcript) {
  static constexpr std::size_t kShownChars = 1500;
  const kelvo_api::transcript::ToolResultRecord* latest = nullptr;
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    const auto* result = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolResultRecord>(&*it);
    // A failed update is skipped rather than ending the search, so the last ledger that was
    // accepted still decides.
    if (result != nullptr && result->name && *result->name == "task_ledger.update" && !result->is_error) {
      latest = result;
      break;
    }
  }
  if (latest == nullptr) return std::nullopt;
  bool open = false;
  for (std::string_view line : kelvo_base::split_lines(latest->result)) {
    line = kelvo_base::trim_start(line);
    // Matches the exact start of a line after its indentation, so this must stay in step with the
    // text the ledger tool writes. A "- completed:" line, or the word "pending" inside a task's
    // text, does not count as open.
    if (line.starts_with("- pending:") || line.starts_with("- in_progress:")) {
      open = true;
      break;
    }
  }
  if (!open) return std::nullopt;
  std::string shown(kelvo_base::truncate_chars(latest->result, kShownChars));
  // Comparing sizes tells whether anything was cut; a ledger that fits is quoted without the dots.
  if (shown.size() < latest->result.size()) shown += "...";
  return "Task Ledger Completion Required: the latest task ledger still has pending or in-progress items. Do not "
         "provide a final answer yet. Use tools to complete the remaining scoreable work, create or update any "
         "required output files, then call `task_ledger.update` with every task completed and evidence before "
         "finalizing.\n\nLatest ledger:\n" +
         shown;
}

std::string task_ledger_deadline_completion_prompt(std::uint64_t remaining, std::uint64_t reserve,
                                                   std::string_view ledger_prompt) {
  return "Eval deadline scoreable completion: " + std::to_string(remaining) + " seconds remain in the " +
         std::to_string(reserve) +
         "-second finalization reserve. Do not browse, search, or start slow work. Use the available tools now to "
         "create or update the required scoreable output files, run only a quick local check if needed, then "
         "update the task ledger to completed before finalizing.\n\n" +
         std::string(ledger_prompt);
}

std::string task_ledger_scoreable_checkpoint_prompt(std::uint64_t remaining, std::string_view ledger_prompt) {
  return "Scoreable Output Checkpoint: " + std::to_string(remaining) +
         " seconds remain before the eval deadline. Before any further research, browsing, or long commands, use "
         "tools now to ensure the required output file(s) exist with the best evidence-backed answer, even if "
         "provisional. If a scoreable file already exists, read it and preserve that candidate unless you have "
         "stronger task-specific evidence for a replacement. Do not overwrite a plausible dated, historical, or "
         "local-evidence candidate with a current live-page, partial-coverage, or weaker guess merely to refresh "
         "the checkpoint. You may continue refining afterward, but do not apologize or finalize until the "
         "scoreable file exists and the task ledger is updated.\n\n" +
         std::string(ledger_prompt);
}

// Example: a deadline at 12:10:00 with a reserve of 60 seconds. An eval turn with a required,
// still open ledger and no checkpoint yet is cut at 12:07:00 if that is still ahead, otherwise at
// 12:09:00; once finalization has started it may run to 12:10:00.
std::optional<InferenceTimeout> inference_timeout(const TurnState& turn) {
  using kelvo_api::inference_request::RuntimeProfile;
  static constexpr std::chrono::seconds kCheckpointLead{180};
  if (!turn.deadline) return std::nullopt;
  const auto deadline = turn.deadline->to_time_point<std::chrono::system_clock::time_point>();
  // These turns get the whole time. For a turn already finalizing, subtracting the reserve again
  // would take away the very time that was kept for its final answer.
  if (turn.runtime_profile != RuntimeProfile::Eval || turn.finalization_started || turn.deadline_completion_pending) {
    return InferenceTimeout{deadline, true};
  }
  // With a reserve of 180 seconds or more the finalization cut would come no later than the
  // checkpoint, so the checkpoint is left out. The ledger test stands last because it walks the
  // transcript, which the cheaper tests often spare.
  if (turn.request.task_ledger_required && turn.finalization_reserve_seconds < 180 && turn.checkpoint_count == 0 &&
      deadline - kCheckpointLead > std::chrono::system_clock::now() && task_ledger_completion_prompt(turn.transcript)) {
    return InferenceTimeout{deadline - kCheckpointLead, false};
  }
  return InferenceTimeout{deadline - std::chrono::seconds(turn.finalization_reserve_seconds), true};
}

// Requires turn.deadline to be set, as it is whenever inference_timeout returned a value: the
// failure path dereferences it unchecked.
kelvo_base::Task<bool> handle_inference_timeout(SamplingHost& host, TurnState& turn, bool finalization) {
  if (turn.runtime_profile != kelvo_api::inference_request::RuntimeProfile::Eval || turn.finalization_started) {
    co_await fail_turn_due_to_deadline(host, turn.thread_id(), turn.turn_id, turn.transcript, *turn.deadline);
    co_return true;
  }
  const std::uint64_t remaining = deadline_remaining_seconds(turn.deadline, kelvo_base::DateTime::now_utc()).value_or(0);
  std::optional<std::string> ledger;
  // The ledger is looked up again here. A checkpoint cut that finds no open ledger, or a
  // checkpoint already spent, falls through to finalization.
  if (!finalization && turn.checkpoint_count == 0) ledger = task_ledger_completion_prompt(turn.transcript);
  if (!ledger) {
    co_await start_deadline_finalization(host, turn, remaining);
    // From here on inference_timeout returns the bare deadline, and the next time-out takes the
    // failure branch above. Without this flag the turn could be given finalization prompts over
    // and over.
    turn.finalization_started = true;
    co_return false;
  }
  // Both this function and inference_timeout require a count of 0 for a checkpoint, so this one is
  // the turn's only one and the next cut is the finalization.
  ++turn.checkpoint_count;
  kelvo_api::transcript::TranscriptItem prompt =
      kelvo_api::transcript::UserMessage::from_text(task_ledger_scoreable_checkpoint_prompt(remaining, *ledger));
  co_await persist_and_append(host, turn, std::move(prompt));
  co_return false;
}

// The host must be held in this coroutine's frame and the inner task awaited here. Handing the
// inner task back instead would destroy the host while that task still refers to it.
kelvo_base::Task<bool> handle_inference_timeout(std::shared_ptr<Runtime> runtime, TurnState& turn, bool finalization) {
  const std::unique_ptr<TurnHost> host = make_runtime_turn_host(std::move(runtime));
  co_return co_await handle_inference_timeout(*host, turn, finalization);
}

}  // namespace kelvo_core::runtime::turn_engine
