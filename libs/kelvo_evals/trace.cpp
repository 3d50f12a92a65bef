/*
 * Turns runtime events into the flat entries of an evaluation trajectory and names outcomes by
 * their variant. EvalTrajectoryEvent::from_event switches on the kind of event, takes the matching
 * payload with payload_of and lets entry copy the ids, the time and any tool fields. The single
 * cases then add what only they know, such as token counts or the error flag. Kinds without a case
 * give no entry. Nothing here keeps state, so each entry depends on its event alone.
 */
#include "kelvo_evals/trace.hpp"

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_api/task_ledger.hpp"

namespace kelvo_evals::trace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_api::events::KelvoEvent;

// Gives the capitalised variant name, which differs from the JSON spelling. The views point at
// string literals and so stay valid for the whole program.
std::string_view outcome_variant_name(EvalOutcome outcome) noexcept {
  switch (outcome) {
    case EvalOutcome::Pass:
      return "Pass";
    case EvalOutcome::Fail:
      return "Fail";
    case EvalOutcome::Timeout:
      return "Timeout";
    case EvalOutcome::HarnessError:
      return "HarnessError";
    case EvalOutcome::VerifierUncertain:
      return "VerifierUncertain";
  }
  // Reached only by a value outside the enumeration, as the switch returns for each named outcome;
  // such a value reads as a failure and not as a pass.
  return "Fail";
}

namespace {

// The ids and time every entry copies; most payloads carry them at the top,
// the reliability ones in their context and a route plan in the plan.
template <class P>
EvalTrajectoryEvent entry(std::string type, const P& payload) {
  EvalTrajectoryEvent out;
  out.event_type = std::move(type);
  // The layout is chosen at compile time by which members the payload type has. A payload with a
  // context takes its ids from there but its time from the top; one with a plan takes all three
  // from the plan. A type that fits none of the three layouts does not compile.
  if constexpr (requires { payload.context.thread_id; }) {
    out.thread_id = payload.context.thread_id;
    out.turn_id = payload.context.turn_id;
    out.timestamp = payload.timestamp;
  } else if constexpr (requires { payload.plan.thread_id; }) {
    out.thread_id = payload.plan.thread_id;
    out.turn_id = payload.plan.turn_id;
    out.timestamp = payload.plan.timestamp;
  } else {
    out.thread_id = payload.thread_id;
    out.turn_id = payload.turn_id;
    out.timestamp = payload.timestamp;
  }
  // The tool call events name their call and, when known, its tool.
  if constexpr (requires { payload.tool_id; }) out.tool_id = payload.tool_id;
  // A payload type without this member leaves the field unset, so cases whose tool sits under
  // another name must fill it in themselves.
  if constexpr (requires { payload.tool_name; }) out.tool_name = payload.tool_name;
  return out;
}

// get_if gives a null pointer when the event holds another kind, and the callers dereference the
// result at once. The kind given here therefore has to be the one in the case label around the
// call.
template <EventKind K>
const auto* payload_of(const KelvoEvent& event) {
  return get_if<K>(event);
}

// The values are matched by position, so their order has to follow the fields of EvalTokenUsage.
// Several are plain counts, and two swapped ones could compile without notice.
EvalTokenUsage eval_usage(const kelvo_api::inference_events::TokenUsage& usage) {
  return EvalTokenUsage{usage.prompt_tokens,        usage.completion_tokens,
                        usage.total_tokens,         usage.cached_prompt_tokens,
                        usage.cache_creation_prompt_tokens, usage.reasoning_tokens,
                        usage.cache_hit_rate};
}

}  // namespace

