// The pieces of "command/exec" that are plain functions: parameter checks,
// the output cap, the answer's text of a stream and the child's environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_protocol/processes.hpp"

namespace kelvo_app_server {

// The thread and turn ids a command runs under: it belongs to no thread.
inline constexpr std::string_view kCommandThreadId = "app-server";
inline constexpr std::string_view kCommandTurnId = "command/exec";
inline constexpr std::uint64_t kDefaultOutputBytesCap = 1024 * 1024;
inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;

namespace command {

// -32602 with the text as message (no prefix) and no data.
JsonRpcError invalid_params(std::string text);
// -32004 with {"kind": "unsupported"}.
JsonRpcError unsupported(std::string text);
// The first refusal, in the documented order; none for valid params.
std::optional<JsonRpcError> validate_command_exec_params(const kelvo_protocol::CommandExecParams& params);
// The cap of each stream; none when the cap is off.
std::optional<std::uint64_t> output_cap(const kelvo_protocol::CommandExecParams& params);
// The kept bytes as UTF-8 (invalid sequences replaced), then, for a stream
// with an artifact, a blank line (only after text) and the artifact's
// reference.
std::string command_output_text(std::string_view kept,
                                const std::optional<kelvo_api::artifacts::ContextArtifact>& artifact,
                                std::string_view label);
// This process's environment with `changes` applied: a string sets a
// variable, null removes it.
std::vector<std::pair<std::string, std::string>> child_environment(const std::optional<kelvo_base::Json>& changes);

}  // namespace command
}  // namespace kelvo_app_server
