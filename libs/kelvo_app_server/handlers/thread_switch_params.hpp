// Params of the per-thread (or runtime-wide) ultra-mode and agent-swarm
// switches.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server {

// No thread id: the runtime-wide switch.
struct ThreadSetUltraModeParams {
  std::optional<std::string> thread_id;
  // The record below marks no default for this field, unlike trigger.
  bool enabled = false;
  kelvo_api::subagents::swarm::UltraModeTrigger trigger = kelvo_api::subagents::swarm::UltraModeTrigger::Manual;
  friend bool operator==(const ThreadSetUltraModeParams&, const ThreadSetUltraModeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetUltraModeParams>) {
  using kelvo_base::field;
  using P = ThreadSetUltraModeParams;
  // An empty thread id is left out of the JSON, so the runtime-wide form has no threadId key. A
  // request without a trigger keeps Manual, the member's initial value.
  return kelvo_base::record<P>("ThreadSetUltraModeParams", field("threadId", &P::thread_id).skip_if_absent(),
                               field("enabled", &P::enabled), field("trigger", &P::trigger).with_default());
}

// Has the same shape as the ultra-mode params but its own trigger type. Here too a missing thread
// id selects the runtime-wide switch.
struct ThreadSetAgentSwarmModeParams {
  std::optional<std::string> thread_id;
  bool enabled = false;
  kelvo_api::subagents::swarm::AgentSwarmModeTrigger trigger = kelvo_api::subagents::swarm::AgentSwarmModeTrigger::Manual;
  friend bool operator==(const ThreadSetAgentSwarmModeParams&, const ThreadSetAgentSwarmModeParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetAgentSwarmModeParams>) {
  using kelvo_base::field;
  using P = ThreadSetAgentSwarmModeParams;
  // Keeps the same keys and the same optional parts as the ultra-mode record, so clients can build
  // both requests alike.
  return kelvo_base::record<P>("ThreadSetAgentSwarmModeParams", field("threadId", &P::thread_id).skip_if_absent(),
                               field("enabled", &P::enabled), field("trigger", &P::trigger).with_default());
}

}  // namespace kelvo_app_server
