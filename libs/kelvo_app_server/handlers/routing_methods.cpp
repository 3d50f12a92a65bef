// "inference/routing/status" and "inference/routing/metrics": read-only
// views of the routing decisions recorded in a thread's event history.
#include <cstdio>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::service_methods {
namespace {

namespace ev = kelvo_api::events;
namespace ir = kelvo_api::inference_routing;
using Envelopes = std::vector<ev::EventEnvelope>;

// Page size when the caller gives no limit.
constexpr std::uint64_t kDefaultPage = 20;
// Upper bound for a limit the caller does give; larger values are lowered to it without an error.
constexpr std::uint64_t kMaxPage = 100;

// Takes the name from the enum's JSON form, so the keys of outcome_counts and the summary texts
// spell an outcome as the protocol does. It relies on the enum being serialized as a string.
std::string outcome_name(ir::InferenceRoutingOutcome outcome) { return kelvo_base::to_json(outcome).get_string(); }

// Scoping compares the envelope's own turn id, not the payload's.
std::vector<const ev::EventEnvelope*> scoped_events(const Envelopes& events, const std::optional<std::string>& turn_id) {
  std::vector<const ev::EventEnvelope*> out;
  out.reserve(events.size());
  for (const auto& envelope : events) {
    if (turn_id && envelope.turn_id != turn_id) continue;
    out.push_back(&envelope);
  }
  return out;
}

// The map has entries just for outcomes that occurred, so a missing key means zero. Using find
// avoids adding an empty entry.
std::uint64_t outcome_count(const std::map<std::string, std::uint64_t>& counts, ir::InferenceRoutingOutcome outcome) {
  auto it = counts.find(outcome_name(outcome));
  return it == counts.end() ? 0 : it->second;
}

// Fixed notation keeps small amounts readable: 0.0125 becomes "0.012500", with no exponent.
// snprintf cuts the text off at the buffer's size instead of writing past it.
std::string six_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

// The thread's envelopes, or the error to answer.
kelvo_base::Task<std::variant<Envelopes, JsonRpcError>> load_events(AppServer& server, std::string thread_id) {
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  std::optional<std::string> failure;
  try {
    auto loading = server.runtime()->load_thread(thread_id);
    snapshot = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = e.what();  // the outermost context only
  }
  if (failure) co_return JsonRpcError{kelvo_protocol::rpc_code::kInternalError, *failure, std::nullopt};
  if (!snapshot) {
    co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "unknown thread " + kelvo_base::debug_quote(thread_id),
                           std::nullopt};
  }
  // Moves the history out of the snapshot, which is dropped here, instead of copying a possibly
  // long list.
  co_return std::move(snapshot->events);
}

}  // namespace

// Works on the given events alone, with no access to server or store. Without a turn id it covers
// the whole thread.
kelvo_protocol::InferenceRoutingStatusResult routing_status_result(const std::string& thread_id,
                                                                   const std::optional<std::string>& turn_id,
                                                                   const Envelopes& events) {
  const ev::core_events::InferenceRoutingDecisionEvent* latest = nullptr;
  std::uint64_t count = 0;
  for (const auto* envelope : scoped_events(events, turn_id)) {
    if (const auto* decision = ev::get_if<ev::EventKind::InferenceRoutingDecision>(envelope->event)) {
      // Overwritten on each match, so the last decision in list order wins; no timestamps are
      // compared. The pointer refers into events, from which the result is filled before
      // returning.
      latest = decision;
      ++count;
    }
  }
  kelvo_protocol::InferenceRoutingStatusResult result;
  result.thread_id = thread_id;
  result.turn_id = turn_id;
  result.decision_count = count;
  // With nothing recorded, the ids, the count and a summary are filled in, and the fields about a
  // latest decision keep their defaults.
  if (!latest) {
    result.summary.text = "0 routing decision(s).";
    result.summary.notes.push_back(turn_id ? "No inference routing decisions were recorded for turn " +
                                                 kelvo_base::debug_quote(*turn_id) + "."
                                           : "No inference routing decisions were recorded for this thread.");
    return result;
  }
  result.active = true;
  result.router_id = latest->decision.router_id;
  result.latest_outcome = latest->decision.outcome;
  result.default_selection = latest->default_selection;
  result.selected_selection = latest->selected_selection;
  result.latest_decision = kelvo_protocol::to_protocol_routing_decision(*latest);
  result.summary.text = std::to_string(count) + " routing decision(s); latest " + outcome_name(latest->decision.outcome) +
                        " via router " + latest->decision.router_id + " selected " +
                        latest->selected_selection.provider + "/" + latest->selected_selection.model + ".";
  return result;
}

