// The runtime's settings: one plain record, RuntimeConfig, that whoever builds
// a Runtime fills (the command-line bootstrap from config.toml and the
// environment, the evaluation harness from its run) and hands over. The
// runtime keeps it behind a lock for its whole life; each turn copies it once
// when it is prepared, so a change takes effect from the next turn.
//
// Every field is a value: a copy is a deep copy and the record holds no
// handle to any service. The defaults describe an offline runtime that talks
// to the scripted "mock" provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_core/media_generation.hpp"
#include "kelvo_core/review.hpp"

namespace kelvo_config {
struct ReliabilityConfig;
struct SpeedPolicyConfig;
}  // namespace kelvo_config

namespace kelvo_core::runtime {

using kelvo_api::model_ref::ModelRef;

inline constexpr std::uint32_t kDefaultMaxModelCallsPerTurn = 500;

// Failure limits and provider retry policy of one turn.
struct RuntimeReliabilityConfig {
  std::vector<std::uint16_t> provider_retry_status_codes = {429, 500, 502, 503, 504};
  // Bounds a turn that calls tools for ever (each call is a model request,
  // i.e. a bill); a long real turn stays well below it. Absent: no limit
  // (`max_model_calls_per_turn = 0` in [reliability]).
  std::optional<std::uint32_t> max_model_calls_per_turn = kDefaultMaxModelCallsPerTurn;
  std::uint64_t provider_retry_initial_backoff_ms = 1000;
  std::uint32_t max_consecutive_tool_failures = 5;
  std::uint32_t max_tool_failures_per_turn = 128;
  std::uint32_t empty_tool_call_nudges = 0;
  std::uint32_t provider_retry_max_attempts = 3;
  std::uint32_t provider_retry_backoff_factor = 2;
  bool continue_on_failure_limit = false;
  bool retry_empty_provider_body = true;

  // The starting point of the bootstrap under a runtime profile: the "eval"
  // profile keeps going past failure limits and nudges once on an empty
  // tool call; the others take the defaults above.
  static RuntimeReliabilityConfig for_profile(kelvo_api::inference_request::RuntimeProfile profile);

