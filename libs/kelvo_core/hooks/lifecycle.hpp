// Lifecycle hooks: the hook events that are moments in a thread's life
// rather than tool calls. Their decisions are ignored; their runs show as
// "hook.run_recorded" events.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/hooks/runner.hpp"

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
// The same through `host`, with the input built only when a handler
// matches: for an input that holds a large text (the prompt), which most
// runs never need.
kelvo_base::Task<void> run_lifecycle_with(HookHost& host, std::string thread_id, std::string turn_id,
                                          std::string event_name, std::optional<std::string> workspace_root,
                                          std::optional<std::string> matcher_target,
                                          std::function<kelvo_base::Json()> make_input);

// The tool-call events for one call: "PreToolUse" (input: the call's
// arguments) or "PostToolUse" (input: {"toolOutput": text}), identified by
// the call's id and name and matched on its name. Handlers run in order; for
// "PreToolUse" the first block stops the rest, and each updated input
// replaces the previous one (the last wins). Other events' decisions are
// returned as they come but callers ignore them. Never fails.
kelvo_base::Task<PreToolUseDecision> run_tool_use_hooks(runtime::Runtime& runtime, std::string event_name,
                                                        std::string thread_id, std::string turn_id,
                                                        std::string call_id, std::string tool_name,
                                                        std::optional<std::string> workspace_root,
                                                        kelvo_base::Json input);

}  // namespace kelvo_core::hooks
