/*
 * Checks the JSON records used to choose a model for inference, and the router interface through a
 * simple implementation. The record tests cover the manual and automatic selection modes, the
 * routing options that turn into an automatic mode, and the decisions and cost estimates a router
 * reports, with exact texts and refusal messages. The interface test builds a context with two
 * candidates, runs the router coroutine to its end and looks at which candidate it selected as the
 * context changes.
 */
#include "kelvo_api/inference_routing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_routing {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// T is named by the caller because it cannot be deduced from the text. The whole message is
// compared, so a change in its wording or in the list of expected names shows up here.
template <class T>
void expect_refused(const char* text, const std::string& message) {
  try {
    from_json_text<T>(text);
    ADD_FAILURE() << text << ": read";
  } catch (const kelvo_base::JsonError& e) {
    EXPECT_EQ(e.what(), message) << text;
  }
}

struct RoundTrip {
  const char* name;
  const char* json;
  const char* written;  // null: same as json
};

TEST(ModelSelectionModeJson, RoundTripsAndRefusals) {
  // The type tag may stand anywhere in the object: with the tag last, the input still reads and is
  // written back with the tag first. A baseline without a backend gets "kelvo", which then appears
  // in the output, and the unknown key "extra" is dropped.
  const RoundTrip cases[] = {
      {"manual", R"({"type":"manual","provider":"openai","model":"gpt-5.5"})", nullptr},
      {"manual, tag last", R"({"provider":"openai","model":"gpt-5.5","reasoning":"high","type":"manual"})",
       R"({"type":"manual","provider":"openai","model":"gpt-5.5","reasoning":"high"})"},
      {"auto", R"({"type":"auto","option_id":"balanced","router_id":"local","label":"Auto","baseline":{"backend":"kelvo","provider":"openai","model":"gpt-6.1-sol"},"profile":"cheap","reasoning":"low"})",
       nullptr},
      {"auto, baseline backend defaulted",
       R"({"type":"auto","option_id":"x","router_id":"local","label":"Auto","baseline":{"provider":"p","model":"m"},"extra":1})",
       R"({"type":"auto","option_id":"x","router_id":"local","label":"Auto","baseline":{"backend":"kelvo","provider":"p","model":"m"}})"},
  };
  for (const auto& c : cases) {
    ModelSelectionMode mode = from_json_text<ModelSelectionMode>(c.json);
    EXPECT_EQ(to_json_string(mode), c.written ? c.written : c.json) << c.name;
    EXPECT_EQ(from_json_text<ModelSelectionMode>(to_json_string(mode)), mode) << c.name;
  }
  expect_refused<ModelSelectionMode>(R"({"type":"auto","option_id":"x","router_id":"local","label":"Auto"})",
                                     "missing field `baseline`");
  // The tag is matched with its case, so "Manual" is an unknown variant and not another spelling
  // of "manual".
  expect_refused<ModelSelectionMode>(R"({"type":"Manual","provider":"openai","model":"gpt-5.5"})",
                                     "unknown variant `Manual`, expected `manual` or `auto`");
  // Without the tag the reader does not guess the mode from the other keys, even though these
  // would fit a manual selection.
  expect_refused<ModelSelectionMode>(R"({"provider":"openai","model":"gpt-5.5"})", "missing field `type`");
  expect_refused<ModelSelectionMode>(R"({"type":"manual","model":"gpt-5.5"})", "missing field `provider`");

  using model_selection_mode::Manual;
  // The two differ just in reasoning, which must count when modes are compared. Both are wrapped
  // in ModelSelectionMode so that its own comparison is the one tested.
  EXPECT_NE(ModelSelectionMode(Manual{"openai", "gpt-5.5", std::nullopt}),
            ModelSelectionMode(Manual{"openai", "gpt-5.5", "high"}));
}

TEST(ModelSelectionModeConcrete, ManualNormalisesAutoKeepsBaseline) {
  using model_selection_mode::Auto;
  using model_selection_mode::Manual;
  // For a manual selection the provider is trimmed and put in lower case, so " OpenAI " becomes
  // "openai".
  EXPECT_EQ(concrete_selection(Manual{" OpenAI ", "gpt-5.5", std::nullopt}), (ModelRef{"kelvo", "openai", "gpt-5.5"}));
  // The provider alias "grok" becomes "xai". The model name is passed on as given, with its
  // leading space and capitals.
  EXPECT_EQ(concrete_selection(Manual{"grok", " Grok-4.7", std::nullopt}), (ModelRef{"kelvo", "xai", " Grok-4.7"}));
  // For an automatic selection the baseline is returned untouched: "OpenAI" keeps its capitals and
  // the backend stays "codex".
  EXPECT_EQ(concrete_selection(Auto{"o", "local", "Auto", ModelSelection{"codex", "OpenAI", "gpt-5.5"}, {}, {}}),
            (ModelRef{"codex", "OpenAI", "gpt-5.5"}));
}

