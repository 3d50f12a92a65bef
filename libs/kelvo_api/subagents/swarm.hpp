// Agent swarms: one "agent_swarm" tool call that launches many sub-agents at
// once. This header holds the runtime limits of a swarm, the misuses of the
// tool among the calls of one model response with their denial texts, the
// outcome of a swarm with the tagged text handed back to the model, and the
// swarm and mode events with the `AgentSwarmProgressSink` through which a
// running swarm reports its counts. The request and its child specs are in
// swarm_spec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::subagents::swarm {

// The limits under which the tool runs one swarm. The resolver of the
// `[agent_swarm]` settings fills it (the initial values here are the ones it
// uses when nothing is configured) and calls clamped() last.
struct AgentSwarmConfig {
  std::uint64_t max_subagents = 128;  // children (spawned plus resumed) one call may ask for
  std::uint64_t initial_launch_limit = 5;
  std::uint64_t launch_interval_ms = 700;
  std::optional<std::uint64_t> max_concurrency;
  std::optional<std::uint64_t> child_timeout_seconds;
  std::uint64_t rate_limit_max_retries = 4;
  std::uint64_t rate_limit_base_backoff_ms = 3000;
  std::uint64_t rate_limit_shrink_interval_ms = 2000;
  std::uint64_t rate_limit_recovery_interval_ms = 180000;

  static constexpr std::uint64_t kMaxSubagentsCeiling = 128;
  static constexpr std::uint64_t kMaxRateLimitRetries = 8;

  // The configuration bounded so that every input, all zeros included, is
  // usable: max_subagents 1 to 128, initial_launch_limit and the present
  // max_concurrency and child_timeout_seconds at least 1,
  // rate_limit_max_retries at most 8; the rest unchanged.
  AgentSwarmConfig clamped() const;

  friend bool operator==(const AgentSwarmConfig&, const AgentSwarmConfig&) = default;
};

// The limit that max_subagents gives: 0 counts as 1, above 128 as 128.
std::uint64_t effective_max_subagents(std::uint64_t max_subagents) noexcept;

// ---------------------------------------------------------------------------
// Misuse among the tool calls of one model response.

inline constexpr std::string_view kAgentSwarmToolName = "agent_swarm";

enum class AgentSwarmBatchViolation : std::uint8_t {
  MultipleSwarms,                // two or more agent_swarm calls, nothing else
  MultipleSwarmsWithOtherTools,  // two or more agent_swarm calls and another tool
  SwarmWithOtherTools,           // one agent_swarm call and another tool
};

// The text every tool call of the refused response gets as its result.
std::string_view deny_message(AgentSwarmBatchViolation violation) noexcept;

// Which violation, if any, the tool names of one response commit (names are
// compared with "agent_swarm" exactly).
std::optional<AgentSwarmBatchViolation> find_batch_violation(std::span<const std::string> tool_names) noexcept;

// ---------------------------------------------------------------------------
// Outcome

// How a child comes about: made from an item, or continuing a sub-agent.
enum class AgentSwarmChildKind : std::uint8_t { Spawn, Resume };
constexpr auto json_enum(kelvo_base::JsonTag<AgentSwarmChildKind>) {
  return kelvo_base::enum_names<AgentSwarmChildKind>(
      "AgentSwarmChildKind", {{AgentSwarmChildKind::Spawn, "spawn"}, {AgentSwarmChildKind::Resume, "resume"}});
}

enum class AgentSwarmChildOutcome : std::uint8_t { Completed, Failed, Aborted };
constexpr auto json_enum(kelvo_base::JsonTag<AgentSwarmChildOutcome>) {
  using O = AgentSwarmChildOutcome;
  return kelvo_base::enum_names<O>("AgentSwarmChildOutcome",
                                   {{O::Completed, "completed"}, {O::Failed, "failed"}, {O::Aborted, "aborted"}});
}

enum class AgentSwarmChildState : std::uint8_t { Started, NotStarted };
constexpr auto json_enum(kelvo_base::JsonTag<AgentSwarmChildState>) {
  using S = AgentSwarmChildState;
  return kelvo_base::enum_names<S>("AgentSwarmChildState", {{S::Started, "started"}, {S::NotStarted, "not_started"}});
}

// The outcome of one child.
struct AgentSwarmChildResult {
  std::uint64_t index = 0;  // of the child's spec
  AgentSwarmChildKind kind = AgentSwarmChildKind::Spawn;
  std::optional<std::string> item;      // a spawned child's item
  std::optional<std::string> agent_id;  // what resume_agent_ids takes to continue it
  AgentSwarmChildOutcome outcome = AgentSwarmChildOutcome::Completed;
  std::optional<AgentSwarmChildState> state;
  std::string body;  // the final text, or what explains the failure or abort
  std::optional<inference_events::TokenUsage> usage;
  friend bool operator==(const AgentSwarmChildResult&, const AgentSwarmChildResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmChildResult>) {
  using kelvo_base::field;
  using C = AgentSwarmChildResult;
  return kelvo_base::record<C>("AgentSwarmChildResult", field("index", &C::index), field("kind", &C::kind),
                               field("item", &C::item).skip_if_absent(),
                               field("agent_id", &C::agent_id).skip_if_absent(), field("outcome", &C::outcome),
                               field("state", &C::state).skip_if_absent(), field("body", &C::body),
                               field("usage", &C::usage).skip_if_absent());
}

// The outcome of a whole swarm; the counts add up to the number of children.
struct AgentSwarmResult {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t aborted = 0;
  std::vector<AgentSwarmChildResult> children;  // in spec order

