// Small pure functions behind the recording of a turn into the timeline:
// which tool calls belong to long-running command sessions, what a tool
// result says about its session, the useful part of a shell result, tool
// names from the runtime's display payload, and the compaction notes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/json.hpp"

namespace kelvo_tui::app::turn_recording {

// "write_stdin", or a name ending ".write_stdin" / "_write_stdin" (any case).
bool is_stdin_tool(std::string_view name);
// The same test for "exec_command".
bool is_exec_session_tool(std::string_view name);
// Some line reads "status: running" (trimmed, any case).
bool tool_result_is_running(std::string_view output);
// The number after the first parsable "Session id:" line.
std::optional<std::uint64_t> session_id_from_tool_result(std::string_view output);
// The "session_id" member of a JSON argument text.
std::optional<std::uint64_t> session_id_from_tool_arguments(std::string_view arguments);
// The text after the first "Output:\n", trailing white space removed.
std::optional<std::string> aggregated_output_from_tool_result(std::string_view output);
// (name, arguments) of a call from the runtime's display payload: its
// "arguments" member (or the whole payload) as compact JSON.
std::pair<std::string, std::string> tool_entry_from_display_payload(const std::optional<std::string>& name,
                                                                    const std::optional<kelvo_base::Json>& payload);
// A name of ASCII letters, digits, "-", "." and "_" only, not blank.
bool is_bare_tool_name(std::string_view name);
// "update_plan" or "task_ledger.update".
bool is_plan_update_tool(std::string_view name);

// The reasoning-token count of a provider's metadata: usage, then
// output_tokens_details (else completion_tokens_details), then
// reasoning_tokens (else thinking_tokens), a whole number within 32 bits.
std::optional<std::uint32_t> reasoning_tokens_from_provider_metadata(const kelvo_base::Json& metadata);

// "1.2K"-style token counts of the compaction notes.
std::string compact_token_count(std::uint64_t tokens);
std::string format_compaction_started(std::optional<std::uint32_t> tokens, std::optional<std::uint64_t> items);
std::string format_compaction_completed(std::optional<std::uint32_t> tokens_before,
                                        std::optional<std::uint32_t> tokens_after,
                                        std::optional<std::chrono::milliseconds> duration);

}  // namespace kelvo_tui::app::turn_recording