TEST(RoutingOptionJson, DefaultsAndSelectionMode) {
  // The input leaves out availability and metadata. A missing "available" reads as true, so an
  // option has to be switched off explicitly, and missing metadata reads as null.
  InferenceRoutingOptionDescriptor option = from_json_text<InferenceRoutingOptionDescriptor>(
      R"({"id":"balanced","label":"Balanced","routerId":"local","baseline":{"provider":"openai","model":"gpt-6.1-sol"},"objective":"cost","profile":"p"})");
  EXPECT_TRUE(option.available);
  EXPECT_TRUE(option.metadata.is_null());
  option.available = false;
  option.unavailable_reason = "provider authentication is not configured";
  // The reason key appears now that it is set. Null metadata is still written, so a reader of this
  // form finds that key even when it holds nothing.
  EXPECT_EQ(to_json_string(option),
            R"({"id":"balanced","label":"Balanced","routerId":"local","baseline":{"backend":"kelvo","provider":"openai","model":"gpt-6.1-sol"},)"
            R"("profile":"p","objective":"cost","available":false,"unavailableReason":"provider authentication is not configured","metadata":null})");
  expect_refused<InferenceRoutingOptionDescriptor>(R"({"id":"x","label":"X","baseline":{"provider":"p","model":"m"}})",
                                                   "missing field `routerId`");

  // The mode takes its id, router, label, baseline and profile from the option; the objective and
  // the availability are not carried over. The option was marked unavailable above and still
  // yields a mode, so a caller has to check availability itself. The key style changes as well,
  // from routerId to router_id.
  ModelSelectionMode mode = option.selection_mode();
  EXPECT_EQ(to_json_string(mode),
            R"({"type":"auto","option_id":"balanced","router_id":"local","label":"Balanced","baseline":{"backend":"kelvo","provider":"openai","model":"gpt-6.1-sol"},"profile":"p"})");
}

TEST(RoutingDecisionJson, ConstructorsAndFullForm) {
  // An abstaining decision has no selected model, and that key is left out. The empty signal list
  // and the null metadata are still written.
  EXPECT_EQ(to_json_string(InferenceRoutingDecision::abstain("local", "no signal")),
            R"({"routerId":"local","outcome":"abstained","reason":"no signal","matchedSignals":[],"metadata":null})");
  InferenceRoutingDecision escalated =
      InferenceRoutingDecision::escalate("local", ModelSelection::kelvo("openai", "gpt-6.3-astra"), "recovery");
  EXPECT_EQ(to_json_string(escalated),
            R"({"routerId":"local","outcome":"escalated","selected":{"backend":"kelvo","provider":"openai","model":"gpt-6.3-astra"},)"
            R"("reason":"recovery","matchedSignals":[],"metadata":null})");
  // Select and escalate both carry a model, and the outcome is what tells them apart.
  EXPECT_EQ(InferenceRoutingDecision::select("r", ModelSelection{}, "x").outcome, InferenceRoutingOutcome::Selected);

  // Lists the keys in the order they are written, so one text serves both directions. The first
  // signal has no source or weight and must be written without them, while the second has both.
  const char* full =
      R"({"routerId":"local","outcome":"selected","selected":{"backend":"kelvo","provider":"openai","model":"gpt-6-luna"},)"
      R"("reasoning":{"enabled":true,"level":"low"},"reason":"cheap enough","confidence":0.75,)"
      R"("matchedSignals":[{"key":"phase","value":"execution"},{"key":"domain","value":"code","source":"classifier","weight":0.5}],)"
      R"("baseline":{"backend":"kelvo","provider":"openai","model":"gpt-6.3-astra"},)"
      R"("costDelta":{"selectedEstimate":{"selection":{"backend":"kelvo","provider":"openai","model":"gpt-6-luna"},)"
      R"("promptCostUsd":0.01,"completionCostUsd":0.02,"totalCostUsd":0.03,"priceSource":"catalog","usageSource":"estimate","incomplete":false},)"
      R"("baselineEstimate":{"selection":{"backend":"kelvo","provider":"openai","model":"gpt-6.3-astra"},)"
      R"("promptCostUsd":0.1,"completionCostUsd":0.2,"totalCostUsd":0.3,"priceSource":"catalog","usageSource":"estimate","incomplete":true},)"
      R"("estimatedSavingsUsd":0.27,"classifierOverheadUsd":0.001},"metadata":{"policy":"v1"}})";
  InferenceRoutingDecision decision = from_json_text<InferenceRoutingDecision>(full);
  EXPECT_EQ(to_json_string(decision), full);
  EXPECT_EQ(decision.matched_signals[1].weight, 0.5);

  // Router id, outcome and reason are enough to read a decision; the signal list then starts empty
  // and metadata is null.
  InferenceRoutingDecision minimal =
      from_json_text<InferenceRoutingDecision>(R"({"routerId":"local","outcome":"fallback","reason":"r"})");
  EXPECT_TRUE(minimal.matched_signals.empty());
  EXPECT_TRUE(minimal.metadata.is_null());
  expect_refused<InferenceRoutingDecision>(R"({"routerId":"local","outcome":"chosen","reason":"r"})",
                                           "unknown variant `chosen`, expected one of `selected`, `escalated`, "
                                           "`fallback`, `abstained`");
  // The reason is required even for a fallback.
  expect_refused<InferenceRoutingDecision>(R"({"routerId":"local","outcome":"fallback"})", "missing field `reason`");
}

