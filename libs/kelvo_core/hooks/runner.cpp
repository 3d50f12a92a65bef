#include "kelvo_core/hooks/runner.hpp"

#include <limits>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/credential_env.hpp"
#include "kelvo_core/hooks/payload.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_core::hooks {

namespace {

constexpr std::string_view kDeniedReason = "denied by PreToolUse hook";
constexpr std::string_view kTimedOut = "hook timed out";

std::string block_reason_of(const kelvo_base::Json& object, std::string_view key) {
  if (const kelvo_base::Json* reason = object.find(key)) {
    if (const std::string* text = reason->if_string()) {
      std::string_view trimmed = kelvo_base::trim(*text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(kDeniedReason);
}

// A time-out too large for the clock means none.
std::optional<std::chrono::steady_clock::duration> hook_timeout(std::optional<std::uint64_t> seconds) {
  if (!seconds) return kDefaultHookTimeout;
  constexpr std::uint64_t kLimit = 100ull * 365 * 24 * 3600;  // a century: no deadline in practice
  if (*seconds > kLimit) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
}

kelvo_base::Task<void> reap_in_background(kelvo_base::ChildProcess child) {
  try {
    co_await child.wait();
  } catch (...) {
    // Dropping the child kills and reaps it in any case.
  }
}

kelvo_base::Json parse_output(const std::string& output) {
  try {
    return kelvo_base::parse_json(output);
  } catch (const std::exception&) {
    // a hook's output that is not JSON reads as none
    return kelvo_base::Json();
  }
}

}  // namespace

PreToolUseDecision parse_pre_tool_use_output(const kelvo_base::Json& output) {
  PreToolUseDecision decision;
  if (!output.is_object()) return decision;
  if (const kelvo_base::Json* specific = output.find("hookSpecificOutput")) {
    if (!specific->is_object()) return decision;
    const kelvo_base::Json* permission = specific->find("permissionDecision");
    const std::string* text = permission != nullptr ? permission->if_string() : nullptr;
    if (text == nullptr) return decision;
    if (*text == "deny") {
      decision.block_reason = block_reason_of(*specific, "permissionDecisionReason");
    } else if (*text == "allow") {
      if (const kelvo_base::Json* updated = specific->find("updatedInput")) decision.updated_input = *updated;
    }
    return decision;
  }
  if (const kelvo_base::Json* verdict = output.find("decision")) {
    const std::string* text = verdict->if_string();
    if (text != nullptr && (*text == "block" || *text == "deny")) decision.block_reason = block_reason_of(output, "reason");
  }
  if (const kelvo_base::Json* updated = output.find("updatedInput")) decision.updated_input = *updated;
  return decision;
}

kelvo_base::Task<HookOutcome> run_command_handler(handler::Command command, std::string payload_text,
                                                  std::string cwd) {
  kelvo_base::ProcessOptions options;
  options.program = "sh";
  options.args = {"-lc", command.command};
  if (!cwd.empty()) options.cwd = std::filesystem::path(cwd);
  kelvo_config::credential_env::withhold_from(options);
  if (command.async) {
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
    if (runtime == nullptr) co_return HookOutcome{"failed", "no asynchronous runtime to start the hook on"};
    try {
      kelvo_base::ChildProcess child = kelvo_base::ChildProcess::spawn(runtime->executor(), options);
      child.keep_group_on_drop();
      kelvo_base::spawn(reap_in_background(std::move(child)));
    } catch (const std::exception& error) {
      co_return HookOutcome{"failed", error.what()};
    }
    co_return HookOutcome{"success", "async hook started"};
  }
  options.pipe_stdin = true;
  options.max_output_bytes = kMaxHookOutputBytes;
  options.output_wait_after_exit = kHookOutputWaitAfterExit;
  std::optional<std::string> failure;
  kelvo_base::ProcessOutput output;
  try {
    output = co_await kelvo_base::run_process(options, hook_timeout(command.timeout), std::move(payload_text));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) co_return HookOutcome{"failed", std::move(*failure)};
  if (output.timed_out) co_return HookOutcome{"failed", std::string(kTimedOut)};
  if (output.output_truncated) {
    co_return HookOutcome{"failed", "hook output exceeded " + std::to_string(kMaxHookOutputBytes) + " bytes"};
  }
  if (output.status.success()) {
    co_return HookOutcome{"success", kelvo_base::from_utf8_lossy(output.stdout_bytes)};
  }
  co_return HookOutcome{"failed", kelvo_base::from_utf8_lossy(output.stderr_bytes)};
}

const event_bus::EventBus& RuntimeHookHost::event_bus() const { return runtime_.event_bus(); }

kelvo_base::Task<kelvo_api::tools::ToolResult> RuntimeHookHost::execute_workflow_tool(std::string thread_id,
                                                                                      std::string tool_name,
                                                                                      kelvo_base::Json arguments) {
  return runtime_.execute_workflow_tool(std::move(thread_id), std::move(tool_name), std::move(arguments));
}

kelvo_base::Task<PreToolUseDecision> run_handler(runtime::Runtime& runtime, HookRunIds ids, std::string event_name,
                                                 HookHandler handler, kelvo_base::Json payload) {
  RuntimeHookHost host(runtime);
  co_return co_await run_handler(host, std::move(ids), std::move(event_name), std::move(handler), std::move(payload));
}

kelvo_base::Task<PreToolUseDecision> run_handler(HookHost& host, HookRunIds ids, std::string event_name,
                                                 HookHandler handler, kelvo_base::Json payload) {
  HookOutcome outcome;
  std::string handler_type;
  std::string detail;
  std::optional<std::uint64_t> limit;
  bool decides = false;

  if (auto* command = std::get_if<handler::Command>(&handler)) {
    handler_type = "command";
    detail = command->status_message.value_or(command->command);
    limit = command->additional_context_limit;
    decides = true;
    std::string cwd;
    if (const kelvo_base::Json* folder = payload.find("cwd")) {
      if (const std::string* text = folder->if_string()) cwd = *text;
    }
    outcome = co_await run_command_handler(*command, kelvo_base::to_json_string(payload), std::move(cwd));
  } else if (auto* tool = std::get_if<handler::McpTool>(&handler)) {
    handler_type = "mcp_tool";
    std::string tool_name = "mcp__" + tool->server + "__" + tool->tool;
    detail = tool->status_message.value_or(tool_name);
    decides = true;
    kelvo_base::Json input = tool->input.is_null() ? kelvo_base::Json::object() : tool->input;
    kelvo_base::Json arguments = expand_input(input, payload);
    std::optional<std::string> failure;
    bool timed_out = false;
    kelvo_api::tools::ToolResult result;
    try {
      auto call = host.execute_workflow_tool(ids.thread_id, tool_name, std::move(arguments));
      if (auto limit_time = hook_timeout(tool->timeout)) {
        result = co_await kelvo_base::timeout(*limit_time, std::move(call));
      } else {
        result = co_await std::move(call);
      }
    } catch (const kelvo_base::TimeoutError&) {
      timed_out = true;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (timed_out) {
      outcome = HookOutcome{"failed", std::string(kTimedOut)};
    } else if (failure) {
      outcome = HookOutcome{"failed", std::move(*failure)};
    } else {
      outcome = HookOutcome{result.is_error ? "failed" : "success", std::move(result.output)};
    }
  } else {
    const bool is_prompt = std::holds_alternative<handler::Prompt>(handler);
    handler_type = is_prompt ? "prompt" : "agent";
    detail = is_prompt ? "prompt hook" : "agent hook";
    const std::optional<std::string>& text =
        is_prompt ? std::get<handler::Prompt>(handler).prompt : std::get<handler::Agent>(handler).prompt;
    if (text) {
      outcome = HookOutcome{"skipped", expand_string(*text, payload)};
    } else {
      outcome = HookOutcome{"failed", std::string("Codex-compatible ") + handler_type +
                                          " handler has no prompt text"};
    }
  }

  PreToolUseDecision decision;
  if (decides) decision = parse_pre_tool_use_output(parse_output(outcome.output));

  kelvo_api::events::EventPayload<kelvo_api::events::EventKind::HookRunRecorded> record;
  record.thread_id = std::move(ids.thread_id);
  record.turn_id = std::move(ids.turn_id);
  record.tool_id = std::move(ids.tool_id);
  record.tool_name = std::move(ids.tool_name);
  record.hook_event_name = std::move(event_name);
  record.handler_type = std::move(handler_type);
  record.status = decision.block_reason ? "blocked" : outcome.status;
  record.detail = std::move(detail);
  record.output = truncate(outcome.output, limit);
  record.timestamp = kelvo_base::DateTime::now_utc();
  host.event_bus().emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::HookRunRecorded>(std::move(record)));
  co_return decision;
}

}  // namespace kelvo_core::hooks
