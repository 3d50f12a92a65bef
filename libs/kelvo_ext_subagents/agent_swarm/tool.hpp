// The `agent_swarm` tool: one new child per item of a list, each with the
// same prompt template filled with its item, plus children that continue
// earlier sub-agents, all through the dispatcher under the swarm runner.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_ext_subagents/agent_swarm/runner.hpp"

namespace kelvo_ext_subagents::agent_swarm {

// Runs each child through a dispatcher and recognises provider rate limits
// in its failures.
class DispatcherChildLauncher final : public AgentSwarmChildLauncher {
 public:
  struct Settings {
    std::optional<std::uint64_t> child_timeout_seconds;
    std::string parent_thread_id;
    std::string parent_turn_id;
    std::string swarm_description;
    kelvo_api::tools::ToolExecutionHandles handles;
    std::optional<std::string> subagent_type;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher;
    std::shared_ptr<kelvo_api::trace::SubagentTraceSink> trace_sink;
  };
  explicit DispatcherChildLauncher(Settings settings) : settings_(std::move(settings)) {}
  kelvo_base::Task<ChildRun> launch(AgentSwarmChildSpec spec) const override;

 private:
  Settings settings_;
};

// Whether a failure message reads as a provider rate limit.
bool is_rate_limit_message(std::string_view message);

// The JSON form the tool reports: every key written, absent values as null.
kelvo_base::Json swarm_result_json(const AgentSwarmResult& result);

class AgentSwarmTool final : public kelvo_api::tools::ToolExecutor {
 public:
  AgentSwarmTool(AgentSwarmConfig config,
                 std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher,
                 std::shared_ptr<const SwarmTimer> timer = steady_swarm_timer())
      : config_(config), dispatcher_(std::move(dispatcher)), timer_(std::move(timer)) {}

  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Exclusive;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  AgentSwarmConfig config_;
  std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher_;
  std::shared_ptr<const SwarmTimer> timer_;
};

}  // namespace kelvo_ext_subagents::agent_swarm
