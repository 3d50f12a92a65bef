// The tool round: records a round's tool calls, runs them through the
// tool-call router (side by side where their tools allow) and commits their
// results before the next round.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/join_set.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/eager_tools.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::runtime::turn_engine {

namespace {

using kelvo_api::inference_events::ToolCallCompleted;
using kelvo_api::transcript::ToolResultRecord;
using kelvo_api::transcript::TranscriptItem;

bool is_coordinator(std::string_view name) {
  static constexpr std::string_view kCoordinators[] = {
      "spawn_agent", "send_input", "wait", "close_agent", "list_agents", "resume_agent",
      "subscribe_event", "list_event_subscriptions", "cancel_event_subscription", "publish_event"};
  for (auto coordinator : kCoordinators) {
    if (coordinator == name) return true;
  }
  return false;
}

// Calls that ask again by nature (input to a running session, waiting for
// an agent): the same call with the same answer is no loop.
bool polls(const kelvo_api::tools::ToolRegistry& tools, std::string_view name) {
  return is_coordinator(name) || tool_calls::is_agent_control_tool(name) ||
         tools.effect(name) == kelvo_api::tools::ToolEffect::FeedsSessions;
}

kelvo_base::Task<void> persist_segment(TurnItemStore& items, const TurnState& turn, std::string_view segment) {
  TranscriptItem metadata = kelvo_api::transcript::ProviderMetadata{
      model_policy::model_profile_segment_metadata(turn.harness_profile, turn.provider, turn.model, segment)};
  co_await items.persist_turn_item(turn.thread_id(), turn.turn_id, std::move(metadata));
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> tool_call_groups(const kelvo_api::tools::ToolRegistry& tools,
                                                                  const std::vector<ToolCallCompleted>& calls,
                                                                  bool parallel) {
  auto mode_of = [&](const ToolCallCompleted& call) -> std::optional<std::uint32_t> {
    auto tool = tools.get(call.name);
    if (!tool) return std::nullopt;
    return static_cast<std::uint32_t>(tool->execution_mode());
  };
  bool grouping = parallel;
  for (const auto& call : calls) {
    if (is_coordinator(call.name) || mode_of(call) == 2u) grouping = false;
  }
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t i = 0;
  while (i < calls.size()) {
    std::size_t end = i + 1;
    if (grouping && mode_of(calls[i]) == 0u) {
      while (end < calls.size() && mode_of(calls[end]) == 0u) ++end;
    }
    groups.emplace_back(i, end);
    i = end;
  }
  return groups;
}

namespace {

// Routes the round's unanswered calls (one at a time, or a group side by side
// where their tools allow) and appends their results; a batch the swarm rules
// refuse is answered as refused. The caller awaits it at once, so the
// references stay valid.
kelvo_base::Task<void> route_round_calls(TurnHost& host, TurnState& turn, std::vector<ToolCallCompleted>& calls,
                                         std::vector<std::optional<kelvo_base::SharedText>>& texts, bool parallel,
                                         std::vector<ToolResultRecord>& results) {
  const std::string thread_id = turn.thread_id();
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& call : calls) names.push_back(call.name);
  if (auto violation = kelvo_api::subagents::swarm::find_batch_violation(names)) {
    const std::string message(kelvo_api::subagents::swarm::deny_message(*violation));
    for (const auto& call : calls) {
      ToolResultRecord denied;
      denied.id = call.id;
      denied.name = call.name;
      denied.result = message;
      denied.is_error = true;
      // Persisted too: every stored call keeps exactly one stored result.
      TranscriptItem item = denied;
      co_await host.persist_turn_item(thread_id, turn.turn_id, std::move(item));
      results.push_back(std::move(denied));
    }
  } else {
    // The turn's routing host holds the runtime while a dropped group unwinds.
    const tool_calls::ToolRouting routing = host.tool_routing();
    // Each call is routed once and not read after: it moves into its
    // routing (huge arguments are not copied again).
    for (auto [begin, end] : tool_call_groups(host.tool_registry(), calls, parallel)) {
      if (end - begin == 1 && texts[begin]) {
        auto& call = calls[begin];
        results.push_back(co_await tool_calls::route_recorded_tool_call(
            *routing.host, *routing.state, thread_id, turn.turn_id, std::move(call.id), std::move(call.name),
            std::move(*texts[begin]), turn.deadline, turn.request.workspace, nullptr));
        continue;
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (texts[i]) calls[i].arguments = *texts[i];
      }
      if (end - begin == 1) {
        results.push_back(co_await tool_calls::route_tool_call(*routing.host, *routing.state, thread_id, turn.turn_id,
                                                               std::move(calls[begin]), turn.deadline,
                                                               turn.request.workspace, nullptr));
        continue;
      }
      // Each call of a group routes concurrently; results keep call order.
      auto executor = co_await boost::asio::this_coro::executor;
      kelvo_base::JoinSet<ToolResultRecord> group;
      for (std::size_t i = begin; i < end; ++i) {
        group.add(kelvo_base::spawn(
            executor,
            tool_calls::route_owned_tool_call(routing.host, routing.state, thread_id, turn.turn_id,
                                              std::move(calls[i]), turn.deadline, turn.request.workspace)));
      }
      for (auto& handle : group) results.push_back(co_await handle.join());
    }
  }
}

}  // namespace

kelvo_base::Task<bool> execute_tool_round(TurnHost& host, TurnState& turn, StreamRoundOutput round, bool parallel) {
  const std::string thread_id = turn.thread_id();

  if (round.pending_compaction_metadata) {
    co_await host.persist_provider_metadata_and_trim(turn, std::move(*round.pending_compaction_metadata));
  }

  auto& eager = *round.eager_tools;
  co_await eager.drain();

  // A recorded call's argument text is its record's, shared with its routing
  // (a call's arguments may be a whole file); by the calls' places.
  std::vector<std::optional<kelvo_base::SharedText>> texts(round.tool_calls.size());
  for (std::size_t i = 0; i < round.tool_calls.size(); ++i) {
    auto& call = round.tool_calls[i];
    if (eager.started(call.id)) continue;  // recorded when it started
    texts[i] = kelvo_base::SharedText(std::move(call.arguments));
    TranscriptItem record = kelvo_api::transcript::ToolCallRecord{call.id, call.name, *texts[i]};
    co_await persist_and_append(host, turn, std::move(record));
    co_await persist_segment(host, turn, "tool_call");
  }

  if (deadline_passed(turn)) {
    co_await fail_turn_due_to_deadline(host, thread_id, turn.turn_id, turn.transcript, *turn.deadline);
    co_return true;
  }

  // What each call was, for telling a call repeated with the same result.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> digests;
  digests.reserve(round.tool_calls.size());
  for (std::size_t i = 0; i < round.tool_calls.size(); ++i) {
    const auto& call = round.tool_calls[i];
    std::optional<std::uint64_t> digest;
    if (!polls(host.tool_registry(), call.name)) {
      digest = tool_call_digest(call.name, texts[i] ? std::string_view(*texts[i]) : std::string_view(call.arguments));
    }
    digests.emplace_back(call.id, digest);
  }

  std::vector<ToolResultRecord> results = eager.take_results(round.tool_calls);
  std::vector<ToolCallCompleted> remaining;
  std::vector<std::optional<kelvo_base::SharedText>> remaining_texts;
  for (std::size_t i = 0; i < round.tool_calls.size(); ++i) {
    auto& call = round.tool_calls[i];
    const bool answered = std::any_of(results.begin(), results.end(),
                                      [&](const ToolResultRecord& result) { return result.id == call.id; });
    if (answered) continue;
    remaining.push_back(std::move(call));
    remaining_texts.push_back(std::move(texts[i]));
  }
  round.tool_calls = std::move(remaining);
  texts = std::move(remaining_texts);
  co_await route_round_calls(host, turn, round.tool_calls, texts, parallel, results);

  const bool interactive = turn.runtime_profile == kelvo_api::inference_request::RuntimeProfile::Interactive;
  auto hit = record_tool_results(turn.reliability, turn.config.reliability, results, interactive);
  std::vector<std::optional<std::uint64_t>> result_calls;
  result_calls.reserve(results.size());
  for (const auto& result : results) {
    const auto found = std::find_if(digests.begin(), digests.end(), [&](const auto& d) { return d.first == result.id; });
    result_calls.push_back(found == digests.end() ? std::nullopt : found->second);
  }
  std::optional<std::string> repeated = record_repeated_calls(turn.reliability, result_calls, results);
  if (auto goals = host.goal_controller(); goals && !results.empty()) {
    const auto failed = static_cast<std::uint32_t>(
        std::count_if(results.begin(), results.end(), [](const ToolResultRecord& r) { return r.is_error; }));
    co_await goals->record_tool_results(turn.turn_id, static_cast<std::uint32_t>(results.size()), failed);
  }
  for (auto& result : results) {
    if (turn.verification) turn.verification->record_tool_result(result);
    turn.checklist.record_tool_result(result);
    // A committed streamed compaction already retained the early results.
    TranscriptItem item = std::move(result);
    if (!round.compaction_committed ||
        std::find(turn.transcript.begin(), turn.transcript.end(), item) == turn.transcript.end()) {
      turn.transcript.push_back(std::move(item));
    }
    co_await persist_segment(host, turn, "tool_result");
  }
  if (repeated) {
    co_await fail_turn_with_error(host, thread_id, turn.turn_id, std::move(*repeated));
    co_return true;
  }
  if (hit && hit->decision == kelvo_api::reliability::ReliabilityLimitDecision::RequestContinuation) {
    co_await emit_reliability_limit(host, thread_id, turn.turn_id, turn.provider, turn.model, *hit);
    turn.reliability.consecutive_tool_failures = 0;
    TranscriptItem nudge = kelvo_api::transcript::UserMessage::from_text(std::string(kVerifyPrompt));
    co_await persist_and_append(host, turn, std::move(nudge));
  } else if (hit) {
    co_await fail_turn_due_to_reliability_limit(host, thread_id, turn.turn_id, turn.provider, turn.model,
                                                std::move(*hit), turn.transcript);
    co_return true;
  }
  co_await host.compact_turn_if_needed(turn);
  co_return false;
}

}  // namespace kelvo_core::runtime::turn_engine
