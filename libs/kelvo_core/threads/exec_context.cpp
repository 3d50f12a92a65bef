// What a tool call runs with, and in which folder a thread works.
#include <iostream>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/local_process_runner.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/events/trace_sinks.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::runtime {

namespace {

// A running call's output as "tool.output_delta" events of its thread and
// turn, stored and sent as the runtime's other events are.
class RuntimeToolOutputSink final : public kelvo_api::tools::ToolOutputSink {
 public:
  RuntimeToolOutputSink(std::weak_ptr<Runtime> runtime, std::string thread_id, std::string turn_id)
      : runtime_(std::move(runtime)), thread_id_(std::move(thread_id)), turn_id_(std::move(turn_id)) {}

  kelvo_base::Task<void> output_delta(std::string call_id, std::string delta) override {
    // Locking gives this coroutine a share of the runtime that lasts across the await below. If
    // the runtime is already gone the output is dropped, and an empty delta makes no event.
    std::shared_ptr<Runtime> runtime = runtime_.lock();
    if (!runtime || delta.empty()) co_return;
    kelvo_api::events::domain_events::ToolOutputDelta payload{thread_id_, turn_id_, std::move(call_id),
                                                              std::move(delta), kelvo_base::DateTime::now_utc()};
    co_await runtime->emit_only(
        kelvo_api::events::make_event<kelvo_api::events::EventKind::ToolOutputDelta>(std::move(payload)));
  }

 private:
  // Weak, because a tool may hold the sink for as long as it runs and must not keep the runtime
  // alive by that.
  std::weak_ptr<Runtime> runtime_;
  std::string thread_id_;
  std::string turn_id_;
};

// Hands out a fixed path, without checking that the folder exists.
class RuntimeWorkspaceHandle final : public kelvo_api::tools::ScopedWorkspaceHandle {
 public:
  explicit RuntimeWorkspaceHandle(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path workspace_root() const override { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace

// The first caller creates the access object and later ones get the same one. The mutex covers
// both the check and the creation, so two tool calls starting together cannot end up with separate
// stores. A thread store that brings its own artifact store takes precedence over one built on the
// configured root.
std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> Runtime::context_artifact_access() {
  std::lock_guard lock(threads_->context_artifacts_mutex);
  if (!threads_->context_artifacts) {
    if (context_artifacts_.thread_store_own) {
      threads_->context_artifacts = context_artifacts_.thread_store_own->access();
    } else {
      threads_->context_artifacts = std::make_shared<context_artifacts::ContextArtifactStore>(
          context_artifacts_.root, context_artifacts_.thread_store_layout);
    }
  }
  return threads_->context_artifacts;
}

// Assembles the context for a tool call. The process runner and the sinks are made anew each time,
// while the artifact access and the execution barrier are shared between contexts.
kelvo_api::tools::ToolExecutionContext Runtime::tool_execution_context(std::string thread_id, std::string turn_id,
                                                                       kelvo_api::policy_mode::PolicyMode mode,
                                                                       std::optional<std::string> workspace_root,
                                                                       std::optional<std::string> command_shell) {
  // Both ids are moved away here, so the code below must read them from `context`; the parameters
  // no longer hold them. Each with_ call takes the context by move and returns it, hence the
  // repeated reassignment.
  kelvo_api::tools::ToolExecutionContext context(std::move(thread_id), std::move(turn_id), mode);
  // A blank shell leaves the context without one (the builder's rule).
  if (command_shell) context = std::move(context).with_command_shell(*command_shell);
  context = std::move(context).with_process_runner(std::make_shared<kelvo_api::tools::LocalProcessRunner>());
  context = std::move(context).with_context_artifacts(context_artifact_access());
  context = std::move(context).with_goal_controller(goal_controller());
  context = std::move(context).with_subagent_trace_sink(
      std::make_shared<events::RuntimeSubagentTraceSink>(bus_, thread_store_));
  context = std::move(context).with_swarm_progress_sink(
      std::make_shared<events::RuntimeAgentSwarmProgressSink>(bus_, thread_store_));
  // The barrier may be of another type, in which case the cast gives null and it is used as it
  // stands. Binding comes before the context receives the barrier, so a tool does not meet it
  // without the call state.
  if (auto* gate = dynamic_cast<threads::RuntimeToolExecutionBarrier*>(threads_->execution_barrier.get())) {
    gate->bind(tool_call_state_);
  }
  context.execution_barrier = threads_->execution_barrier;
  context.authorizer = delegated_tool_authorizer(context.thread_id, context.turn_id, workspace_root);
  context.output_sink = std::make_shared<RuntimeToolOutputSink>(self_, context.thread_id, context.turn_id);
  // Without a root no workspace handle is set here, whereas the authorizer above is given the
  // optional in either case.
  if (workspace_root) {
    context = std::move(context).with_workspace_handle(std::make_shared<RuntimeWorkspaceHandle>(*workspace_root));
  }
  return context;
}

// Picks the folder in order: the runtime's own workspace when there is no store or the thread is
// not found, otherwise the one in the thread's metadata. A missing thread is only logged, so the
// turn can go on.
kelvo_base::Task<std::string> Runtime::workspace_for_thread(std::string thread_id) {
  if (!thread_store_) co_return workspace_.string();
  // Only the metadata: the whole log of a thread with a large prompt would
  // be read and parsed on every turn for one path.
  auto load = thread_store_->load_thread_metadata(thread_id);
  std::optional<kelvo_api::thread::ThreadMetadata> loaded = co_await std::move(load);
  if (!loaded) {
    std::cerr << "thread missing while resolving workspace for " << thread_id << ": thread not found: " << thread_id
              << "; falling back to runtime workspace\n";
    co_return workspace_.string();
  }
  const auto& metadata = *loaded;
  // An active fork must still have its folder. Falling back to the runtime's workspace would let
  // the turn work on files outside the fork, so this case throws. For threads without an active
  // fork the path is returned unchecked.
  if (metadata.workspace_fork && metadata.workspace_fork->status == kelvo_api::forks::ForkStatus::Active) {
    std::error_code error;
    // The overload with an error code does not throw on a file system error; it returns false, and
    // the message below with the fork's id is raised for that case as well.
    if (!std::filesystem::is_directory(metadata.workspace, error)) {
      throw kelvo_base::Error("workspace fork " + metadata.workspace_fork->id + " is missing its workspace at " +
                              metadata.workspace +
                              "; restore it or remove the fork before running turns in this thread");
    }
  }
  co_return metadata.workspace;
}

}  // namespace kelvo_core::runtime
