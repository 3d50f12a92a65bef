// Internal: what the dispatcher hands its child loop.
#pragma once

#include <memory>
#include <string>

#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "kelvo_ext_subagents/dispatcher/usage.hpp"
#include "kelvo_ext_subagents/trace.hpp"

namespace kelvo_ext_subagents::dispatcher {

// Holds the state of one dispatch, shared by pointer between run_dispatch and the child loop, so
// that a failure or time-out report can still read the usage the child had gathered before it
// stopped.
struct InProcessDispatcher::ChildRun {
  SubagentRequest request;
  std::string agent_type;
  SubagentLane lane = SubagentLane::Scout;
  trace::TraceIds ids;
  kelvo_api::tools::ToolExecutionHandles handles;  // the parent's
  std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink;
  usage::DispatchUsage usage;
  std::chrono::steady_clock::time_point started;
};

}  // namespace kelvo_ext_subagents::dispatcher
