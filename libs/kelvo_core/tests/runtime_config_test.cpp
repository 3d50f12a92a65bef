/*
 * Pins the defaults of the runtime configuration and the functions that derive settings from them.
 * The overlay functions take a starting configuration and a section from the config file and
 * return the result: what the section sets replaces the start, and the rest is kept. The timeout
 * function turns an optional text into seconds and falls back to the default. A deliberate change
 * to a default has to be repeated here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_config/runtime.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::inference_request::HostedWebSearchMode;
using kelvo_api::inference_request::RuntimeProfile;
using kelvo_api::model_ref::ModelRef;
using kelvo_api::policy_mode::PolicyMode;

TEST(RuntimeConfigTest, DefaultsDescribeAnOfflineMockRuntime) {
  const RuntimeConfig config;
  EXPECT_EQ(config.provider, "mock");
  EXPECT_EQ(config.model, "mock");
  EXPECT_EQ(config.reasoning, std::nullopt);
  EXPECT_EQ(config.workspace, std::nullopt);
  EXPECT_EQ(config.policy_mode, PolicyMode::Default);
  EXPECT_EQ(config.runtime_profile, RuntimeProfile::Interactive);
  // The default shell depends on the machine, so two answers are accepted; ends_with also admits a
  // full path such as /bin/zsh.
  EXPECT_TRUE(config.command_shell == "bash" || config.command_shell.ends_with("zsh")) << config.command_shell;
  EXPECT_EQ(config.external_tool_timeout_seconds, 300u);
  EXPECT_EQ(config.hosted_web_search, HostedWebSearchMode::Cached);
  EXPECT_TRUE(config.file_backed_dynamic_context);
  EXPECT_FALSE(config.agent_swarm_mode);
  EXPECT_FALSE(config.ultra_mode);
  EXPECT_FALSE(config.inference_router.enabled);
  EXPECT_EQ(config.inference_router.router, std::nullopt);
  // No provider or model has an override by default. The check is a single condition, so a failure
  // does not tell which container was filled.
  EXPECT_TRUE(config.provider_tool_search.empty() && config.model_tool_search.empty() &&
              config.model_edit_tools.empty() && config.model_parallel_tool_calls.empty() &&
              config.model_auto_compact_token_limits.empty() && config.model_profiles.empty() &&
              config.custom_chat_provider_budgets.empty());
  EXPECT_EQ(config.media_generation.max_outputs, 4u);
  EXPECT_EQ(config.media_generation.max_input_images, 16u);
  EXPECT_EQ(config.media_generation.default_provider, std::nullopt);
  EXPECT_EQ(config.dynamic_workflows.max_agents_per_run, 1000u);
  EXPECT_FALSE(config.dynamic_workflows.ultracode_reasoning);
  EXPECT_EQ(config.speed_policy, RuntimeSpeedPolicyConfig{});
  // Names the value itself, because the comparison above would follow a changed default without
  // failing.
  EXPECT_EQ(config.speed_policy.ultracode_reasoning_level, "xhigh");
}

TEST(RuntimeConfigTest, ReliabilityDefaultsAndProfiles) {
  // The profile checks below compare against this object, so its values are pinned first.
  const RuntimeReliabilityConfig defaults;
  EXPECT_EQ(defaults.provider_retry_status_codes, (std::vector<std::uint16_t>{429, 500, 502, 503, 504}));
  EXPECT_EQ(defaults.max_model_calls_per_turn, 500u);  // a runaway turn ends
  EXPECT_EQ(defaults.max_consecutive_tool_failures, 5u);
  EXPECT_EQ(defaults.max_tool_failures_per_turn, 128u);
  EXPECT_EQ(defaults.provider_retry_max_attempts, 3u);
  EXPECT_FALSE(defaults.continue_on_failure_limit);
  EXPECT_EQ(defaults.empty_tool_call_nudges, 0u);

  EXPECT_EQ(RuntimeReliabilityConfig::for_profile(RuntimeProfile::Interactive), defaults);
  EXPECT_EQ(RuntimeReliabilityConfig::for_profile(RuntimeProfile::NonInteractive), defaults);
  // Eval differs from the defaults in both fields checked here: it carries on at the failure
  // limit, and it allows one nudge after an empty tool call instead of none.
  const auto eval = RuntimeReliabilityConfig::for_profile(RuntimeProfile::Eval);
  EXPECT_TRUE(eval.continue_on_failure_limit);
  EXPECT_EQ(eval.empty_tool_call_nudges, 1u);
}

TEST(RuntimeConfigTest, ReliabilitySectionOverlaysOnlyWhatItSets) {
  kelvo_config::ReliabilityConfig section;
  // An empty status list is "not configured", never "retry nothing".
  auto applied = apply_reliability_config(RuntimeReliabilityConfig{}, section);
  EXPECT_EQ(applied, RuntimeReliabilityConfig{});

  section.provider_retry_status_codes = {503};
  section.max_model_calls_per_turn = 40;
  // False is a set value here, not a missing one. An overlay that treated false as "unset" would
  // keep the true that the eval profile starts with.
  section.continue_on_failure_limit = false;
  section.retry_empty_provider_body = false;
  // Starts from the eval profile rather than the defaults, because there both a replaced and a
  // kept value can be told from a default.
  applied = apply_reliability_config(RuntimeReliabilityConfig::for_profile(RuntimeProfile::Eval), section);
  EXPECT_EQ(applied.provider_retry_status_codes, std::vector<std::uint16_t>{503});
  EXPECT_EQ(applied.max_model_calls_per_turn, 40u);
  EXPECT_FALSE(applied.continue_on_failure_limit);  // the configured key beats the eval start
  EXPECT_EQ(applied.empty_tool_call_nudges, 1u);    // unset: the eval start stays
  EXPECT_FALSE(applied.retry_empty_provider_body);
  // The section does not set the backoff, so the starting value comes through.
  EXPECT_EQ(applied.provider_retry_initial_backoff_ms, 1000u);

  // 0 lifts the model-call limit rather than allowing no call.
  section.max_model_calls_per_turn = 0;
  // nullopt stands for "no limit". The start holds 500, so this also shows that the 0 was applied
  // and not skipped as unset.
  EXPECT_EQ(apply_reliability_config(RuntimeReliabilityConfig{}, section).max_model_calls_per_turn, std::nullopt);
}

// Each phase has its own reasoning level: setting the execution level leaves orientation, recovery
// and the ultracode level at their defaults.
TEST(RuntimeConfigTest, SpeedPolicySectionOverlaysPhases) {
  kelvo_config::SpeedPolicyConfig section;
  section.enabled = false;
  section.execution_reasoning = "minimal";
  const auto applied = apply_speed_policy_config(RuntimeSpeedPolicyConfig{}, section);
  EXPECT_FALSE(applied.enabled);
  EXPECT_EQ(applied.execution_reasoning, "minimal");
  EXPECT_EQ(applied.orientation_reasoning, "high");
  EXPECT_EQ(applied.recovery_reasoning, "medium");
  EXPECT_EQ(applied.ultracode_reasoning_level, "xhigh");
}

// Changes the copy through a list, a map, a list inside a map value and a nested struct, then
// checks that the original kept its content. Shared storage behind any of these would let one
// runtime's edits show in another's configuration.
TEST(RuntimeConfigTest, CopyIsDeep) {
  RuntimeConfig original;
  original.tool_allowlist = {"read_file"};
  original.model_edit_tools[ModelRef::kelvo("openai", "gpt-5")] = "patch";
  original.custom_chat_provider_budgets["local"] = CustomChatProviderBudget{{"grep"}, 8192};

  RuntimeConfig copy = original;
  copy.tool_allowlist.push_back("grep");
  copy.model_edit_tools[ModelRef::kelvo("openai", "gpt-5")] = "edit";
  copy.custom_chat_provider_budgets["local"].tool_allowlist.clear();
  copy.reliability.provider_retry_status_codes.clear();

  EXPECT_EQ(original.tool_allowlist, std::vector<std::string>{"read_file"});
  // at() throws on a missing key, where operator[] would insert an empty entry and hide the loss.
  EXPECT_EQ(original.model_edit_tools.at(ModelRef::kelvo("openai", "gpt-5")), "patch");
  EXPECT_EQ(original.custom_chat_provider_budgets.at("local").tool_allowlist, std::vector<std::string>{"grep"});
  EXPECT_EQ(original.reliability.provider_retry_status_codes.size(), 5u);
  // Shows that the edits did reach the copy; without them the checks above would prove nothing.
  EXPECT_NE(copy, original);
}

TEST(RuntimeConfigTest, ExternalToolTimeoutFromEnvironment) {
  const struct {
    // Optional, to keep an unset variable apart from an empty one, although both end up at 300.
    std::optional<std::string_view> value;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, 300}, {"45", 45},   {" 600 ", 600}, {"0", 0},     {"", 300},
      {"-5", 300},         {"1.5", 300}, {"ten", 300},   {"+5", 300},  {"99999999999999999999999", 300},
  };
  // The value is passed in, so the test does not touch the process environment. Surrounding blanks
  // are ignored and 0 is kept as 0. A sign, a fraction, a word or a number too large for 64 bits
  // gives 300 rather than an error or a partly read number: "1.5" does not become 1.
  for (const auto& c : cases) {
    EXPECT_EQ(external_tool_timeout_seconds_from(c.value), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
