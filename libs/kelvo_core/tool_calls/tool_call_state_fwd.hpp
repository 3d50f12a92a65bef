// The runtime keeps its tool-call state behind one shared pointer, so that
// the runtime header needs only this declaration.
#pragma once

#include <memory>

#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::tool_calls {

class ToolCallState;
class RuntimeExecutionLease;
struct ToolResultSlot;
class RoutingHost;
std::shared_ptr<ToolCallState> make_tool_call_state();

// What a turn's calls route through (routing.hpp): the runtime's routing
// host, which holds the runtime while routings unwind, and the tool-call
// state.
struct ToolRouting {
  std::shared_ptr<RoutingHost> host;
  std::shared_ptr<ToolCallState> state;
};

}  // namespace kelvo_core::tool_calls
