/*
 * Reduces the event list of one fixture turn to a flat list of named numbers, and cuts the tail
 * off a trajectory for display. The metric pass goes forward once to count, sum and take maxima,
 * then backward once for values where only the latest report matters. Both passes only read the
 * events, so the result depends on their order and on nothing kept between calls. Tool-specific
 * figures come from the display payload of completed calls, and the reliability metrics of the
 * same events are appended last.
 */
#include "kelvo_evals/runner/report.hpp"

#include <algorithm>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_evals/runner/reliability.hpp"

namespace kelvo_evals::runner::report {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_api::events::KelvoEvent;
using trace::EvalMetric;
using trace::EvalMetricKind;

namespace {

// Gives two answers at once: *out is null when the event is not a completed tool call, and the
// returned name is null in that case or when the call carries no tool name. A non-null name
// therefore implies a non-null *out. Both pointers point into the event and are valid only as long
// as it lives.
const std::string* completed_tool(const KelvoEvent& event, const kelvo_api::events::core_events::ToolCallCompleted** out) {
  const auto* completed = get_if<EventKind::ToolCallCompleted>(event);
  *out = completed;
  return completed && completed->tool_name ? &*completed->tool_name : nullptr;
}

// A JSON non-negative integer; anything else (negative, fractional, text) none.
std::optional<std::uint64_t> whole(const kelvo_base::JsonObject* object, std::string_view key) {
  // A null object is accepted and reads as a missing key, so callers can pass the result of a
  // failed object lookup straight in.
  const kelvo_base::Json* value = object ? object->find(key) : nullptr;
  if (value == nullptr || value->kind() != kelvo_base::Json::Kind::Uint) return std::nullopt;
  return value->get_uint();
}

// Every value is stored as a double, which is exact for whole numbers up to 2^53; larger counts
// are rounded.
EvalMetric metric(std::string name, EvalMetricKind kind, std::uint64_t value, std::optional<std::string> unit = {}) {
  return EvalMetric{std::move(name), kind, static_cast<double>(value), std::move(unit)};
}

}  // namespace

bool is_relevant_file_read(const KelvoEvent& event) {
  const kelvo_api::events::core_events::ToolCallCompleted* completed = nullptr;
  const std::string* tool = completed_tool(event, &completed);
  // The test for a null tool must come first: only a non-null name guarantees that completed may
  // be dereferenced.
  if (tool == nullptr || *tool != "read_file" || !completed->display_payload) return false;
  return kelvo_base::to_json_string(*completed->display_payload).find("relevant") != std::string::npos;
}

std::vector<trace::EvalTrajectoryEvent> trajectory_excerpt(const trace::EvalTrajectory& trajectory) {
  const auto& events = trajectory.events;
  // The size is compared before subtracting because it is unsigned and would wrap below eight.
  // With 11 events from is 3 and the events at index 3 to 10 are copied; with 5 events from is 0
  // and all five are.
  const std::size_t from = events.size() > 8 ? events.size() - 8 : 0;
  return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
}

// Every standard metric is present in the result even if its event never occurred; it is then 0.
// An empty event list gives zeros for all but the outcome, the wall time and whatever the
// reliability part adds.
std::vector<EvalMetric> eval_metrics(const std::vector<KelvoEvent>& events, std::uint64_t wall_time_ms,
                                     trace::EvalOutcome outcome) {
  std::uint64_t model_calls = 0, tool_calls = 0, children = 0, tool_errors = 0, total_tokens = 0;
  std::uint64_t context_tokens = 0, context_bytes = 0, candidates = 0, injection_at = 0, relevant_at = 0;
  std::uint64_t irrelevant_reads = 0, follow_ups = 0, truncations = 0;
  std::uint64_t grep_calls = 0, grep_indexed = 0, grep_scan = 0, grep_fallback = 0;
  std::uint64_t grep_candidates = 0, grep_verified = 0, grep_elapsed = 0, grep_index_bytes = 0, grep_build_ms = 0;
  std::uint64_t ledger_updates = 0, verification_required = 0, verified = 0, verification_failed = 0;
  std::uint64_t verification_skipped = 0;
  // Set by a truncated tool output and cleared by the next search or read request, so it links the
  // two across any events in between.
  bool pending_truncation = false;

  // Positions count from 1 over all events, whatever their kind, which leaves 0 free to mean that
  // the event never happened.
  std::uint64_t position = 0;
  for (const KelvoEvent& event : events) {
    ++position;
    switch (event.variant()) {
      case EventKind::InferenceStarted:
        ++model_calls;
        break;
      case EventKind::ToolCallRequested: {
        ++tool_calls;
        const auto& name = get_if<EventKind::ToolCallRequested>(event)->tool_name;
        // Several truncations before one search count as a single follow-up: truncated, truncated,
        // grep, read_file gives 2 truncations and 1 follow-up. Requests for other tools leave the
        // flag set.
        if (pending_truncation && (name == "grep" || name == "glob" || name == "read_file")) {
          ++follow_ups;
          pending_truncation = false;
        }
        break;
      }
      case EventKind::SubagentStarted:
      case EventKind::TaskStarted:
      case EventKind::TeamMemberStarted:
        ++children;
        break;
      case EventKind::ToolCallCompleted: {
        const kelvo_api::events::core_events::ToolCallCompleted* completed = nullptr;
        const std::string* tool = completed_tool(event, &completed);
        // The variant was matched by the case, so completed is not null here, while tool may still
        // be null; an error is counted even for a call without a tool name.
        if (completed->is_error) ++tool_errors;
        // A read without a display payload also lands here, since is_relevant_file_read needs one
        // to answer true.
        if (tool && *tool == "read_file" && !is_relevant_file_read(event)) ++irrelevant_reads;
        if (tool && *tool == "grep") {
          ++grep_calls;
          // This leaves the switch, not the loop: the call stays counted in grep_calls, adds no
          // engine or file figures, and the check after the switch still runs.
          if (!completed->display_payload) break;
          const kelvo_base::JsonObject* payload = completed->display_payload->if_object();
          const kelvo_base::Json* engine = payload ? payload->find("engine") : nullptr;
          // An engine with another name, or none, is counted in grep_calls only, so the three
          // engine counts may add up to less than the calls.
          if (engine && engine->is_string()) {
            const std::string& e = engine->get_string();
            if (e == "indexed") ++grep_indexed;
            if (e == "scan") ++grep_scan;
            if (e == "fallback") ++grep_fallback;
          }
          // File counts and elapsed time add up over the calls, while index size and build time
          // keep the largest report. Two calls that both report 4096 index bytes give 4096, not
          // 8192.
          grep_candidates += whole(payload, "candidate_files").value_or(0);
          grep_verified += whole(payload, "verified_files").value_or(0);
          grep_elapsed += whole(payload, "elapsed_ms").value_or(0);
          grep_index_bytes = std::max(grep_index_bytes, whole(payload, "index_bytes").value_or(0));
          grep_build_ms = std::max(grep_build_ms, whole(payload, "index_build_time_ms").value_or(0));
        }
        break;
      }
      case EventKind::InferenceEventReceived: {
        const auto& inner = get_if<EventKind::InferenceEventReceived>(event)->event;
        if (const auto* usage = std::get_if<kelvo_api::inference_events::TokenUsage>(&inner)) {
          total_tokens += usage->total_tokens;
        }
        break;
      }
      case EventKind::ContextAssemblyCompleted: {
        const auto* assembled = get_if<EventKind::ContextAssemblyCompleted>(event);
        // Context figures are peaks over all assemblies of the turn, each taken on its own, so
        // tokens and bytes may come from different assemblies.
        context_tokens = std::max<std::uint64_t>(context_tokens, assembled->estimated_tokens);
        context_bytes = std::max(context_bytes, assembled->total_byte_count);
        break;
      }
      case EventKind::ContextEntrypointCandidatesInjected:
        candidates += get_if<EventKind::ContextEntrypointCandidatesInjected>(event)->candidate_count;
        // Candidates are summed over all injections, but only the first injection sets the
        // position.
        if (injection_at == 0) injection_at = position;
        break;
      case EventKind::ToolOutputTruncated:
        ++truncations;
        pending_truncation = true;
        break;
      case EventKind::TaskLedgerUpdated:
        ++ledger_updates;
        break;
      case EventKind::VerificationRequired:
        ++verification_required;
        break;
      case EventKind::VerificationCompleted:
        // The metric named verification_completed counts passed verifications only; a completed
        // one that did not pass goes to verification_failed.
        if (get_if<EventKind::VerificationCompleted>(event)->passed) {
          ++verified;
        } else {
          ++verification_failed;
        }
        break;
      case EventKind::VerificationSkipped:
        ++verification_skipped;
        break;
      default:
        break;
    }
    // Placed after the switch so that it sees each event whichever case ran. The first relevant
    // read sets the position and later ones leave it alone.
    if (relevant_at == 0 && is_relevant_file_read(event)) relevant_at = position;
  }

  // The "last" metrics walk back from the end.
  std::uint64_t deadline_remaining = 0, ledger_tasks = 0, ledger_completed = 0, open_gaps = 0;
  // Separate flags are needed because 0 is a valid last value: a final deadline of 0 seconds must
  // not be overwritten by an older, larger one.
  bool deadline_found = false, ledger_found = false, gaps_found = false;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!deadline_found) {
      // A start without a deadline is passed over, so the value comes from the latest start that
      // has one.
      if (const auto* started = get_if<EventKind::InferenceStarted>(*it);
          started && started->deadline_remaining_seconds) {
        deadline_remaining = *started->deadline_remaining_seconds;
        deadline_found = true;
      }
    }
    if (!ledger_found) {
      if (const auto* ledger = get_if<EventKind::TaskLedgerUpdated>(*it)) {
        ledger_tasks = ledger->tasks.size();
        ledger_completed = ledger->completed_count;
        ledger_found = true;
      }
    }
    // Whichever of the two kinds comes last decides. A requirement with 3 gaps followed by a
    // completion with none gives 0, and a skipped verification does not change the figure.
    if (!gaps_found) {
      if (const auto* required = get_if<EventKind::VerificationRequired>(*it)) {
        open_gaps = required->open_gaps.size();
        gaps_found = true;
      } else if (const auto* completed = get_if<EventKind::VerificationCompleted>(*it)) {
        open_gaps = completed->open_gaps.size();
        gaps_found = true;
      }
    }
  }

  using K = EvalMetricKind;
  // The Markdown tables look these metrics up by name, so a renamed metric must be renamed there
  // as well.
  std::vector<EvalMetric> out{
      metric("outcome_pass", K::Outcome, outcome == trace::EvalOutcome::Pass ? 1 : 0),
      metric("wall_time_ms", K::Duration, wall_time_ms, "ms"),
      metric("model_calls", K::Count, model_calls),
      metric("tool_calls", K::Count, tool_calls),
      metric("child_task_count", K::Count, children),
      metric("deadline_remaining_seconds", K::Duration, deadline_remaining, "s"),
      metric("tool_errors", K::Count, tool_errors),
      metric("total_tokens", K::Tokens, total_tokens, "tokens"),
      metric("context_estimated_tokens", K::Tokens, context_tokens, "tokens"),
      metric("context_bytes", K::Bytes, context_bytes, "bytes"),
      metric("entrypoint_candidates", K::Count, candidates),
      metric("entrypoint_injection_event", K::Count, injection_at),
      metric("first_relevant_file_read_event", K::Count, relevant_at),
      metric("irrelevant_file_reads", K::Count, irrelevant_reads),
      metric("truncation_follow_ups", K::Count, follow_ups),
      metric("tool_output_truncations", K::Count, truncations),
      metric("grep_calls", K::Count, grep_calls),
      metric("grep_indexed_calls", K::Count, grep_indexed),
      metric("grep_scan_calls", K::Count, grep_scan),
      metric("grep_fallback_calls", K::Count, grep_fallback),
      metric("grep_candidate_files", K::Count, grep_candidates),
      metric("grep_verified_files", K::Count, grep_verified),
      metric("grep_elapsed_ms", K::Duration, grep_elapsed, "ms"),
      metric("grep_index_bytes", K::Bytes, grep_index_bytes, "bytes"),
      metric("grep_index_build_time_ms", K::Duration, grep_build_ms, "ms"),
      metric("task_ledger_updates", K::Count, ledger_updates),
      metric("task_ledger_tasks", K::Count, ledger_tasks),
      metric("task_ledger_completed", K::Count, ledger_completed),
      metric("verification_required", K::Count, verification_required),
      metric("verification_completed", K::Count, verified),
      metric("verification_failed", K::Count, verification_failed),
      metric("verification_skipped", K::Count, verification_skipped),
      metric("verification_open_gaps", K::Count, open_gaps),
  };
  for (EvalMetric& m : reliability::reliability_metrics(events, outcome)) out.push_back(std::move(m));
  return out;
}

}  // namespace kelvo_evals::runner::report
