// How a tool call's result begins when the thread's runner itself could not
// be started or reached (no daemon, a missing image, a bad destination), not
// when its command failed: the model reads it in the result, and every front
// end tells the user the whole text once.
#pragma once

#include <string_view>

namespace kelvo_api::remote_runner {

inline constexpr std::string_view kWorkspaceUnavailable = "remote runner workspace is unavailable: ";

inline bool is_workspace_unavailable(std::string_view tool_result) {
  return tool_result.starts_with(kWorkspaceUnavailable);
}

}  // namespace kelvo_api::remote_runner
