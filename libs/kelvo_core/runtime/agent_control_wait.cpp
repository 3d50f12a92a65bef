// wait_agent: blocks the caller's turn until a collaborator finishes, input
// arrives for the caller itself, or the time limit passes. Event driven: it
// subscribes before reading the targets so that no completion is missed.
#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Json;
using kelvo_base::Task;

constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::uint64_t kMinTimeoutMs = 10000;
constexpr std::uint64_t kMaxTimeoutMs = 3600000;

struct WaitAgentArgs {
  std::optional<std::string> target;
  std::optional<std::uint64_t> timeout_ms;
};
constexpr auto json_record(kelvo_base::JsonTag<WaitAgentArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<WaitAgentArgs>("WaitAgentArgs", field("target", &WaitAgentArgs::target),
                                           field("timeout_ms", &WaitAgentArgs::timeout_ms))
      .deny_unknown_fields();
}

bool finished(TeamMemberStatus status) {
  return status == TeamMemberStatus::Completed || status == TeamMemberStatus::Failed ||
         status == TeamMemberStatus::Interrupted || status == TeamMemberStatus::Closed;
}

Task<std::vector<AgentTarget>> wait_targets(Runtime& runtime, std::string caller_thread_id,
                                            std::optional<std::string> target) {
  if (target) {
    auto resolving = resolve_agent_target(runtime, caller_thread_id, std::move(*target));
    AgentTarget one = co_await std::move(resolving);
    co_return std::vector<AgentTarget>{std::move(one)};
  }
  auto reading = caller_team_members(runtime, caller_thread_id);
  std::vector<TeamMembers> teams = co_await std::move(reading);
  std::vector<AgentTarget> out;
  for (auto& team : teams) {
    for (auto& member : team.members) {
      if (member.role == TeamMemberRole::Lead || member.thread_id == caller_thread_id ||
          member.status == TeamMemberStatus::Closed) {
        continue;
      }
      out.push_back({team.team_id, std::move(member)});
    }
  }
  co_return out;
}

bool has_queued_steers(Runtime& runtime, std::string_view turn_id) {
  const TurnRegistry& turns = runtime.turn_registry();
  std::shared_lock lock(turns.active_mutex);
  const auto it = turns.active.find(turn_id);
  if (it == turns.active.end()) return false;
  std::lock_guard steers(*it->second.steers_mutex);
  return !it->second.steers->empty();
}

Task<bool> has_pending_mailbox_activity(Runtime& runtime, std::string caller_thread_id, std::string turn_id) {
  if (has_queued_steers(runtime, turn_id)) co_return true;
  auto checking = caller_has_undelivered_mail(runtime, std::move(caller_thread_id));
  co_return co_await std::move(checking);
}

kelvo_api::tools::ToolResult wait_activity_result(const kelvo_api::tools::ToolCall& call,
                                                  const std::string& caller_thread_id,
                                                  const std::string& caller_turn_id,
                                                  std::vector<AgentTarget> targets) {
  Json value = Json::object();
  value["timed_out"] = false;
  value["activity"] = "mailbox_or_steer";
  value["agents"] = agent_status_payloads(std::move(targets));
  value["parent_thread_id"] = caller_thread_id;
  value["parent_turn_id"] = caller_turn_id;
  return control_ok(call, "wait interrupted by mailbox or steer activity", std::move(value));
}

// Agents that have finished already, as the wait's answer.
kelvo_api::tools::ToolResult already_finished_result(const kelvo_api::tools::ToolCall& call,
                                                     std::vector<AgentTarget> done) {
  Json value = Json::object();
  value["timed_out"] = false;
  value["agents"] = agent_status_payloads(std::move(done));
  return control_ok(call, "agent result already available", std::move(value));
}

// After events were skipped: the watched targets that have finished since,
// as the wait's answer, if any. A look that fails answers nothing.
Task<std::optional<kelvo_api::tools::ToolResult>> finished_after_lag(Runtime& runtime,
                                                                     const kelvo_api::tools::ToolCall& call,
                                                                     const std::string& caller_thread_id,
                                                                     const std::optional<std::string>& target_name,
                                                                     const std::vector<AgentTarget>& targets) {
  try {
    auto computing = wait_targets(runtime, caller_thread_id, target_name);
    std::vector<AgentTarget> fresh = co_await std::move(computing);
    std::vector<AgentTarget> ended;
    for (auto& target : fresh) {
      const bool watched = std::any_of(targets.begin(), targets.end(), [&](const AgentTarget& t) {
        return t.team_id == target.team_id && t.member.id == target.member.id;
      });
      if (watched && finished(target.member.status)) ended.push_back(std::move(target));
    }
    if (!ended.empty()) co_return already_finished_result(call, std::move(ended));
  } catch (const std::exception&) {
    // A look that failed is taken again at the next event.
  }
  co_return std::nullopt;
}

