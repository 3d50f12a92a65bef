// How one call of a tool holds the runtime's tool execution lock. Most tools
// run every call in their one execution mode; a tool that can tell from a
// call's arguments that it changes nothing (a shell line that only reads)
// says so per call, and that call runs beside the shared ones. Scheduling
// still goes by the tool's own mode.
#pragma once

#include "kelvo_api/tools.hpp"

namespace kelvo_api::tools {

// Implemented beside ToolExecutor by a tool whose calls' modes differ.
class PerCallExecutionMode {
 public:
  virtual ToolExecutionMode call_execution_mode(const ToolCall& call, const ToolExecutionContext& context) const = 0;

 protected:
  ~PerCallExecutionMode() = default;
};

// The mode `call` of `tool` runs in: the tool's own unless it says per call.
inline ToolExecutionMode call_execution_mode(const ToolExecutor& tool, const ToolCall& call,
                                             const ToolExecutionContext& context) {
  if (const auto* per_call = dynamic_cast<const PerCallExecutionMode*>(&tool)) {
    return per_call->call_execution_mode(call, context);
  }
  return tool.execution_mode();
}

}  // namespace kelvo_api::tools
