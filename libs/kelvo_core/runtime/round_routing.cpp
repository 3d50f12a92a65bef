// Automatic model routing of one round (the router is an extension).
#include <algorithm>
#include <limits>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/inference_routing.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

namespace ir = kelvo_api::inference_routing;
namespace tr = kelvo_api::transcript;
using kelvo_api::events::EventKind;

ir::InferenceRoutingDecision fallback_decision(std::string router_id, std::string reason) {
  ir::InferenceRoutingDecision out;
  out.router_id = std::move(router_id);
  out.outcome = ir::InferenceRoutingOutcome::Fallback;
  out.reason = std::move(reason);
  out.metadata = kelvo_base::Json(nullptr);
  return out;
}

// Measures how badly the turn has gone so far, for the router to weigh. The items from
// turn_start_index on are scanned for error records and failed tool results, so failures of
// earlier turns do not count; a start index at or past the end gives zero. The scan and the
// tool_failures counter can both hold the same failure, so the larger is taken instead of the sum.
// With 2 retries, 3 counted tool failures and 4 failed items the result is 2 + 4 = 6.
std::uint32_t failure_count(const TurnState& turn) {
  std::uint64_t failed_items = 0;
  for (std::size_t i = static_cast<std::size_t>(turn.turn_start_index); i < turn.transcript.size(); ++i) {
    const auto& item = turn.transcript[i];
    const auto* result = tr::item_if<tr::ToolResultRecord>(&item);
    if (std::holds_alternative<tr::ErrorRecord>(item) || (result != nullptr && result->is_error)) ++failed_items;
  }
  // The 64-bit count is clamped before it is narrowed, because a plain cast would wrap a huge
  // count to a small one.
  const std::uint32_t larger = std::max<std::uint32_t>(
      turn.reliability.tool_failures,
      static_cast<std::uint32_t>(std::min<std::uint64_t>(failed_items, std::numeric_limits<std::uint32_t>::max())));
  return kelvo_base::saturating_add(turn.retry_attempts, larger);
}

}  // namespace

// Asks the turn's router which model this round should use, announces the decision and, if one was
// made, switches the turn to it. The turn must have an automatic selection with a router id, since
// both are dereferenced unconditionally.
kelvo_base::Task<RoundRouting> route_round(TurnHost& host, TurnState& turn, std::uint32_t round_index) {
  const std::string router_id = *turn.automatic_selection->router_id;
  // Collected on the first routed round and kept in the turn, so later rounds choose from the same
  // list.
  if (!turn.routing_candidates) {
    turn.routing_candidates = co_await inference_routing::collect_inference_routing_candidates(host.extension_registry());
  }
  const auto profile = model_policy::model_profile_for_provider_model(turn.config, turn.provider, turn.model);
  const auto tools = tool_advertisement::filtered_tool_specs(host, turn.config, turn.model, turn.provider, profile,
                                                             turn.overrides.tool_allowlist, turn.overrides.external_tools);
  const auto phase = turn.speed.phase();
  // The default is the turn's current model, not the one it began with: after a round has switched
  // the turn, the next round starts from the switched model.
  const kelvo_api::model_ref::ModelSelection default_selection =
      kelvo_api::model_ref::ModelSelection::kelvo(turn.provider, turn.model);
  const kelvo_api::model_ref::ModelRef fallback_ref{"kelvo", default_selection.provider, turn.model};

  RoundRouting out;
  kelvo_api::model_ref::ModelSelection selected = default_selection;
  auto router = host.extension_registry().inference_router(router_id);
  if (!router) {
    out.decision = fallback_decision(router_id, "inference router " + router_id + " is not registered");
  } else {
    const auto summary = inference_routing::transcript_summary(turn.transcript);
    const auto tool_summary = inference_routing::tool_summary(tools);
    ir::InferenceRoutingContext context;
    context.thread_id = turn.thread_id();
    context.turn_id = turn.turn_id;
    context.default_selection = default_selection;
    context.runtime_profile = turn.runtime_profile;
    context.phase = phase;
    context.prompt = summary.latest_user_message;
    context.recent_tool_names = summary.recent_tool_names;
    context.has_image_input = summary.has_user_images;
    context.approximate_transcript_tokens = summary.approximate_tokens;
    context.tool_count = tool_summary.tool_count;
    context.has_file_tools = tool_summary.has_file_tools;
    context.has_shell_tools = tool_summary.has_shell_tools;
    context.has_network_tools = tool_summary.has_web_tools;
    context.secondary_input_token_estimate = summary.approximate_tokens;
    // Copied, because the context is moved into the router while apply_decision still needs the
    // turn's own list.
    context.candidates = *turn.routing_candidates;
    context.signals = inference_routing::initial_signals(phase, turn.automatic_selection->profile);
    for (auto& signal : model_fallback::exclusion_signals(turn.exclusions)) context.signals.push_back(std::move(signal));
    context.previous_selection = turn.last_selection;
    context.prior_failures = failure_count(turn);
    // Escalations of earlier rounds only; this round's is added after the router has answered.
    context.prior_escalations = turn.routing_switches;
    std::optional<ir::InferenceRoutingDecision> answer;
    std::string failure;
    try {
      answer = co_await router->route(std::move(context));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // An empty answer means that the call threw a std::exception; the text saved in the handler
    // becomes part of the reason.
    if (!answer) {
      out.decision = fallback_decision(router_id, "inference router " + router_id + " failed: " + failure);
    } else {
      // The decision recorded from here on is the one apply_decision hands back, not the router's
      // raw answer.
      auto applied = inference_routing::apply_decision(fallback_ref, turn.transcript, *turn.routing_candidates,
                                                       std::move(*answer));
      out.decision = std::move(applied.decision);
      out.reasoning = std::move(applied.reasoning);
      selected = kelvo_api::model_ref::ModelSelection{applied.selection.backend, applied.selection.provider,
                                                      applied.selection.model_id};
    }
  }
  // Each branch above has set the decision, so it can be dereferenced.
  if (out.decision->outcome == ir::InferenceRoutingOutcome::Escalated) {
    turn.routing_switches = kelvo_base::saturating_add(turn.routing_switches, std::uint32_t{1});
  }
  kelvo_api::events::core_events::InferenceRoutingDecisionEvent event;
  event.thread_id = turn.thread_id();
  event.turn_id = turn.turn_id;
  event.round_index = round_index;
  event.default_selection = default_selection;
  event.selected_selection = selected;
  event.decision = *out.decision;
  event.timestamp = kelvo_base::DateTime::now_utc();
  co_await host.emit(kelvo_api::events::make_event<EventKind::InferenceRoutingDecision>(std::move(event)));
  const auto outcome = out.decision->outcome;
  // With these two outcomes the turn keeps its model, and the next round's default is unchanged.
  // Other outcomes write the choice into the turn after the event has gone out; the backend is not
  // carried over, only provider and model.
  if (outcome != ir::InferenceRoutingOutcome::Fallback && outcome != ir::InferenceRoutingOutcome::Abstained) {
    turn.provider = selected.provider;
    turn.model = selected.model;
  }
  co_return out;
}

}  // namespace kelvo_core::runtime::turn_engine
