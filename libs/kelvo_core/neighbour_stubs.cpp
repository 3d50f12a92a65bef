// Minimal stand-ins for runtime functions whose real bodies are still being
// written in another part of this library. Each is marked with the folder
// that owns it; the owner deletes its stand-in when the real one lands.

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"

namespace kelvo_core::runtime {

// stand-in: owner engine (declared ahead by threads)
kelvo_base::Task<kelvo_api::tools::ToolResult> Runtime::execute_workflow_tool(std::string thread_id,
                                                                              std::string tool_name,
                                                                              kelvo_base::Json arguments) {
  auto tool = tool_registry_.get(tool_name);
  if (!tool) throw kelvo_base::Error("unknown tool " + tool_name);
  kelvo_api::tools::ToolCall call;
  call.id = "workflow-" + tool_name;
  call.name = tool_name;
  call.arguments = std::move(arguments);
  co_return co_await tool->execute(std::move(call), kelvo_api::tools::ToolExecutionContext(std::move(thread_id),
                                                                                           "slash-command"));
}

// stand-in: owner store (declared ahead by threads)
kelvo_base::Task<void> Runtime::account_usage_event(kelvo_api::events::KelvoEvent&) { co_return; }

}  // namespace kelvo_core::runtime
