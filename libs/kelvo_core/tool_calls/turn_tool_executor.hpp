// The runtime's tool executor for engines that run their own tool loop: each
// call is written into the turn's transcript and routed like a model's call,
// and the engine gets the tool's whole result (not the capped transcript
// text).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"

namespace kelvo_core::tool_calls {

class ToolCallState;

// Persists the call as a transcript item, routes it and gives back the
// tool's full result; a call refused before it ran gives the refusal text
// with null metadata. Throws what persisting or routing throws.
kelvo_base::Task<kelvo_api::tools::ToolResult> execute_engine_tool_call(
    RoutingHost& host, ToolCallState& state, std::string thread_id, std::string turn_id,
    std::optional<std::string> workspace_root, std::optional<kelvo_base::DateTime> deadline,
    kelvo_api::tools::ToolCall call);

// Created by the turn engine for one running turn and shared with its
// engine; holds no mutable state. Its calls run through the turn's routing,
// which holds the runtime as long as the engine keeps the executor.
class RuntimeTurnToolExecutor final : public kelvo_api::inference_engine::TurnToolExecutor {
 public:
  // Keeps the engine's cleanup handle for the turn (it replaces the one
  // kept before), where the turn's end waits for it.
  using KeepCleanup =
      std::function<void(std::string turn_id, std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup>)>;

  RuntimeTurnToolExecutor(std::string thread_id, std::string turn_id, std::optional<std::string> workspace_root,
                          std::optional<kelvo_base::DateTime> deadline, ToolRouting routing, KeepCleanup keep_cleanup)
      : thread_id_(std::move(thread_id)),
        turn_id_(std::move(turn_id)),
        workspace_root_(std::move(workspace_root)),
        deadline_(deadline),
        routing_(std::move(routing)),
        keep_cleanup_(std::move(keep_cleanup)) {}

  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call) const override;
  void register_provider_cleanup(
      std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup) const override;

 private:
  std::string thread_id_;
  std::string turn_id_;
  std::optional<std::string> workspace_root_;
  std::optional<kelvo_base::DateTime> deadline_;
  ToolRouting routing_;
  KeepCleanup keep_cleanup_;
};

}  // namespace kelvo_core::tool_calls
