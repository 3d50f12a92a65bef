// The services a process extension declares, as the runtime sees them:
// ordinary tool, inference-engine, event-sink, sub-agent and task-executor
// implementations that forward every call to the child through its
// ProcessHost. A tool call never fails: whatever goes wrong with the child
// reaches the model as an error result.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_ext_process_host/host.hpp"

namespace kelvo_ext_process_host {

class ProcessTool final : public kelvo_api::tools::ToolExecutor {
 public:
  ProcessTool(std::string provider_id, kelvo_api::tools::ToolSpec spec, std::shared_ptr<ProcessHost> host);
  kelvo_api::tools::ToolSpec spec() const override { return spec_; }
  // The child may change anything: never alongside other calls.
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  kelvo_api::tools::ToolSource source() const override { return kelvo_api::tools::ToolSource::Extension; }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  std::string provider_id_;
  kelvo_api::tools::ToolSpec spec_;
  std::shared_ptr<ProcessHost> host_;
};

class ProcessToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  ProcessToolContributor(std::string provider_id, std::vector<kelvo_api::tools::ToolSpec> tools,
                         std::shared_ptr<ProcessHost> host);
  std::string id() const override { return provider_id_; }
  // One ProcessTool per declared tool, in order; the first registration
  // failure is thrown and the rest are left out.
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

 private:
  std::string provider_id_;
  std::vector<kelvo_api::tools::ToolSpec> tools_;
  std::shared_ptr<ProcessHost> host_;
};

class ProcessInferenceEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  ProcessInferenceEngine(std::string engine_id, std::shared_ptr<ProcessHost> host);
  std::string id() const override { return engine_id_; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_engine::AgentInferenceRequest request) const override;

 private:
  std::string engine_id_;
  std::shared_ptr<ProcessHost> host_;
};

// Forwards the events whose kind passes the entry's event filter; nothing
// else starts the child.
class ProcessEventSink final : public kelvo_api::extension::EventSink {
 public:
  ProcessEventSink(std::string sink_id, std::shared_ptr<ProcessHost> host);
  std::string id() const override { return sink_id_; }
  kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) override;

 private:
  std::string sink_id_;
  std::shared_ptr<ProcessHost> host_;
};

class ProcessSubagentDispatcher final : public kelvo_api::subagents::dispatcher::SubagentDispatcher,
                                        public std::enable_shared_from_this<ProcessSubagentDispatcher> {
 public:
  // Fetches the child's definitions in the background when a runtime is
  // current (which starts the child).
  static std::shared_ptr<ProcessSubagentDispatcher> create(std::shared_ptr<ProcessHost> host, std::string id);

  std::string id() const override { return dispatcher_id_; }
  // What the child reported so far; empty until the fetch succeeded.
  std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition> definitions() const override;
  kelvo_base::Task<kelvo_api::subagents::dispatcher::SubagentResult> dispatch(
      std::string parent_thread_id, std::string parent_turn_id,
      kelvo_api::subagents::dispatcher::SubagentRequest request) override;
  kelvo_base::Task<kelvo_api::subagents::dispatcher::SubagentResult> dispatch_traced(
      std::string parent_thread_id, std::string parent_turn_id,
      kelvo_api::subagents::dispatcher::SubagentRequest request,
      std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink) override;
  // The extension runs the child out of reach of the approval flow, so the
  // dispatch itself is what the parent's user approves, under the parent's
  // mode as an extension's tool call would be ("subagents/dispatch",
  // naming the child). A refusal throws kelvo_base::Error with its reason.
  kelvo_base::Task<kelvo_api::subagents::dispatcher::SubagentResult> dispatch_with_context(
      std::string parent_thread_id, std::string parent_turn_id,
      kelvo_api::subagents::dispatcher::SubagentRequest request,
      std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink, kelvo_api::tools::ToolExecutionHandles handles) override;

 private:
  struct Cache;
  ProcessSubagentDispatcher(std::shared_ptr<ProcessHost> host, std::string id);
  kelvo_base::Task<kelvo_api::subagents::dispatcher::SubagentResult> run(
      std::string dispatch_id, std::string parent_thread_id, std::string parent_turn_id,
      kelvo_api::subagents::dispatcher::SubagentRequest request,
      std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink);

  std::string dispatcher_id_;
  std::shared_ptr<ProcessHost> host_;
  std::shared_ptr<Cache> cache_;
};

class ProcessTaskExecutor final : public kelvo_api::tasks::TaskExecutor {
 public:
  // Fetches the child's task spec in the background when a runtime is
  // current (which starts the child).
  static std::shared_ptr<ProcessTaskExecutor> create(std::shared_ptr<ProcessHost> host, std::string id);

  std::string id() const override { return executor_id_; }
  // The fetched spec, or a pending placeholder until the fetch succeeded.
  kelvo_api::tasks::TaskSpec spec() const override;
  // Abandoning the run after the child acknowledged it sends "tasks/cancel".
  kelvo_base::Task<kelvo_api::tasks::TaskExecutionResult> execute(kelvo_api::tasks::TaskExecutionContext context,
                                                                  kelvo_base::Json input) override;

 private:
  struct Cache;
  ProcessTaskExecutor(std::shared_ptr<ProcessHost> host, std::string id);

  std::string executor_id_;
  std::shared_ptr<ProcessHost> host_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace kelvo_ext_process_host
