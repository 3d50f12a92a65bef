/*
 * Builds the runtime's settings in layers. A profile picks the starting reliability values, then
 * the two apply functions take that base by value, overwrite what the config section sets and
 * return the result, so the caller's copy stays as it was. The tool timeout is read apart from
 * these, from plain text, and falls back to its default instead of failing.
 */
#include "kelvo_core/runtime/types.hpp"

#include <charconv>

#include "kelvo_api/command_shell.hpp"
#include "kelvo_config/runtime.hpp"

namespace kelvo_core::runtime {

RuntimeReliabilityConfig RuntimeReliabilityConfig::for_profile(kelvo_api::inference_request::RuntimeProfile profile) {
  RuntimeReliabilityConfig config;
  if (profile == kelvo_api::inference_request::RuntimeProfile::Eval) {
    config.continue_on_failure_limit = true;
    config.empty_tool_call_nudges = 1;
  }
  return config;
}

RuntimeReliabilityConfig apply_reliability_config(RuntimeReliabilityConfig base,
                                                  const kelvo_config::ReliabilityConfig& section) {
  if (!section.provider_retry_status_codes.empty()) base.provider_retry_status_codes = section.provider_retry_status_codes;
  if (section.max_model_calls_per_turn) {
    // 0 would allow no model call at all: it lifts the limit instead.
    base.max_model_calls_per_turn = *section.max_model_calls_per_turn == 0
                                        ? std::nullopt
                                        : section.max_model_calls_per_turn;
  }
  if (section.provider_retry_initial_backoff_ms) {
    base.provider_retry_initial_backoff_ms = *section.provider_retry_initial_backoff_ms;
  }
  if (section.max_consecutive_tool_failures) base.max_consecutive_tool_failures = *section.max_consecutive_tool_failures;
  if (section.max_tool_failures_per_turn) base.max_tool_failures_per_turn = *section.max_tool_failures_per_turn;
  // Presence decides here, not the value: a configured 0 replaces the 1 that the Eval profile
  // starts with, while an absent key keeps that 1.
  if (section.empty_tool_call_nudges) base.empty_tool_call_nudges = *section.empty_tool_call_nudges;
  if (section.provider_retry_max_attempts) base.provider_retry_max_attempts = *section.provider_retry_max_attempts;
  if (section.provider_retry_backoff_factor) base.provider_retry_backoff_factor = *section.provider_retry_backoff_factor;
  if (section.continue_on_failure_limit) base.continue_on_failure_limit = *section.continue_on_failure_limit;
  if (section.retry_empty_provider_body) base.retry_empty_provider_body = *section.retry_empty_provider_body;
  return base;
}

RuntimeSpeedPolicyConfig apply_speed_policy_config(RuntimeSpeedPolicyConfig base,
                                                   const kelvo_config::SpeedPolicyConfig& section) {
  // This is a plain bool with no absent state, so whatever the section holds replaces the base.
  base.enabled = section.enabled;
  if (section.orientation_reasoning) base.orientation_reasoning = *section.orientation_reasoning;
  if (section.execution_reasoning) base.execution_reasoning = *section.execution_reasoning;
  if (section.verification_reasoning) base.verification_reasoning = *section.verification_reasoning;
  if (section.recovery_reasoning) base.recovery_reasoning = *section.recovery_reasoning;
  return base;
}

std::string RuntimeConfig::default_shell() { return kelvo_api::command_shell::default_command_shell(); }

std::uint64_t external_tool_timeout_seconds_from(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefault = 300;
  if (!value) return kDefault;
  std::string_view text = *value;
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return kDefault;
  // Both ends are positions in the untrimmed text: for " 45\n" first is 1 and the last non-blank
  // is 2, so the length is 2 - 1 + 1 = 2 and "45" remains.
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text such as "45s", which from_chars alone would accept as 45.
  // A sign or a number too large for 64 bits sets the error. "0" passes both checks and is
  // returned as 0.
  if (error != std::errc() || end != text.data() + text.size()) return kDefault;
  return seconds;
}

}  // namespace kelvo_core::runtime
