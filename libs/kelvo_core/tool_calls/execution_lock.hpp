// The runtime's tool execution lock: one shared/exclusive lock per runtime.
// Shared tool calls hold it together; an exclusive call waits for every
// running shared call and keeps new ones out while it runs. Waiting writers
// are preferred so that a stream of shared calls cannot starve one.
#pragma once

#include "kelvo_base/async/mutex.hpp"

namespace kelvo_core::tool_calls {

using ToolExecutionLock = kelvo_base::AsyncSharedMutex;

}  // namespace kelvo_core::tool_calls
