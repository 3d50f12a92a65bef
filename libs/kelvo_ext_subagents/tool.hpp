// The `task` tool: hands one piece of work to a configured sub-agent role
// and brings back its final message, usage and exit reason. The contributor
// also registers `agent_swarm` and, when asked, one `task_<role>` tool per
// role.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/tools.hpp"

namespace kelvo_ext_subagents::tool {

// A refusal as a result: content = message, data {"error": {"kind", "message"}}.
kelvo_api::tools::ToolResult error_result(std::string call_id, std::string tool_name, std::string_view code,
                                          std::string message);

// The tools that change files or run processes; plan mode keeps them from
// sub-agents.
using kelvo_api::subagents::dispatcher::is_state_changing_tool;

// In plan mode: the refusal message when the child would hold a
// state-changing tool: one the request names, or one the role declares that
// the request's lists and lane let through. Nothing when the child stays
// read-only.
std::optional<std::string> plan_mode_refusal(
    const kelvo_api::subagents::dispatcher::SubagentDispatcher& dispatcher,
    const std::optional<std::string>& agent_type, const kelvo_api::subagents::dispatcher::SubagentRequest& request);

class TaskTool final : public kelvo_api::tools::ToolExecutor {
 public:
  TaskTool(std::string name, std::optional<std::string> fixed_subagent_type,
           std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher)
      : name_(std::move(name)), fixed_type_(std::move(fixed_subagent_type)), dispatcher_(std::move(dispatcher)) {}

  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Exclusive;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  std::string name_;
  std::optional<std::string> fixed_type_;
  std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher_;
};

struct TaskToolConfig {
  kelvo_api::subagents::swarm::AgentSwarmConfig agent_swarm;
  std::string id = "kelvo-subagents-task";
  bool register_role_tools = false;
  bool agent_swarm_enabled = true;
};

class TaskToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  TaskToolContributor(TaskToolConfig config,
                      std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher)
      : config_(std::move(config)), dispatcher_(std::move(dispatcher)) {}

  std::string id() const override { return config_.id; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

 private:
  TaskToolConfig config_;
  std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher_;
};

}  // namespace kelvo_ext_subagents::tool
