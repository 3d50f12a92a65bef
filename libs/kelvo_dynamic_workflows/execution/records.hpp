// What one run of a workflow script hands back: its definition with the
// phases it started, the agent launches it declared, the checkpoints it
// saved and its report. The planner turns the launches into agents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
#include "kelvo_dynamic_workflows/store.hpp"

namespace kelvo_dynamic_workflows::execution {

// One child agent the script asked for.
struct WorkflowAgentLaunch {
  std::uint32_t index = 0;  // position in ctx.agents.map, 0 for ctx.agents.run
  std::string role;
  std::string lane;                  // as the script wrote it
  std::optional<std::string> phase;  // current when the launch was declared
  std::string description;           // may be empty
  std::string prompt;                // may be empty
  std::optional<std::string> model;
  std::uint64_t timeout_seconds = 0;
  kelvo_base::Json input;  // the item of ctx.agents.map, null otherwise
  std::string output;      // the name the result is known by
  friend bool operator==(const WorkflowAgentLaunch&, const WorkflowAgentLaunch&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowAgentLaunch>) {
  using kelvo_base::field;
  using L = WorkflowAgentLaunch;
  return kelvo_base::record<L>("WorkflowAgentLaunch", field("index", &L::index), field("role", &L::role),
                               field("lane", &L::lane), field("phase", &L::phase),
                               field("description", &L::description), field("prompt", &L::prompt),
                               field("model", &L::model), field("timeoutSeconds", &L::timeout_seconds),
                               field("input", &L::input).with_default(), field("output", &L::output));
}

struct WorkflowExecution {
  script::WorkflowDefinition definition;
  std::string report;
  std::vector<std::string> phases;  // in the order the handler started them, repeats kept
  std::vector<WorkflowAgentLaunch> agent_launches;
  std::vector<store::WorkflowCheckpoint> checkpoints;  // saved during this run only
};

}  // namespace kelvo_dynamic_workflows::execution
