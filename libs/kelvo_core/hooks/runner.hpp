// Runs one hook handler for one occurrence of a hook event, records the run
// as "hook.run_recorded" on the bus, and returns what the handler's output
// asks of a pending tool call (only "PreToolUse" callers act on it).
//
// Command handlers run `sh -lc <command>` with the payload on standard
// input. A waited-for command that outlives its time-out is killed with its
// whole process group and reaped; an "async" command is left to run and
// reaped by a detached waiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/hooks/config.hpp"

namespace kelvo_core::event_bus {
class EventBus;
}  // namespace kelvo_core::event_bus
namespace kelvo_core::runtime {
class Runtime;
}  // namespace kelvo_core::runtime

namespace kelvo_core::hooks {

inline constexpr std::chrono::seconds kDefaultHookTimeout{10};
// The most a waited-for command hook's standard output or error may hold: a
// hook that prints without end would otherwise fill memory before its
// time-out. Past it the run fails, and nothing it printed decides a call.
inline constexpr std::size_t kMaxHookOutputBytes = std::size_t{16} << 20;
// How long a waited-for command hook's output is still read once the hook
// exited: a process it started and left holding the output (`daemon &`)
// would otherwise make a hook that succeeded time out.
inline constexpr std::chrono::seconds kHookOutputWaitAfterExit{2};

struct PreToolUseDecision {
  std::optional<std::string> block_reason;
  std::optional<kelvo_base::Json> updated_input;
  friend bool operator==(const PreToolUseDecision&, const PreToolUseDecision&) = default;
};

// The PreToolUse output protocol: "hookSpecificOutput" with
// "permissionDecision" "deny" / "allow", else a top-level "decision"
// "block" / "deny" and "updatedInput".
PreToolUseDecision parse_pre_tool_use_output(const kelvo_base::Json& output);

// The outcome of one command run, before it is recorded.
struct HookOutcome {
  std::string status;  // "success", "failed", "skipped"
  std::string output;
};

// Runs the command (either mode) in `cwd` (the process's own folder when
// empty). Never throws.
kelvo_base::Task<HookOutcome> run_command_handler(handler::Command command, std::string payload_text,
                                                  std::string cwd);

// What a hook run reaches outside itself: the bus its runs are recorded on
// (published only, never stored with the thread) and, for MCP tool
// handlers, the workflow tools.
class HookHost {
 public:
  virtual ~HookHost() = default;
  virtual const event_bus::EventBus& event_bus() const = 0;
  virtual kelvo_base::Task<kelvo_api::tools::ToolResult> execute_workflow_tool(std::string thread_id,
                                                                               std::string tool_name,
                                                                               kelvo_base::Json arguments) = 0;
};

// The runtime's bus and workflow tools; valid while the runtime lives.
class RuntimeHookHost final : public HookHost {
 public:
  explicit RuntimeHookHost(runtime::Runtime& runtime) noexcept : runtime_(runtime) {}
  const event_bus::EventBus& event_bus() const override;
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_workflow_tool(std::string thread_id, std::string tool_name,
                                                                       kelvo_base::Json arguments) override;

 private:
  runtime::Runtime& runtime_;
};

// Never fails: every failure is recorded as a "failed" run.
kelvo_base::Task<PreToolUseDecision> run_handler(HookHost& host, HookRunIds ids, std::string event_name,
                                                 HookHandler handler, kelvo_base::Json payload);
// The same through the runtime's bus and tools.
kelvo_base::Task<PreToolUseDecision> run_handler(runtime::Runtime& runtime, HookRunIds ids, std::string event_name,
                                                 HookHandler handler, kelvo_base::Json payload);

}  // namespace kelvo_core::hooks