  friend bool operator==(const RuntimeReliabilityConfig&, const RuntimeReliabilityConfig&) = default;
};

// Lays the keys present in [reliability] over `base`. A configured status
// list replaces the defaults only when it is not empty, so an empty list
// cannot switch provider retries off by accident.
RuntimeReliabilityConfig apply_reliability_config(RuntimeReliabilityConfig base,
                                                  const kelvo_config::ReliabilityConfig& section);

// The reasoning effort of each phase of a turn. It decides anything only
// when enabled and the runtime profile is "eval".
struct RuntimeSpeedPolicyConfig {
  std::string orientation_reasoning = "high";
  std::string execution_reasoning = "low";
  std::string verification_reasoning = "high";
  std::string recovery_reasoning = "medium";
  std::string ultracode_reasoning_level = "xhigh";  // no key: the effort ultracode reasoning applies
  bool enabled = true;
  friend bool operator==(const RuntimeSpeedPolicyConfig&, const RuntimeSpeedPolicyConfig&) = default;
};

// Lays [speed_policy] over `base`: `enabled` always, each phase effort when
// the section sets it. (The section's eval deadline is a field of
// RuntimeConfig of its own.)
RuntimeSpeedPolicyConfig apply_speed_policy_config(RuntimeSpeedPolicyConfig base,
                                                   const kelvo_config::SpeedPolicyConfig& section);

// Automatic routing of requests through a registered inference router.
struct RuntimeInferenceRouterConfig {
  std::optional<std::string> router;  // the router's id
  bool enabled = false;
  friend bool operator==(const RuntimeInferenceRouterConfig&, const RuntimeInferenceRouterConfig&) = default;
};

// What one custom chat provider's settings ask the runtime to hold to.
struct CustomChatProviderBudget {
  std::vector<std::string> tool_allowlist;  // the provider's own allow-list of tool names
  std::uint64_t context_window = 0;         // tokens; prompts are checked against it
  friend bool operator==(const CustomChatProviderBudget&, const CustomChatProviderBudget&) = default;
};

// Defaults of scripted workflow runs.
struct RuntimeDynamicWorkflowConfig {
  std::uint64_t default_agent_timeout_seconds = 180;
  std::uint64_t default_run_timeout_seconds = 14400;
  std::uint64_t default_checkpoint_bytes = 1048576;
  std::uint64_t max_report_bytes = 65536;
  std::uint32_t max_concurrent_agents = 16;
  std::uint32_t max_agents_per_run = 1000;
  bool enabled = true;
  bool trigger_word_enabled = true;
  bool auto_with_ultracode = true;
  bool ultracode_reasoning = false;  // no key: off unless a caller turns it on
  friend bool operator==(const RuntimeDynamicWorkflowConfig&, const RuntimeDynamicWorkflowConfig&) = default;
};

struct RuntimeConfig {
  std::string provider = "mock";  // provider id of the default model
  std::string model = "mock";     // model id of the default model
  std::optional<std::string> reasoning;
  std::optional<std::filesystem::path> workspace;  // absent: the current folder when the runtime is built
  // A runtime built in code asks before changes until told otherwise; the
  // program's mode without --mode is kelvo_config::default_policy_mode's.
  kelvo_api::policy_mode::PolicyMode policy_mode = kelvo_api::policy_mode::PolicyMode::Default;
  kelvo_api::policy_mode::UserAutoApprove policy_auto_approve{};  // [policy_modes.auto_approve]
  bool plan_blocks_network = false;                                // [policy_modes] plan_blocks_network
  kelvo_api::inference_request::RuntimeProfile runtime_profile =
      kelvo_api::inference_request::RuntimeProfile::Interactive;
  std::string command_shell = default_shell();  // "bash", or the user's zsh
  std::vector<std::string> tool_allowlist;      // empty: every tool
  std::optional<std::uint32_t> model_context_window;  // must be positive when present
  std::optional<std::uint32_t> auto_compact_token_limit;
  std::optional<std::uint64_t> eval_deadline_seconds;
  std::uint64_t external_tool_timeout_seconds = 300;
  bool file_backed_dynamic_context = true;
  kelvo_api::inference_request::HostedWebSearchMode hosted_web_search =
      kelvo_api::inference_request::HostedWebSearchMode::Cached;
  bool agent_swarm_mode = false;
  bool ultra_mode = false;
  RuntimeReliabilityConfig reliability;
  RuntimeSpeedPolicyConfig speed_policy;
  RuntimeInferenceRouterConfig inference_router;
  kelvo_api::inference_request::ToolSearchConfig tool_search;
  std::map<std::string, kelvo_api::inference_request::ToolSearchConfigOverlay> provider_tool_search;
  std::map<ModelRef, kelvo_api::inference_request::ToolSearchConfigOverlay> model_tool_search;
  std::map<ModelRef, std::string> model_edit_tools;
  std::map<ModelRef, bool> model_parallel_tool_calls;
  std::map<ModelRef, std::uint32_t> model_auto_compact_token_limits;
  std::map<ModelRef, kelvo_api::inference_request::ModelHarnessProfile> model_profiles;
  std::map<std::string, CustomChatProviderBudget> custom_chat_provider_budgets;
  RuntimeDynamicWorkflowConfig dynamic_workflows;
  media_generation::RuntimeMediaGenerationConfig media_generation;
  review::RuntimeReviewConfig review;
  std::optional<kelvo_api::remote_runner::RunnerDestination> remote_runner_destination;
  std::optional<std::filesystem::path> team_data_dir;  // absent: the team manager's default folder
  std::optional<std::filesystem::path> state_dir;      // absent: ".kelvo" under the workspace

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;

 private:
  static std::string default_shell();
};

// The wait for a tool result that a client executes, from the value of
// KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS: a whole number (surrounding blanks
// allowed) is taken as given, anything else, or no value, gives 300.
std::uint64_t external_tool_timeout_seconds_from(std::optional<std::string_view> value);

}  // namespace kelvo_core::runtime
