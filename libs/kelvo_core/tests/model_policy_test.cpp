/*
 * Pins how a runtime configuration, the configured model profiles and the built-in catalogue
 * combine into the policy for one model: its reasoning effort, profile, parallel tool calls and
 * tool search. The later tests cover the profile metadata stored in a transcript, the summary
 * built from it after a model switch, and the size estimate for a request's fixed parts. Catalogue
 * rows are picked by their properties instead of by name, so the tests survive catalogue updates
 * as long as one row of each kind remains. Tests assert that a row was found before they use it.
 */
#include "kelvo_core/runtime/model_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "catalog_rows.hpp"
#include "kelvo_core/tests/error_text.hpp"

namespace kelvo_core::runtime {
namespace {

namespace catalog = kelvo_api::catalog;
using kelvo_api::inference_request::ToolSearchConfigOverlay;
using kelvo_api::inference_request::ToolSearchMode;
using kelvo_api::transcript::ProviderMetadata;
using kelvo_api::transcript::TranscriptItem;
using kelvo_api::transcript::UserMessage;

using kelvo_core::testing::find_row;
using kelvo_core::testing::offers;
using kelvo_core::testing::kelvo_error_of;

// A reasoning model with at least one listed effort besides its default.
const catalog::ModelCatalogEntry* reasoning_row() {
  // The tests use "turbo" as the effort no model lists, so a row offering it would turn those
  // cases around. Excluding "none" ensures that other_effort finds a real level on this row.
  return find_row([](const auto& r) {
    return r.reasoning_options.size() >= 2 && !offers(r, "turbo") &&
           std::any_of(r.reasoning_options.begin(), r.reasoning_options.end(),
                       [&](const auto& o) { return o.effort != r.default_reasoning_effort && o.effort != "none"; });
  });
}

// Gives the first listed effort that is neither the default nor "none". The empty result cannot
// occur for a row from reasoning_row, whose filter demands such an effort.
std::string other_effort(const catalog::ModelCatalogEntry& row) {
  for (const auto& o : row.reasoning_options) {
    if (o.effort != row.default_reasoning_effort && o.effort != "none") return std::string(o.effort);
  }
  return {};
}

TEST(ModelPolicyTest, AllowlistAndEditTool) {
  // An empty allowlist means no restriction. Once it has entries, names must match exactly,
  // including case, and an empty name is refused.
  EXPECT_TRUE(model_policy::allowlist_permits({}, "anything"));
  EXPECT_TRUE(model_policy::allowlist_permits({"shell", "read_file"}, "read_file"));
  EXPECT_FALSE(model_policy::allowlist_permits({"read_file"}, "Read_File"));
  EXPECT_FALSE(model_policy::allowlist_permits({"read_file"}, ""));

  // Surrounding whitespace is ignored when the value is checked, but case is not.
  for (const char* ok : {"edit", "patch", " patch ", "\tedit\n"}) {
    EXPECT_NO_THROW(model_policy::validate_edit_tool(ok)) << ok;
  }
  EXPECT_EQ(kelvo_error_of([] { model_policy::validate_edit_tool("Patch"); }),
            "unsupported edit_tool \"Patch\"; allowed values: patch, edit");
  // The message quotes the value as it was given, untrimmed and with the newline escaped, so the
  // user can see the stray characters.
  EXPECT_EQ(kelvo_error_of([] { model_policy::validate_edit_tool(" vi\n"); }),
            "unsupported edit_tool \" vi\\n\"; allowed values: patch, edit");
}

TEST(ModelPolicyTest, ReasoningSupportAndEmptyEffortList) {
  const auto* row = reasoning_row();
  ASSERT_NE(row, nullptr);
  const std::string provider(row->provider), model(row->id);
  EXPECT_TRUE(model_policy::model_supports_reasoning(provider, model, other_effort(*row)));
  EXPECT_FALSE(model_policy::model_supports_reasoning(provider, model, "turbo"));
  // A model the catalogue lacks supports no effort by this check. The effective reasoning below
  // treats such a model differently and keeps the configured setting.
  EXPECT_FALSE(model_policy::model_supports_reasoning(provider, "no-such-model", "high"));

  // A model with an empty effort list still accepts "none", since that asks for nothing; any real
  // level is an error.
  const auto* plain = find_row([](const auto& r) { return r.reasoning_options.empty(); });
  ASSERT_NE(plain, nullptr);
  EXPECT_NO_THROW(model_policy::validate_reasoning_effort(plain->provider, plain->id, "none"));
  EXPECT_EQ(kelvo_error_of([&] { model_policy::validate_reasoning_effort(plain->provider, plain->id, "low"); }),
            "model kelvo/" + std::string(plain->provider) + "/" + std::string(plain->id) +
                " does not support reasoning effort low");
}

// Order of choice shown by the table: the configured reasoning if the model lists it, then the
// profile's orientation reasoning if listed, then the model's default. The ultracode switch raises
// the result to "xhigh" where that level is offered and otherwise changes nothing.
TEST(ModelPolicyTest, EffectiveReasoning) {
  const auto* row = reasoning_row();
  const auto* plain = find_row([](const auto& r) { return r.reasoning_options.empty(); });
  // The default must differ from "xhigh", or the ultracode case would pass without anything having
  // been raised.
  const auto* with_xhigh =
      find_row([](const auto& r) { return offers(r, "xhigh") && r.default_reasoning_effort != "xhigh"; });
  // The effort list must not be empty, so that this row differs from the plain one and has a
  // default to fall back on.
  const auto* without_xhigh =
      find_row([](const auto& r) { return !r.reasoning_options.empty() && !offers(r, "xhigh"); });
  ASSERT_TRUE(row && plain && with_xhigh && without_xhigh);
  const std::string provider(row->provider), model(row->id), other = other_effort(*row);
  const std::string fallback(row->default_reasoning_effort);

  // One row of the table: setup changes a fresh default configuration, and expected is the effort
  // that must result for the given provider and model.
  struct Case {
    const char* name;
    std::string provider, model;
    std::function<void(RuntimeConfig&)> setup;
    std::string expected;
  };
  const ModelRef ref = ModelRef::kelvo(provider, model);
  // The setups capture ref and other by reference, so those locals have to outlive the loop that
  // runs the cases.
  const std::vector<Case> cases = {
      {"listed reasoning wins", provider, model, [&](RuntimeConfig& c) { c.reasoning = other; }, other},
      {"unlisted reasoning gives the default", provider, model, [](RuntimeConfig& c) { c.reasoning = "turbo"; },
       fallback},
      {"unlisted reasoning gives the profile's orientation", provider, model,
       [&](RuntimeConfig& c) {
         // The unlisted setting is dropped first, which lets the profile's orientation take its
         // place. Copying the built-in profile keeps all its other fields as they were.
         c.reasoning = "turbo";
         auto profile = *catalog::built_in_model_profile(ref);
         profile.orientation_reasoning = other;
         c.model_profiles[ref] = profile;
       },
       other},
      {"unlisted orientation is skipped too", provider, model,
       [&](RuntimeConfig& c) {
         // No reasoning is configured here, so the orientation is the first candidate. As the
         // model does not list it either, the default decides.
         auto profile = *catalog::built_in_model_profile(ref);
         profile.orientation_reasoning = "turbo";
         c.model_profiles[ref] = profile;
       },
       fallback},
      {"empty effort list", std::string(plain->provider), std::string(plain->id),
       [](RuntimeConfig& c) { c.reasoning = "high"; }, "none"},
      {"unknown model keeps the setting", provider, "no-such-model", [](RuntimeConfig& c) { c.reasoning = "high"; },
       "high"},
      {"unknown model without a setting", provider, "no-such-model", [](RuntimeConfig&) {}, "none"},
      {"ultracode raises a model that offers the level", std::string(with_xhigh->provider),
       std::string(with_xhigh->id), [](RuntimeConfig& c) { c.dynamic_workflows.ultracode_reasoning = true; }, "xhigh"},
      {"ultracode keeps other models", std::string(without_xhigh->provider), std::string(without_xhigh->id),
       [](RuntimeConfig& c) { c.dynamic_workflows.ultracode_reasoning = true; },
       std::string(without_xhigh->default_reasoning_effort)},
      {"ultracode on an unknown model without effort", provider, "no-such-model",
       [](RuntimeConfig& c) { c.dynamic_workflows.ultracode_reasoning = true; }, "none"},
  };
  for (const auto& c : cases) {
    RuntimeConfig config;
    c.setup(config);
    EXPECT_EQ(model_policy::effective_reasoning_for_model(config, c.provider, c.model), c.expected) << c.name;
    // The optional form says the same thing, except that "none" becomes nullopt. Running both on
    // each case keeps the two functions in step.
    const auto optional = model_policy::reasoning_for_model(config, c.provider, c.model);
    EXPECT_EQ(optional, c.expected == "none" ? std::nullopt : std::optional<std::string>(c.expected)) << c.name;
  }
}

TEST(ModelPolicyTest, ParallelToolCallsAndProfiles) {
  const auto* row = reasoning_row();
  ASSERT_NE(row, nullptr);
  const std::string provider(row->provider), model(row->id);
  const ModelRef ref = ModelRef::kelvo(provider, model);

  RuntimeConfig config;
  // Without a profile or a setting, parallel tool calls are on, even for a model the catalogue
  // does not know.
  EXPECT_TRUE(model_policy::parallel_tool_calls_for_model(config, provider, "no-such-model"));
  EXPECT_EQ(model_policy::model_profile_for_provider_model(config, provider, "no-such-model"), std::nullopt);
  // With nothing configured for the model, the lookup falls back to the catalogue's built-in
  // profile.
  EXPECT_EQ(model_policy::model_profile_for_provider_model(config, provider, model),
            catalog::built_in_model_profile(ref));

  // Dereferencing relies on the catalogue having a built-in profile for every row that
  // reasoning_row can return.
  auto profile = *catalog::built_in_model_profile(ref);
  profile.parallel_tool_calls = false;
  profile.edit_tool = "edit";
  config.model_profiles[ref] = profile;
  // The provider is normalised before the lookup.
  EXPECT_EQ(model_policy::model_profile_for_provider_model(config, " " + kelvo_base::to_ascii_upper(provider), model),
            profile);
  EXPECT_FALSE(model_policy::parallel_tool_calls_for_model(config, provider, model));
  // The per-model setting overrides the profile: the profile says false, this says true, and true
  // wins.
  config.model_parallel_tool_calls[ref] = true;
  EXPECT_TRUE(model_policy::parallel_tool_calls_for_model(config, provider, model));
  // The per-model setting needs no catalogue entry or profile to take effect.
  config.model_parallel_tool_calls[ModelRef::kelvo(provider, "no-such-model")] = false;
  EXPECT_FALSE(model_policy::parallel_tool_calls_for_model(config, provider, "no-such-model"));
}

// Overlays are applied to the base configuration in two steps, first the provider's and then the
// model's. A field an overlay leaves unset keeps the value from the step before.
TEST(ModelPolicyTest, ToolSearchOverlays) {
  RuntimeConfig config;
  // Set in the base alone, so it has to survive both overlays.
  config.tool_search.max_catalog_items = 40;
  ToolSearchConfigOverlay by_provider;
  by_provider.include_mcp = false;
  by_provider.mode = ToolSearchMode::ProviderNative;
  config.provider_tool_search["openai"] = by_provider;
  ToolSearchConfigOverlay by_model;
  // Sets nothing but the mode, which is why include_mcp must still come from the provider's
  // overlay.
  by_model.mode = ToolSearchMode::Auto;
  config.model_tool_search[ModelRef::kelvo("openai", "m1")] = by_model;

  const auto both = model_policy::tool_search_for_provider_model(config, "openai", "m1");
  EXPECT_EQ(both.mode, ToolSearchMode::Auto);  // the model's overlay wins
  EXPECT_FALSE(both.include_mcp);
  EXPECT_EQ(both.max_catalog_items, 40u);
  EXPECT_TRUE(both.include_skills);

  // No overlay exists for m2, so the provider's mode stands.
  EXPECT_EQ(model_policy::tool_search_for_provider_model(config, "openai", "m2").mode, ToolSearchMode::ProviderNative);
  // Provider overlays are keyed by the text as given; model overlays by the
  // normalised reference.
  const auto upper = model_policy::tool_search_for_provider_model(config, "OpenAI", "m1");
  // The provider overlay is stored under "openai" and is missed by "OpenAI", so include_mcp keeps
  // its default of true. The model's overlay is still found.
  EXPECT_TRUE(upper.include_mcp);
  EXPECT_EQ(upper.mode, ToolSearchMode::Auto);
}

TEST(ModelPolicyTest, SegmentMetadata) {
  // The whole text is compared, so key order counts as well. Without a profile, the provider is
  // lower-cased, the model doubles as profileModel, and the unknown fields are written as null
  // instead of being left out.
  EXPECT_EQ(kelvo_base::to_json_string(
                model_policy::model_profile_segment_metadata(std::nullopt, "OpenAI", "gpt-x", "assistant")),
            R"({"kind":"model_profile_segment","segment":"assistant","modelRef":"kelvo/openai/gpt-x",)"
            R"("backend":"kelvo","provider":"openai","model":"gpt-x","profileModel":"gpt-x","editTool":null,)"
            R"("schemaPolicy":null,"instructionOverlay":null,"parallelToolCalls":null,"autoCompactTokenLimit":null})");

  model_policy::ModelHarnessProfile profile;
  profile.backend = "kelvo";
  profile.provider = "openai";
  // Differs from the model passed below on purpose: modelRef and model name the model in use,
  // while profileModel names the one the profile belongs to.
  profile.model = "gpt-base";
  profile.edit_tool = "patch";
  profile.parallel_tool_calls = false;
  profile.auto_compact_token_limit = 90000;
  profile.schema_policy = kelvo_api::inference_request::ToolSchemaPolicy::RequiredFirstFlat;
  profile.instruction_overlay = kelvo_api::inference_request::ModelInstructionOverlay::LiteralToolOutputs;
  EXPECT_EQ(kelvo_base::to_json_string(
                model_policy::model_profile_segment_metadata(profile, "openai", "gpt-x", "tool_call")),
            R"({"kind":"model_profile_segment","segment":"tool_call","modelRef":"kelvo/openai/gpt-x",)"
            R"("backend":"kelvo","provider":"openai","model":"gpt-x","profileModel":"gpt-base","editTool":"patch",)"
            R"("schemaPolicy":"required_first_flat","instructionOverlay":"literal_tool_outputs",)"
            R"("parallelToolCalls":false,"autoCompactTokenLimit":90000})");
}

TEST(ModelPolicyTest, ModelSwitchSummary) {
  model_policy::ModelHarnessProfile old_profile;
  old_profile.backend = "kelvo";
  old_profile.provider = "openai";
  old_profile.model = "gpt-old-base";
  old_profile.edit_tool = "patch";
  // Recorded for gpt-old with a profile of gpt-old-base. The two names let the test tell which one
  // decides whether a switch happened and which one the summary prints.
  const TranscriptItem segment =
      ProviderMetadata{model_policy::model_profile_segment_metadata(old_profile, "openai", "gpt-old", "assistant")};
  // Metadata of another kind, which the search for the previous profile has to pass over.
  const TranscriptItem other_metadata = ProviderMetadata{kelvo_base::Json{{"kind", "usage"}}};
  const TranscriptItem user = UserMessage::from_text("hi");

  std::vector<kelvo_api::tools::ToolSpec> tools;
  // Two more than the summary prints; t13 and t14 are dropped without a remark.
  for (int i = 1; i <= 14; ++i) tools.push_back({"t" + std::to_string(i), "", kelvo_base::Json::object()});

  // Without a profile segment in the transcript there is no earlier model to compare with, so no
  // summary is produced.
  EXPECT_EQ(model_policy::model_switch_summary({user, other_metadata}, std::nullopt, "anthropic", "c", tools),
            std::nullopt);
  // The provider is normalised before the comparison, so a difference in case is not a switch.
  EXPECT_EQ(model_policy::model_switch_summary({segment, user}, std::nullopt, "OpenAI", "gpt-old", tools),
            std::nullopt);

  model_policy::ModelHarnessProfile new_profile = old_profile;
  new_profile.provider = "anthropic";
  new_profile.model = "claude-base";
  new_profile.edit_tool = std::nullopt;
  // The switch is detected from the models in use, but the text names the profiles' models,
  // gpt-old-base and claude-base. The unset edit tool prints as none.
  EXPECT_EQ(model_policy::model_switch_summary({segment, other_metadata, user}, new_profile, "anthropic", "claude-x",
                                               tools),
            "Model switch summary: previous profile kelvo/openai/gpt-old-base used edit tool patch. Current profile "
            "kelvo/anthropic/claude-base uses edit tool none. Available tools now: t1, t2, t3, t4, t5, t6, t7, t8, "
            "t9, t10, t11, t12.");

  // Without a readable modelRef the parts are read one by one, with defaults.
  const TranscriptItem partial =
      ProviderMetadata{kelvo_base::Json{{"kind", "model_profile_segment"}, {"modelRef", 5}, {"model", "m0"}}};
  // The numeric modelRef cannot be read. The backend then defaults to kelvo and the missing
  // provider to an empty text, which gives the double slash in kelvo//m0.
  EXPECT_EQ(model_policy::model_switch_summary({partial}, std::nullopt, "openai", "m1", {}),
            "Model switch summary: previous profile kelvo//m0 used edit tool none. Current profile kelvo/openai/m1 "
            "uses edit tool none. Available tools now: none.");
  // The last segment decides: an earlier one naming another model is history.
  EXPECT_EQ(model_policy::model_switch_summary({partial, segment}, std::nullopt, "openai", "gpt-old", {}),
            std::nullopt);
}

// The estimate is a fixed 256 plus the bytes of the instruction texts and tools divided by four,
// rounded up. For "hello" that is (5 + 3) / 4 = 2, so 258.
TEST(ModelPolicyTest, CustomChatRequestOverhead) {
  using kelvo_api::inference_request::AgentInferenceRequest;
  // Expected holds the complete estimate, with the fixed 256 included.
  struct Case {
    const char* name;
    std::function<void(AgentInferenceRequest&)> setup;
    std::uint32_t expected;
  };
  const kelvo_api::tools::ToolSpec tool{"a", "b", kelvo_base::Json::object()};
  // The JSON is 46 bytes, so two tools make 92 and the estimate is 256 + 23 = 279. Rounding each
  // tool separately, or counting the brackets and comma of an array, would give 280.
  const auto tool_bytes = kelvo_base::to_json_string(tool).size();  // {"name":"a","description":"b","parameters":{}}
  const std::vector<Case> cases = {
      {"nothing", [](AgentInferenceRequest&) {}, 256},
      {"5 bytes round up", [](AgentInferenceRequest& r) { r.instructions.system = "hello"; }, 258},
      {"all three texts",
       [](AgentInferenceRequest& r) {
         // Together 4 + 4 + 2 = 10 bytes, which round up to 3.
         r.instructions.system = "abcd";
         r.instructions.developer = "efgh";
         r.instructions.developer_context = "ij";
       },
       256 + 3},
      {"transcript is not counted",
       [](AgentInferenceRequest& r) { r.transcript.push_back(UserMessage::from_text(std::string(400, 'x'))); }, 256},
      {"tools by their compact JSON", [&](AgentInferenceRequest& r) { r.tools = {tool, tool}; },
       static_cast<std::uint32_t>(256 + (2 * tool_bytes + 3) / 4)},
  };
  for (const auto& c : cases) {
    AgentInferenceRequest request;
    c.setup(request);
    EXPECT_EQ(model_policy::custom_chat_request_overhead(request), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
