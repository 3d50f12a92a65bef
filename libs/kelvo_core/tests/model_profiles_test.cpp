/*
 * Checks how overrides are laid over the catalogue's built-in model profiles and which ones are
 * refused. Resolution takes a map of overrides keyed by model and returns the full set of
 * profiles, or throws at a bad entry; validation judges one finished profile against what the
 * catalogue says about its model. The last test covers the step before both, turning configuration
 * into an override. Rows are chosen by the abilities a case needs, so a catalogue without such a
 * row fails the null check instead of giving a misleading result.
 */
#include "kelvo_core/runtime/model_profiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_config/providers.hpp"
#include "catalog_rows.hpp"
#include "kelvo_core/tests/error_text.hpp"

namespace kelvo_core::runtime {
namespace {

namespace catalog = kelvo_api::catalog;
using kelvo_api::inference_request::ModelHarnessProfile;
using kelvo_api::inference_request::ModelInstructionOverlay;
using kelvo_api::inference_request::ToolSchemaPolicy;

using kelvo_core::testing::find_row;
using kelvo_core::testing::offers;
using kelvo_core::testing::kelvo_error_of;

ModelRef ref_of(const catalog::ModelCatalogEntry& row) { return ModelRef::kelvo(row.provider, row.id); }

// Puts the catalogue's list into the same map form the resolver returns, so whole results can be
// compared.
std::map<ModelRef, ModelHarnessProfile> built_ins() {
  std::map<ModelRef, ModelHarnessProfile> out;
  for (const auto& profile : catalog::built_in_model_profiles()) out.emplace(profile.model_ref(), profile);
  return out;
}

TEST(ModelProfilesTest, WithoutOverridesTheBuiltInsComeBack) {
  const auto resolved = model_profiles::resolve_model_profiles({});
  EXPECT_FALSE(resolved.empty());
  EXPECT_EQ(resolved, built_ins());
}

TEST(ModelProfilesTest, OverridesChangeOnlyTheirFields) {
  // Tool support is needed because edit_tool and parallel calls are refused without it, and "low"
  // must be offered because the override asks for it.
  const auto* row = find_row([](const auto& r) { return r.supports_tools && offers(r, "low") && offers(r, "high"); });
  ASSERT_NE(row, nullptr);
  const ModelRef key = ref_of(*row);
  // Overrides carry the schema policy and the overlay as text; resolution turns them into the enum
  // values expected below. The orientation and verification efforts stay unset and must keep their
  // built-in values.
  ModelHarnessProfileOverride change;
  change.edit_tool = "patch";
  change.schema_policy = "required_first_flat";
  change.instruction_overlay = "intuitive_context";
  change.execution_reasoning = "low";
  // Accepted without the row having to list it, since "none" is valid for any model.
  change.recovery_reasoning = "none";
  change.parallel_tool_calls = true;
  change.auto_compact_token_limit = 12345;

  const auto resolved = model_profiles::resolve_model_profiles({{key, change}});
  ModelHarnessProfile expected = *catalog::built_in_model_profile(key);
  expected.edit_tool = "patch";
  expected.schema_policy = ToolSchemaPolicy::RequiredFirstFlat;
  expected.instruction_overlay = ModelInstructionOverlay::IntuitiveContext;
  expected.execution_reasoning = "low";
  expected.recovery_reasoning = "none";
  expected.parallel_tool_calls = true;
  expected.auto_compact_token_limit = 12345;
  ASSERT_TRUE(resolved.contains(key));
  EXPECT_EQ(resolved.at(key), expected);
  // Comparing the complete map shows that no other profile was changed, added or lost.
  auto others = built_ins();
  others[key] = expected;
  EXPECT_EQ(resolved, others);
}

TEST(ModelProfilesTest, BadOverridesStopTheResolution) {
  // The row must lack "ultra" although that is a known effort name. Only then does the last case
  // get past the name check and reach the check of what this model offers.
  const auto* row = find_row([](const auto& r) { return r.supports_tools && !offers(r, "ultra"); });
  ASSERT_NE(row, nullptr);
  const ModelRef key = ref_of(*row);
  const std::string dbg = key.debug_string();
  // One bad override: the model it is keyed by, the single field that setup spoils, and the full
  // message expected.
  struct Case {
    const char* name;
    ModelRef key;
    std::function<void(ModelHarnessProfileOverride&)> setup;
    std::string error;
  };
  const ModelRef unknown = ModelRef::kelvo("openai", "no-such-model");
  // Names are matched exactly, so capitals and a trailing space are both errors. An unknown model
  // is refused even when its override sets nothing.
  const std::vector<Case> cases = {
      {"unknown model", unknown, [](auto&) {},
       "unknown model profile ModelRef { backend: \"kelvo\", provider: \"openai\", model_id: \"no-such-model\" }"},
      {"schema policy case", key, [](auto& o) { o.schema_policy = "Standard_Required_First"; },
       "unsupported model profile schema_policy \"Standard_Required_First\""},
      {"overlay", key, [](auto& o) { o.instruction_overlay = "standard "; },
       "unsupported model profile instruction_overlay \"standard \""},
      {"edit tool", key, [](auto& o) { o.edit_tool = "Edit"; },
       "unsupported model profile edit_tool \"Edit\"; expected \"patch\" or \"edit\""},
      {"unknown effort name", key, [](auto& o) { o.verification_reasoning = "turbo"; },
       "unsupported model profile reasoning effort \"turbo\""},
      {"effort the model lacks", key, [](auto& o) { o.recovery_reasoning = "ultra"; },
       "model profile " + dbg + " uses unsupported recovery reasoning effort \"ultra\""},
  };
  for (const auto& c : cases) {
    ModelHarnessProfileOverride change;
    c.setup(change);
    EXPECT_EQ(kelvo_error_of([&] { model_profiles::resolve_model_profiles({{c.key, change}}); }), c.error) << c.name;
  }
  // The same policy as in the failing case, spelled in lower case, passes; the capitals alone
  // caused that error.
  ModelHarnessProfileOverride good;
  good.schema_policy = "standard_required_first";
  EXPECT_NO_THROW(model_profiles::resolve_model_profiles({{key, good}}));
}

TEST(ModelProfilesTest, ValidateAgainstTheCatalogue) {
  // A profile of a model the catalogue lacks stands for a model without tools.
  ModelHarnessProfile bare;
  bare.backend = "kelvo";
  bare.provider = "openai";
  bare.model = "no-such-model";
  const std::string dbg = bare.model_ref().debug_string();
  const auto* ultra = find_row([](const auto& r) { return offers(r, "ultra"); });
  ASSERT_NE(ultra, nullptr);
  ModelHarnessProfile ultra_profile = *catalog::built_in_model_profile(ref_of(*ultra));

  // The setup works on the case's own copy of the profile, so bare and ultra_profile stay
  // unchanged for the other rows.
  struct Case {
    const char* name;
    ModelHarnessProfile profile;
    std::function<void(ModelHarnessProfile&)> setup;
    std::string error;  // empty: passes
  };
  // Without tool support, parallel_tool_calls may be false but not true, and "none" passes for any
  // phase that sets it. Any other effort has to be one the catalogue lists for the model.
  const std::vector<Case> cases = {
      {"nothing set", bare, [](auto&) {}, ""},
      {"edit tool without tools", bare, [](auto& p) { p.edit_tool = "patch"; },
       "model profile " + dbg + " sets edit_tool but model does not support tools"},
      {"parallel calls without tools", bare, [](auto& p) { p.parallel_tool_calls = true; },
       "model profile " + dbg + " enables parallel_tool_calls but model does not support tools"},
      {"parallel calls off without tools", bare, [](auto& p) { p.parallel_tool_calls = false; }, ""},
      {"none for any model", bare,
       [](auto& p) { p.orientation_reasoning = p.execution_reasoning = p.verification_reasoning = "none"; }, ""},
      {"known effort on an unknown model", bare, [](auto& p) { p.execution_reasoning = "low"; },
       "model profile " + dbg + " uses unsupported execution reasoning effort \"low\""},
      {"ultra where offered", ultra_profile, [](auto& p) { p.orientation_reasoning = "ultra"; }, ""},
      {"phases checked in order", ultra_profile,
       [](auto& p) {
         // Both phases hold a bad name, but the message names the verification one, so that phase
         // is checked before recovery. "Ultra" also shows that effort names are case-sensitive.
         p.verification_reasoning = "Ultra";
         p.recovery_reasoning = "turbo";
       },
       "unsupported model profile reasoning effort \"Ultra\""},
  };
  // Taken by value because the setup changes the profile inside the case, and the table is const.
  for (auto c : cases) {
    c.setup(c.profile);
    const std::string error = kelvo_error_of([&] { model_profiles::validate_model_profile(c.profile); });
    // The helper reports "<no error>" when nothing was thrown, and an empty expectation in the
    // table is mapped to that text.
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error) << c.name;
  }
}

TEST(ModelProfilesTest, OverrideFromConfig) {
  kelvo_config::ModelHarnessProfileConfig config;
  config.edit_tool = "edit";
  config.schema_policy = "required_first_flat";
  config.parallel_tool_calls = false;
  config.auto_compact_token_limit = 7;
  // The values are positional: orientation, execution, verification, recovery. The second is left
  // out, so the expected override has no execution effort.
  config.reasoning = kelvo_config::ModelProfileReasoningConfig{"high", std::nullopt, "low", "none"};
  ModelHarnessProfileOverride expected;
  expected.edit_tool = "edit";
  expected.schema_policy = "required_first_flat";
  expected.orientation_reasoning = "high";
  expected.verification_reasoning = "low";
  expected.recovery_reasoning = "none";
  expected.parallel_tool_calls = false;
  expected.auto_compact_token_limit = 7;
  EXPECT_EQ(ModelHarnessProfileOverride::from_config(config), expected);
  // An empty configuration must give an override that sets nothing, so that applying it leaves the
  // built-in profile alone.
  EXPECT_EQ(ModelHarnessProfileOverride::from_config({}), ModelHarnessProfileOverride{});
}

}  // namespace
}  // namespace kelvo_core::runtime
