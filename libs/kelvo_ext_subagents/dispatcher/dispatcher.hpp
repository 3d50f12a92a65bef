// The in-process sub-agent dispatcher: admits a child at a bounded depth and
// concurrency, runs its own inference and tool rounds inside the caller's
// task under a time-out, and reports it through the caller's trace sink. A
// child is never a thread of the thread store: it lives only inside the
// dispatch call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tool_gate.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_ext_subagents/dispatcher/policy.hpp"

namespace kelvo_ext_subagents::dispatcher {

using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentRequest;
using kelvo_api::subagents::dispatcher::SubagentResult;

struct InProcessDispatcherConfig {
  std::string id = "in-process-subagents";
  std::string default_agent = "explore";  // when a request names no type
  std::string default_model = "mock";     // when neither request nor definition names one
  std::optional<std::string> default_provider;
  std::uint64_t max_concurrent = 16;  // children at once, process-wide; base of the lane limits
  std::uint64_t max_depth = 1;        // a dispatch runs only below this depth
  std::uint64_t default_timeout_seconds = 180;
  std::uint64_t max_result_chars = 4000;
  std::uint32_t max_turns = 8;
  bool include_transcript = false;
};

// The engines a child may run on; the first inserted is the default.
class InferenceEngineRegistry {
 public:
  void insert(std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine);
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> get(const std::string& id) const;
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> default_engine() const;
  const std::optional<std::string>& default_id() const noexcept { return default_id_; }

 private:
  std::optional<std::string> default_id_;
  std::map<std::string, std::shared_ptr<kelvo_api::inference_engine::InferenceEngine>> engines_;
};

// The services a tool call hands on to the work it starts.
kelvo_api::tools::ToolExecutionHandles handles_of(const kelvo_api::tools::ToolExecutionContext& context);

// The handles a child's tools receive: the parent's, without its trace sink,
// goal controller and swarm progress sink, so that a child can speak for
// neither the parent's traces nor its goal.
kelvo_api::tools::ToolExecutionHandles child_tool_handles(const kelvo_api::tools::ToolExecutionHandles& parent);

// The execution barrier a child's tools receive. It hands the tool gate of
// the turn that started the first child through (a child's tools take their
// permits beside the turns' own), and it carries how deep the child runs: a
// dispatch made with a child's handles (its own `task` call) starts one level
// further down, whichever thread or task it runs on.
class ChildToolGate final : public kelvo_api::tools::ToolGate {
 public:
  // `parent` is the barrier of the dispatching call; a child's gate is
  // looked through, so gates never stack.
  ChildToolGate(const std::shared_ptr<kelvo_api::tools::ToolExecutionBarrier>& parent, std::uint64_t depth);
  std::uint64_t depth() const noexcept { return depth_; }
  const std::shared_ptr<kelvo_api::tools::ToolExecutionBarrier>& turn_barrier() const noexcept { return turn_; }
  kelvo_base::Task<std::unique_ptr<Permit>> acquire_shared() override;
  kelvo_base::Task<std::unique_ptr<Permit>> acquire_exclusive() override;

 private:
  std::shared_ptr<kelvo_api::tools::ToolExecutionBarrier> turn_;
  std::uint64_t depth_;
};

// The nesting depth of a dispatch made with `handles`: a child's depth when
// they are a child's, else 0.
std::uint64_t dispatch_depth(const kelvo_api::tools::ToolExecutionHandles& handles);

class InProcessDispatcher final : public kelvo_api::subagents::dispatcher::SubagentDispatcher,
                                  public std::enable_shared_from_this<InProcessDispatcher> {
 public:
  // Throws kelvo_base::Error "max_concurrent must be at least 1" or
  // "duplicate subagent definition".
  static std::shared_ptr<InProcessDispatcher> create(InProcessDispatcherConfig config,
                                                     std::vector<SubagentDefinition> definitions,
                                                     InferenceEngineRegistry engines,
                                                     kelvo_api::tools::ToolRegistry tools);

  std::string id() const override { return config_.id; }
  std::vector<SubagentDefinition> definitions() const override;
  kelvo_base::Task<SubagentResult> dispatch(std::string parent_thread_id, std::string parent_turn_id,
                                            SubagentRequest request) override;
  kelvo_base::Task<SubagentResult> dispatch_traced(std::string parent_thread_id, std::string parent_turn_id,
                                                   SubagentRequest request,
                                                   std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink) override;
  kelvo_base::Task<SubagentResult> dispatch_with_context(std::string parent_thread_id, std::string parent_turn_id,
                                                         SubagentRequest request,
                                                         std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink,
                                                         kelvo_api::tools::ToolExecutionHandles handles) override;

  const InProcessDispatcherConfig& config() const noexcept { return config_; }
  // Children running now, process-wide.
  std::uint64_t running() const;

  struct ChildRun;  // what the child loop is handed

 private:
  InProcessDispatcher(InProcessDispatcherConfig config, std::map<std::string, SubagentDefinition> definitions,
                      InferenceEngineRegistry engines, kelvo_api::tools::ToolRegistry tools);

  kelvo_base::Task<SubagentResult> run_dispatch(std::string parent_thread_id, std::string parent_turn_id,
                                                SubagentRequest request,
                                                std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink,
                                                kelvo_api::tools::ToolExecutionHandles handles);
  kelvo_base::Task<SubagentResult> run_child_loop(std::shared_ptr<ChildRun> run);

  class PermitGuard;

  InProcessDispatcherConfig config_;
  std::map<std::string, SubagentDefinition> definitions_;
  InferenceEngineRegistry engines_;
  kelvo_api::tools::ToolRegistry tools_;
  std::shared_ptr<policy::LaneMap> lanes_ = std::make_shared<policy::LaneMap>();

  mutable std::mutex mutex_;  // guards permits_used_
  std::uint64_t permits_used_ = 0;
};

}  // namespace kelvo_ext_subagents::dispatcher
