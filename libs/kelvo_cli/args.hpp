// The global options of one command line (CliOptions), the --config-dir
// option that may stand anywhere, the choice of agent backend and model, and
// the typed decoding of app-server responses for subcommands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_tui/app/startup.hpp"

namespace kelvo_config {
struct Config;
}  // namespace kelvo_config

namespace kelvo_api::backend {
class AgentBackend;
}  // namespace kelvo_api::backend

namespace kelvo::args {

enum class CliAgentBackend : std::uint8_t { BuiltIn, Codex, Pi, ClaudeCode };
// "kelvo", "codex", "pi", "claude-code".
std::string_view backend_id(CliAgentBackend backend);

enum class TeamDisplayMode : std::uint8_t { Auto, InProcess, Tmux, Iterm2 };

// How the terminal UI starts.
using kelvo_tui::app::TuiStartup;

struct CliOptions {
  std::optional<kelvo_api::model_ref::ModelRef> model;
  std::optional<std::string> record_api_transcript;  // as written
  TuiStartup startup;
  CliAgentBackend backend = CliAgentBackend::BuiltIn;
  bool backend_explicit = false;
  std::optional<kelvo_api::inference_request::RuntimeProfile> runtime_profile;
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode;
  std::optional<TeamDisplayMode> team_display;
  bool browser_use = false;
  bool record_ui_frames = false;
  // --trust-workspace: the workspace's hooks file may run; remembered.
  bool trust_workspace = false;
};

// Removes every "--config-dir <path>" and "--config-dir=<path>" (the last
// wins). Throws "--config-dir requires a path" for a trailing one.
std::pair<std::vector<std::string>, std::optional<std::string>> extract_global_config_dir(
    std::vector<std::string> arguments);

// Resolves the path ("~" and "~/..." against HOME, relative against the
// working directory) and points KELVO_CONFIG_DIR and KELVO_DATA_DIR at it.
// Must run before any other thread starts: it writes the environment.
std::filesystem::path apply_config_dir_override(std::string_view path);

CliOptions parse_cli_options(const std::vector<std::string>& arguments);
// The global options of a command that serves (app-server, acp): a word that
// is none of them throws help::UsageError with the command's usage, so that
// a typo never starts a server.
CliOptions parse_server_options(const std::vector<std::string>& arguments, std::string_view command);
using kelvo_api::policy_mode::parse_policy_mode;  // the one reader of a typed mode
TeamDisplayMode parse_team_display_mode(std::string_view text);
CliAgentBackend parse_backend(std::string_view text);

void apply_backend_and_model(CliOptions& options, std::optional<CliAgentBackend> backend,
                             const std::optional<std::string>& model_text);
void resolve_effective_backend_and_model(CliOptions& options, const kelvo_config::Config& config);
// Refuses an external backend for a command that runs only the built-in one.
void require_native_backend(CliAgentBackend backend, std::string_view command);
// The service that runs threads on an external backend; none for the
// built-in one. Throws for an external backend that this program does not
// carry, so that nothing silently runs on the built-in runtime instead.
std::shared_ptr<kelvo_api::backend::AgentBackend> selected_agent_backend(CliAgentBackend backend);
// The backends a user can pick, in menu order: kelvo, codex, claude-code, pi.
std::vector<CliAgentBackend> built_in_agent_backends();
std::string startup_model(CliAgentBackend backend, const std::optional<kelvo_api::model_ref::ModelRef>& model,
                          std::string_view fallback);

// The error text of an error response: "message (code)" and the data as
// compact JSON on a second line when present.
std::string response_error_text(const kelvo_protocol::JsonRpcError& error);
// The raw result, or throws: the error text, or "missing result".
kelvo_base::Json take_result(kelvo_protocol::JsonRpcResponse response);

template <typename T>
T decode_response(kelvo_protocol::JsonRpcResponse response) {
  kelvo_base::Json result = take_result(std::move(response));
  if constexpr (std::is_same_v<T, kelvo_base::Json>) {
    return result;
  } else {
    try {
      return kelvo_base::from_json<T>(result);
    } catch (const kelvo_base::JsonError& error) {
      throw kelvo_base::Error(error.what());
    }
  }
}

}  // namespace kelvo::args
