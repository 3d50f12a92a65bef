// What an approval prompt shows of a call: the command and its folder, the
// files a write touches with the change, an MCP tool's server and its
// arguments. Read from the call's arguments alone, before it runs.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_api/tools.hpp"

namespace kelvo_core::tool_calls {

// `root` is the folder a relative working folder or path is taken from.
kelvo_api::events::core_events::ApprovalSubject approval_subject(const kelvo_api::tools::ToolCall& call,
                                                                 kelvo_api::tools::ToolSource source,
                                                                 const std::optional<std::string>& root);

}  // namespace kelvo_core::tool_calls