std::optional<EvalTrajectoryEvent> EvalTrajectoryEvent::from_event(const KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::TurnStarted: {
      const auto& p = *payload_of<EventKind::TurnStarted>(event);
      auto out = entry("turn_started", p);
      // Stored as text, so the entry holds the enum's name, such as "non_interactive".
      out.runtime_profile = std::string(kelvo_base::enum_name(p.runtime_profile));
      return out;
    }
    case EventKind::ContextAssemblyCompleted:
      return entry("context_assembly_completed", *payload_of<EventKind::ContextAssemblyCompleted>(event));
    case EventKind::ContextEntrypointCandidatesInjected:
      return entry("entrypoint_candidates_injected",
                   *payload_of<EventKind::ContextEntrypointCandidatesInjected>(event));
    case EventKind::ContextCompactionStarted:
      return entry("context_compaction_started", *payload_of<EventKind::ContextCompactionStarted>(event));
    case EventKind::ContextCompactionRecorded:
      return entry("context_compaction_recorded", *payload_of<EventKind::ContextCompactionRecorded>(event));
    case EventKind::ContextCompactionSkipped:
      return entry("context_compaction_skipped", *payload_of<EventKind::ContextCompactionSkipped>(event));
    case EventKind::InferenceStarted: {
      const auto& p = *payload_of<EventKind::InferenceStarted>(event);
      auto out = entry("inference_started", p);
      // The policy is optional; without one both speed fields stay empty and write no key.
      if (p.speed_policy) {
        out.speed_policy_phase = std::string(kelvo_base::enum_name(p.speed_policy->phase));
        // The applied effort wins when there is one: desired "high" with applied "low" gives
        // "low", and with nothing applied it gives "high".
        out.speed_policy_reasoning = p.speed_policy->applied_reasoning.value_or(p.speed_policy->desired_reasoning);
      }
      return out;
    }
    case EventKind::InferenceEventReceived: {
      const auto& p = *payload_of<EventKind::InferenceEventReceived>(event);
      auto out = entry("inference_event", p);
      // The content is a variant, and contents other than token usage, such as a message delta,
      // leave only the common fields in the entry.
      if (const auto* usage = std::get_if<kelvo_api::inference_events::TokenUsage>(&p.event)) {
        out.token_usage = eval_usage(*usage);
      }
      return out;
    }
    case EventKind::ToolCallRequested:
      return entry("tool_call_requested", *payload_of<EventKind::ToolCallRequested>(event));
    case EventKind::ReliabilityFailureRecorded: {
      const auto& p = *payload_of<EventKind::ReliabilityFailureRecorded>(event);
      auto out = entry("reliability_failure", p);
      // The tool fields are inside the context, where entry reads only the ids, so they are copied
      // here.
      out.tool_id = p.context.tool_id;
      out.tool_name = p.context.tool_name;
      out.is_error = true;
      return out;
    }
    // A retry is not marked as an error; the failure and limit cases around it are.
    case EventKind::ReliabilityRetryRecorded:
      return entry("reliability_retry", *payload_of<EventKind::ReliabilityRetryRecorded>(event));
    case EventKind::ReliabilityLimitRecorded: {
      auto out = entry("reliability_limit", *payload_of<EventKind::ReliabilityLimitRecorded>(event));
      out.is_error = true;
      return out;
    }
    case EventKind::TaskLedgerUpdated:
      return entry("task_ledger_updated", *payload_of<EventKind::TaskLedgerUpdated>(event));
    case EventKind::VerificationRequired:
      return entry("verification_required", *payload_of<EventKind::VerificationRequired>(event));
    case EventKind::VerificationCompleted: {
      const auto& p = *payload_of<EventKind::VerificationCompleted>(event);
      auto out = entry("verification_completed", p);
      // The payload tells of success and the entry of failure, so the flag is turned round.
      out.is_error = !p.passed;
      return out;
    }
    case EventKind::VerificationSkipped:
      return entry("verification_skipped", *payload_of<EventKind::VerificationSkipped>(event));
    case EventKind::ToolCallStarted:
      return entry("tool_call_started", *payload_of<EventKind::ToolCallStarted>(event));
    case EventKind::ToolCallCompleted: {
      const auto& p = *payload_of<EventKind::ToolCallCompleted>(event);
      auto out = entry("tool_call_completed", p);
      // A completed call may still have failed; the kind alone doesn't tell, so the tool's own
      // flag is carried over.
      out.is_error = p.is_error;
      return out;
    }
    case EventKind::ToolOutputTruncated:
      return entry("tool_output_truncated", *payload_of<EventKind::ToolOutputTruncated>(event));
    case EventKind::RetrievalRoutePlanned:
      return entry("retrieval_route_planned", *payload_of<EventKind::RetrievalRoutePlanned>(event));
    case EventKind::RetrievalRouteAccepted: {
      const auto& p = *payload_of<EventKind::RetrievalRouteAccepted>(event);
      auto out = entry("retrieval_route_accepted", p);
      // The payload calls this member tool, which entry doesn't look for.
      out.tool_name = p.tool;
      return out;
    }
    case EventKind::RetrievalRouteIgnored: {
      const auto& p = *payload_of<EventKind::RetrievalRouteIgnored>(event);
      auto out = entry("retrieval_route_ignored", p);
      // Names the tool that was chosen when the planned route was ignored.
      out.tool_name = p.chosen_tool;
      return out;
    }
    case EventKind::RetrievalRouteFailed: {
      const auto& p = *payload_of<EventKind::RetrievalRouteFailed>(event);
      auto out = entry("retrieval_route_failed", p);
      out.tool_name = p.tool;
      // The kind itself means failure, so the flag is set without looking at the payload.
      out.is_error = true;
      return out;
    }
    case EventKind::RetrievalResultUsed: {
      const auto& p = *payload_of<EventKind::RetrievalResultUsed>(event);
      auto out = entry("retrieval_result_used", p);
      out.tool_name = p.outcome.tool;
      // Useful is the only outcome that isn't an error, so a kind added later to that enumeration
      // would count as one until it is handled here.
      out.is_error = p.outcome.outcome != kelvo_api::retrieval::RetrievalOutcomeKind::Useful;
      return out;
    }
    case EventKind::RetrievalDiscoveryItemPromoted:
      return entry("retrieval_discovery_item_promoted",
                   *payload_of<EventKind::RetrievalDiscoveryItemPromoted>(event));
    case EventKind::RetrievalPromotionSkipped: {
      auto out = entry("retrieval_promotion_skipped", *payload_of<EventKind::RetrievalPromotionSkipped>(event));
      // Unlike a skipped verification, a skipped promotion is marked as an error.
      out.is_error = true;
      return out;
    }
    case EventKind::TurnCompleted:
      return entry("turn_completed", *payload_of<EventKind::TurnCompleted>(event));
    case EventKind::TurnFailed: {
      auto out = entry("turn_failed", *payload_of<EventKind::TurnFailed>(event));
      out.is_error = true;
      return out;
    }
    default:
      // Kinds without a case leave no trace in the trajectory, and callers have to test the result
      // before using it. A new event kind also lands here, with no word from the compiler, until
      // it gets a case.
      return std::nullopt;
  }
}

}  // namespace kelvo_evals::trace
