// The tool gate of a runtime, as work that a tool call starts sees it: the
// permits its own tool calls take so that they run beside or apart from the
// turns' tool calls. A runtime's execution barrier is one; a barrier that is
// not a gate lets the calls through at once.
#pragma once

#include <memory>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::tools {

class ToolGate : public ToolExecutionBarrier {
 public:
  // Held while the call runs; dropping it gives the permits back.
  class Permit {
   public:
    virtual ~Permit() = default;
  };

  // One permit: the call runs beside the others that hold one.
  virtual kelvo_base::Task<std::unique_ptr<Permit>> acquire_shared() = 0;
  // Every permit: the call runs alone. Waits for the running calls to end.
  virtual kelvo_base::Task<std::unique_ptr<Permit>> acquire_exclusive() = 0;
};

}  // namespace kelvo_api::tools
