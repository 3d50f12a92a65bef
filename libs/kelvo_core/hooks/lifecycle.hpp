// Lifecycle hooks: the hook events that are moments in a thread's life
// rather than tool calls. Their decisions are ignored; their runs show as
// "hook.run_recorded" events.
#pragma once

#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::runtime {
class Runtime;
}  // namespace kelvo_core::runtime

namespace kelvo_core::hooks {

// Runs the handlers of one occurrence ("SessionStart", "UserPromptSubmit",
// "PermissionRequest", "SessionEnd", ...): the hook tool identity is
// "hook-<event>" and the target (else the event name). `turn_id` is
// "session" outside a turn. Never fails.
kelvo_base::Task<void> run_lifecycle(runtime::Runtime& runtime, std::string thread_id, std::string turn_id,
                                     std::string event_name, std::optional<std::string> workspace_root,
                                     std::optional<std::string> matcher_target, kelvo_base::Json input);

}  // namespace kelvo_core::hooks