// A watched target's completion, as the wait's answer.
kelvo_api::tools::ToolResult completion_result(const kelvo_api::tools::ToolCall& call,
                                               const std::string& caller_thread_id,
                                               const std::string& caller_turn_id, const AgentTarget& target,
                                               const kelvo_api::events::domain_events::TeamMemberCompleted& completed) {
  Json record = Json::object();
  record["team_id"] = completed.team_id;
  record["member_id"] = completed.member_id;
  record["thread_id"] = completed.member_thread_id;
  record["agent_path"] = optional_text(target.member.agent_path);
  record["task_name"] = optional_text(target.member.task_name);
  record["turn_id"] = optional_text(completed.turn_id);
  record["status"] = kelvo_base::to_json(completed.status);
  record["final_message"] = optional_text(completed.final_message);
  record["terminal_error"] = optional_text(completed.error);
  Json agents = Json::array();
  agents.push_back(std::move(record));
  Json value = Json::object();
  value["timed_out"] = false;
  value["agents"] = std::move(agents);
  value["parent_thread_id"] = caller_thread_id;
  value["parent_turn_id"] = caller_turn_id;
  return control_ok(call, "subagent completed", std::move(value));
}

}  // namespace

Task<kelvo_api::tools::ToolResult> wait_agent_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                   std::string caller_thread_id, std::string caller_turn_id,
                                                   Json arguments) {
  WaitAgentArgs args;
  try {
    args = kelvo_base::from_json<WaitAgentArgs>(arguments);
  } catch (const std::exception& error) {
    co_return control_error(call, "invalid_arguments", error.what());
  }
  const std::uint64_t timeout_ms = args.timeout_ms.value_or(kDefaultTimeoutMs);
  if (timeout_ms < kMinTimeoutMs || timeout_ms > kMaxTimeoutMs) {
    co_return control_error(call, "invalid_arguments",
                            "timeout_ms must be between " + std::to_string(kMinTimeoutMs) + " and " +
                                std::to_string(kMaxTimeoutMs));
  }
  kelvo_api::events::EventReceiver events = runtime.subscribe_events();
  const bool named = args.target.has_value();
  std::vector<AgentTarget> targets;
  try {
    auto computing = wait_targets(runtime, caller_thread_id, args.target);
    targets = co_await std::move(computing);
  } catch (const std::exception& error) {
    co_return control_error(call, "unknown_agent", error.what());
  }
  if (targets.empty()) {
    Json value = Json::object();
    value["timed_out"] = false;
    value["agents"] = Json::array();
    co_return control_ok(call, "no subagents to wait for", std::move(value));
  }
  const auto pending = [](const AgentTarget& t) { return !finished(t.member.status); };
  if (!named && std::any_of(targets.begin(), targets.end(), pending)) std::erase_if(targets, std::not_fn(pending));
  // Moved, not copied: a finished member's final message may be huge, and
  // the targets are not needed once one has finished.
  std::vector<AgentTarget> done;
  for (auto& target : targets) {
    if (!pending(target)) done.push_back(std::move(target));
  }
  if (!done.empty()) co_return already_finished_result(call, std::move(done));
  auto checking = has_pending_mailbox_activity(runtime, caller_thread_id, caller_turn_id);
  if (co_await std::move(checking)) {
    co_return wait_activity_result(call, caller_thread_id, caller_turn_id, std::move(targets));
  }

  // The runtime's clock of waits, so that a test moves time on by hand. A
  // receive that loses the race consumes nothing.
  const std::shared_ptr<const compaction::CompactionClock> clock = runtime.compaction_clock();
  const auto deadline = clock->now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Looked at before each receive: an event already waiting wins the race
    // before the timer starts, so a bus that never falls quiet would hold
    // the wait past its limit.
    if (clock->now() >= deadline) break;
    auto receiving = events.recv();
    // Loses to nearly every event: cancelled, it raises nothing.
    kelvo_base::QuietWait sleeping(clock->sleep_until_or_cancelled(deadline));
    auto first = kelvo_base::select(std::move(receiving), std::move(sleeping));
    auto raced = co_await std::move(first);
    if (raced.index() == 1) break;
    std::optional<kelvo_api::events::EventRecvResult> got(std::move(std::get<0>(raced)));
    if (got->is_closed()) break;
    if (got->is_lagged()) {
      // Skipped events may have held a completion: the statuses tell.
      auto looking = finished_after_lag(runtime, call, caller_thread_id, args.target, targets);
      if (auto answer = co_await std::move(looking)) co_return std::move(*answer);
      continue;
    }
    if (!got->has_value()) continue;
    const kelvo_api::events::EventEnvelope& envelope = got->value();
    if (const auto* steered = kelvo_api::events::get_if<EventKind::TurnSteered>(envelope.event)) {
      if (steered->thread_id != caller_thread_id) continue;
      try {
        auto computing = wait_targets(runtime, caller_thread_id, args.target);
        targets = co_await std::move(computing);
      } catch (const std::exception&) {
        // The targets as last known: the steer's answer still goes back.
      }
      co_return wait_activity_result(call, caller_thread_id, caller_turn_id, std::move(targets));
    }
    const auto* completed = kelvo_api::events::get_if<EventKind::TeamMemberCompleted>(envelope.event);
    if (completed == nullptr) continue;
    const auto target = std::find_if(targets.begin(), targets.end(), [&](const AgentTarget& t) {
      return t.team_id == completed->team_id && t.member.id == completed->member_id;
    });
    if (target == targets.end()) continue;
    co_return completion_result(call, caller_thread_id, caller_turn_id, *target, *completed);
  }
  Json value = Json::object();
  value["timed_out"] = true;
  value["agents"] = Json::array();
  value["parent_thread_id"] = caller_thread_id;
  value["parent_turn_id"] = caller_turn_id;
  co_return control_ok(call, "wait timed out", std::move(value));
}

}  // namespace kelvo_core::runtime::agent_control