// Computes everything for one turn in a single pass over its events and a second over its
// decisions. The limit shortens only the list of decisions returned: counts, costs and notes cover
// all of the turn's decisions.
kelvo_protocol::InferenceRoutingMetricsResult routing_metrics_result(const std::string& thread_id,
                                                                     const std::string& turn_id,
                                                                     const Envelopes& events,
                                                                     std::optional<std::uint64_t> limit) {
  kelvo_protocol::InferenceRoutingMetricsResult result;
  result.thread_id = thread_id;
  result.turn_id = turn_id;
  std::vector<const ev::core_events::InferenceRoutingDecisionEvent*> decisions;
  auto& regret = result.regret;
  for (const auto* envelope : scoped_events(events, turn_id)) {
    switch (envelope->event.variant()) {
      case ev::EventKind::InferenceRoutingDecision:
        decisions.push_back(ev::get_if<ev::EventKind::InferenceRoutingDecision>(envelope->event));
        break;
      // Retries, failures and a failed turn count as regret signals for the turn as a whole; they
      // are not tied to a particular decision and count even if there is none.
      case ev::EventKind::ReliabilityRetryRecorded: ++regret.retry_count; break;
      case ev::EventKind::ReliabilityFailureRecorded: ++regret.failure_count; break;
      case ev::EventKind::TurnFailed: regret.turn_failed = true; break;
      default: break;
    }
  }
  const std::uint64_t n = decisions.size();
  result.decision_count = n;

  auto& cost = result.cost;
  for (const auto* decision : decisions) {
    // Done before the price check, so unpriced decisions are part of the outcome counts.
    ++result.outcome_counts[outcome_name(decision->decision.outcome)];
    const auto& delta = decision->decision.cost_delta;
    // Decisions without a cost delta stay out of the sums. Of three decisions where two carry
    // savings of 0.01 and 0.02, the priced count is 2 and the savings are 0.03.
    if (!delta) continue;
    result.cost_deltas.push_back(*delta);
    cost.selected_estimated_cost_usd += delta->selected_estimate.total_cost_usd;
    cost.baseline_estimated_cost_usd += delta->baseline_estimate.total_cost_usd;
    cost.estimated_savings_usd += delta->estimated_savings_usd;
    if (delta->classifier_overhead_usd) {
      // Stays absent until a delta reports an overhead, which keeps "none reported" distinct from
      // a reported zero.
      cost.classifier_overhead_usd = cost.classifier_overhead_usd.value_or(0) + *delta->classifier_overhead_usd;
    }
    // Counts a delta once even when both of its estimates are incomplete.
    if (delta->selected_estimate.incomplete || delta->baseline_estimate.incomplete) ++cost.incomplete_estimate_count;
  }
  cost.priced_decision_count = result.cost_deltas.size();
  // Read from the counts built above, so these two lines must follow the loop.
  regret.escalation_count = outcome_count(result.outcome_counts, ir::InferenceRoutingOutcome::Escalated);
  regret.fallback_count = outcome_count(result.outcome_counts, ir::InferenceRoutingOutcome::Fallback);

  // No limit gives 20, a limit of 50 gives 50, 500 is lowered to 100, and 0 is honoured and
  // returns no decisions.
  const std::uint64_t page = limit ? std::min(*limit, kMaxPage) : kDefaultPage;
  // The page is taken from the front, so it holds the turn's earliest decisions in list order.
  for (std::uint64_t i = 0; i < n && i < page; ++i) {
    result.decisions.push_back(kelvo_protocol::to_protocol_routing_decision(*decisions[i]));
  }
  // With 25 decisions and no limit the page is 20 and this is true; with a limit of 25 it is
  // false.
  const bool truncated = n > page;

  auto& notes = result.summary.notes;
  if (n == 0) {
    notes.push_back("No inference routing decisions were recorded for this turn.");
  } else if (cost.priced_decision_count == 0) {
    notes.push_back("No routing decisions carried configured price estimates.");
  }
  if (cost.incomplete_estimate_count > 0) {
    notes.push_back(std::to_string(cost.incomplete_estimate_count) +
                    " cost estimate(s) are incomplete because they use estimated input tokens only.");
  }
  if (regret.retry_count > 0 || regret.failure_count > 0 || regret.turn_failed) {
    notes.push_back("Regret signals: " + std::to_string(regret.retry_count) + " retry event(s), " +
                    std::to_string(regret.failure_count) +
                    " failure event(s), turn_failed=" + (regret.turn_failed ? "true" : "false") + ".");
  }
  if (regret.fallback_count > 0) {
    notes.push_back(std::to_string(regret.fallback_count) + " routing fallback decision(s) kept the default model.");
  }
  // For three decisions, two of them priced, and savings of 0.03 this reads "3 routing
  // decision(s), 2 priced, estimated savings $0.030000."
  result.summary.text = std::to_string(n) + " routing decision(s), " + std::to_string(cost.priced_decision_count) +
                        " priced, estimated savings $" + six_decimals(cost.estimated_savings_usd) +
                        (truncated ? " in this page" : "") + ".";
  result.summary.truncated = truncated;
  return result;
}

kelvo_base::Task<MethodOutcome> inference_routing_status(AppServer& server, InferenceRoutingStatusParams params) {
  auto loading = load_events(server, params.thread_id);
  auto loaded = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) co_return std::move(*error);
  // The loaded events stay in this coroutine while the result is built, which the pointers used
  // inside routing_status_result depend on.
  co_return result_of(routing_status_result(params.thread_id, params.turn_id, std::get<Envelopes>(loaded)));
}

// Unlike the status method, which may cover a whole thread, this one is bound to a single turn.
kelvo_base::Task<MethodOutcome> inference_routing_metrics(AppServer& server, InferenceRoutingMetricsParams params) {
  auto loading = load_events(server, params.thread_id);
  auto loaded = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) co_return std::move(*error);
  co_return result_of(
      routing_metrics_result(params.thread_id, params.turn_id, std::get<Envelopes>(loaded), params.limit));
}

}  // namespace kelvo_app_server::service_methods