TEST(RoutingCostJson, IncompleteDefaultsAndRequiredKeys) {
  // The completion cost is given as the integer 2 to show that whole numbers are accepted for
  // costs. It is held as a double, which is why the text below has 2.0.
  const char* without_incomplete =
      R"({"selection":{"provider":"p","model":"m"},"promptCostUsd":1.0,"completionCostUsd":2,"totalCostUsd":3.5,)"
      R"("priceSource":"catalog","usageSource":"usage"})";
  InferenceRoutingCostEstimate estimate = from_json_text<InferenceRoutingCostEstimate>(without_incomplete);
  // A missing "incomplete" reads as false, so an estimate counts as complete unless it says
  // otherwise.
  EXPECT_FALSE(estimate.incomplete);
  EXPECT_EQ(estimate.completion_cost_usd, 2.0);
  EXPECT_EQ(to_json_string(estimate),
            R"({"selection":{"backend":"kelvo","provider":"p","model":"m"},"promptCostUsd":1.0,"completionCostUsd":2.0,)"
            R"("totalCostUsd":3.5,"priceSource":"catalog","usageSource":"usage","incomplete":false})");
  expect_refused<InferenceRoutingCostEstimate>(
      R"({"selection":{"provider":"p","model":"m"},"promptCostUsd":1,"completionCostUsd":2,"totalCostUsd":3,"priceSource":"c"})",
      "missing field `usageSource`");
  // The selection is given as an array of backend, provider and model. The refusal concerns the
  // absent second estimate, which shows that the array form was accepted.
  expect_refused<InferenceRoutingCostDelta>(
      R"({"selectedEstimate":{"selection":["kelvo","p","m"],"promptCostUsd":1,"completionCostUsd":2,"totalCostUsd":3,"priceSource":"c","usageSource":"u"}})",
      "missing field `baselineEstimate`");
}

// A router that picks the first available candidate, as a check that the
// interface can be implemented and driven.
class FirstAvailableRouter : public InferenceRouter {
 public:
  std::string id() const override { return "first"; }
  std::vector<InferenceRoutingOptionDescriptor> routing_options() const override { return {}; }
  // The context is taken by value, so it lives in the coroutine and the loop does not depend on
  // the caller keeping its copy.
  kelvo_base::Task<InferenceRoutingDecision> route(InferenceRoutingContext context) const override {
    for (const auto& candidate : context.candidates) {
      // Image support matters just when the context holds an image; without one the first
      // available candidate wins, whether or not it can see.
      if (candidate.available && (!context.has_image_input || candidate.supports_image_input())) {
        co_return InferenceRoutingDecision::select(id(), candidate.selection, "first usable candidate");
      }
    }
    // Reached when no candidate fits and also when the list is empty, so the caller gets a
    // decision in both cases and not an error.
    co_return InferenceRoutingDecision::abstain(id(), "no usable candidate");
  }
};

// Runs one routing call to its end on a local io_context. The context is a copy, so a test can go
// on changing and reusing its own.
InferenceRoutingDecision route(const InferenceRouter& router, InferenceRoutingContext context) {
  boost::asio::io_context io;
  std::optional<InferenceRoutingDecision> result;
  boost::asio::co_spawn(io, router.route(std::move(context)), [&](std::exception_ptr e, InferenceRoutingDecision d) {
    if (!e) result = std::move(d);
  });
  io.run();
  // If the router threw, the handler stored nothing and value() throws std::bad_optional_access,
  // so the test fails here without the original message.
  return result.value();
}

TEST(InferenceRouterInterface, RoutesOverCandidates) {
  // Keeps its default capabilities, and later checks depend on those not including image input.
  InferenceRoutingCandidate blind;
  blind.selection = ModelSelection::kelvo("deepseek", "deepseek-chat");
  InferenceRoutingCandidate seeing;
  seeing.selection = ModelSelection::kelvo("openai", "gpt-6-luna");
  seeing.capabilities.image_input = true;
  InferenceRoutingContext context;
  context.candidates = {blind, seeing};
  context.secondary_input_token_estimate = 1200;
  // With no primary estimate set, the secondary one is used.
  EXPECT_EQ(context.input_token_estimate(), 1200u);
  context.primary_input_token_estimate = 900;
  // Once present, the primary estimate takes precedence. 900 is below 1200, so the result is not
  // the larger of the two.
  EXPECT_EQ(context.input_token_estimate(), 900u);

  FirstAvailableRouter router;
  // Both candidates are usable without an image, so their order decides and the first one is
  // chosen.
  EXPECT_EQ(route(router, context).selected, blind.selection);
  context.has_image_input = true;
  // The list is unchanged, but the image now rules out the first candidate and the second is
  // selected.
  EXPECT_EQ(route(router, context).selected, seeing.selection);
  context.candidates.clear();
  // With no candidates left the loop body does not run, and the router abstains.
  EXPECT_EQ(route(router, context).outcome, InferenceRoutingOutcome::Abstained);
}

}  // namespace
}  // namespace kelvo_api::inference_routing