  // "completed: 2, aborted: 1": the non-zero counts, or "completed: 0".
  std::string summary_line() const;
  // The tagged text for the model: <agent_swarm_result>, the summary, a
  // resume hint when an unfinished child can be continued, one <subagent>
  // entry per child, lines joined with "\n".
  std::string render_text() const;

  friend bool operator==(const AgentSwarmResult&, const AgentSwarmResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmResult>) {
  using kelvo_base::field;
  using R = AgentSwarmResult;
  return kelvo_base::record<R>("AgentSwarmResult", field("completed", &R::completed), field("failed", &R::failed),
                               field("aborted", &R::aborted), field("children", &R::children));
}

// Safe inside a double-quoted attribute: & " < > become entities ("&" first,
// so inserted entities are not escaped again); nothing else changes.
std::string escape_xml_attr(std::string_view text);

// ---------------------------------------------------------------------------
// Events (snake_case keys)

// What switched agent-swarm mode.
enum class AgentSwarmModeTrigger : std::uint8_t { Manual, Task, Tool };
constexpr auto json_enum(kelvo_base::JsonTag<AgentSwarmModeTrigger>) {
  using T = AgentSwarmModeTrigger;
  return kelvo_base::enum_names<T>("AgentSwarmModeTrigger",
                                   {{T::Manual, "manual"}, {T::Task, "task"}, {T::Tool, "tool"}});
}

// What switched ultra mode.
enum class UltraModeTrigger : std::uint8_t { Manual, Task };
constexpr auto json_enum(kelvo_base::JsonTag<UltraModeTrigger>) {
  return kelvo_base::enum_names<UltraModeTrigger>(
      "UltraModeTrigger", {{UltraModeTrigger::Manual, "manual"}, {UltraModeTrigger::Task, "task"}});
}

// "agent_swarm.mode_changed": the thread's agent-swarm mode was switched.
struct AgentSwarmModeChanged {
  std::string thread_id;
  std::optional<std::string> turn_id;  // the turn of the change, when there is one
  bool enabled = false;                // the mode's new state
  AgentSwarmModeTrigger trigger = AgentSwarmModeTrigger::Manual;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AgentSwarmModeChanged&, const AgentSwarmModeChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmModeChanged>) {
  using kelvo_base::field;
  using E = AgentSwarmModeChanged;
  return kelvo_base::record<E>("AgentSwarmModeChanged", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("enabled", &E::enabled),
                               field("trigger", &E::trigger), field("timestamp", &E::timestamp));
}

// "ultra.mode_changed": the thread's ultra mode was switched.
struct UltraModeChanged {
  std::string thread_id;
  std::optional<std::string> turn_id;
  bool enabled = false;
  UltraModeTrigger trigger = UltraModeTrigger::Manual;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const UltraModeChanged&, const UltraModeChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UltraModeChanged>) {
  using kelvo_base::field;
  using E = UltraModeChanged;
  return kelvo_base::record<E>("UltraModeChanged", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("enabled", &E::enabled),
                               field("trigger", &E::trigger), field("timestamp", &E::timestamp));
}

// "agent_swarm.started"
struct AgentSwarmStarted {
  std::string thread_id;  // of the turn that called the tool
  std::string turn_id;
  std::string tool_id;  // the agent_swarm call
  std::uint64_t child_count = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AgentSwarmStarted&, const AgentSwarmStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmStarted>) {
  using kelvo_base::field;
  using E = AgentSwarmStarted;
  return kelvo_base::record<E>("AgentSwarmStarted", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("tool_id", &E::tool_id),
                               field("child_count", &E::child_count), field("timestamp", &E::timestamp));
}

// The running counts of a swarm: children in all, and those ended so far
// with each outcome.
struct AgentSwarmProgressSnapshot {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t aborted = 0;
  friend bool operator==(const AgentSwarmProgressSnapshot&, const AgentSwarmProgressSnapshot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmProgressSnapshot>) {
  using kelvo_base::field;
  using S = AgentSwarmProgressSnapshot;
  return kelvo_base::record<S>("AgentSwarmProgressSnapshot", field("total", &S::total),
                               field("completed", &S::completed), field("failed", &S::failed),
                               field("aborted", &S::aborted));
}

// "agent_swarm.progress"
struct AgentSwarmProgress {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  AgentSwarmProgressSnapshot snapshot;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AgentSwarmProgress&, const AgentSwarmProgress&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmProgress>) {
  using kelvo_base::field;
  using E = AgentSwarmProgress;
  return kelvo_base::record<E>("AgentSwarmProgress", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("tool_id", &E::tool_id),
                               field("snapshot", &E::snapshot), field("timestamp", &E::timestamp));
}

// "agent_swarm.completed": the final counts.
struct AgentSwarmCompleted {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t aborted = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AgentSwarmCompleted&, const AgentSwarmCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentSwarmCompleted>) {
  using kelvo_base::field;
  using E = AgentSwarmCompleted;
  return kelvo_base::record<E>("AgentSwarmCompleted", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("tool_id", &E::tool_id),
                               field("completed", &E::completed), field("failed", &E::failed),
                               field("aborted", &E::aborted), field("timestamp", &E::timestamp));
}

// Where a running swarm reports its counts. Shared by every task of a swarm
// and called from any thread; keeps no per-call state. emit_progress never
// throws: a failure to publish stays inside the sink.
class AgentSwarmProgressSink {
 public:
  virtual ~AgentSwarmProgressSink() = default;

  virtual kelvo_base::Task<void> emit_progress(std::string thread_id, std::string turn_id,
                                               std::string tool_call_id, AgentSwarmProgressSnapshot snapshot) = 0;
};

}  // namespace kelvo_api::subagents::swarm
