// Running a registered tool directly, outside a model turn (hook handlers).
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_core::runtime {

kelvo_base::Task<kelvo_api::tools::ToolResult> Runtime::execute_workflow_tool(std::string thread_id,
                                                                              std::string tool_name,
                                                                              kelvo_base::Json arguments) {
  std::shared_ptr<kelvo_api::tools::ToolExecutor> tool = tool_registry_.get(tool_name);
  if (!tool) throw kelvo_base::Error("tool not found: " + tool_name);
  kelvo_api::tools::ToolCall call;
  call.id = "slash-" + tool_name;
  call.name = tool_name;
  call.raw_arguments = kelvo_base::to_json_string(arguments);
  call.arguments = std::move(arguments);
  call.thread_id = thread_id;
  call.turn_id = "slash-command";
  // One copy of the settings: a change during the run does not reach it.
  const RuntimeConfig settings = config();
  std::optional<std::string> workspace;
  if (settings.workspace) workspace = settings.workspace->string();
  auto context = tool_execution_context(std::move(thread_id), "slash-command", settings.policy_mode,
                                        std::move(workspace), settings.command_shell);
  co_return co_await tool->execute(std::move(call), std::move(context));
}

}  // namespace kelvo_core::runtime
