// Routing status and metrics over a thread's recorded events: scoping by the
// envelope's turn id, the counts and sums, the page and the sentences.
#include <gtest/gtest.h>

#include "handlers_test_support.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"

namespace kelvo_app_server::testing {
namespace {

namespace ev = kelvo_api::events;
namespace sm = service_methods;
using ir::InferenceRoutingOutcome;
using Envelopes = std::vector<ev::EventEnvelope>;

// Wraps an event as if recorded in thread "t1". The kind is read first because `event` is moved
// from further down.
ev::EventEnvelope envelope(std::optional<std::string> turn, ev::KelvoEvent event) {
  ev::EventEnvelope e;
  e.kind = std::string(event.kind());
  e.thread_id = "t1";
  e.turn_id = std::move(turn);
  e.event = std::move(event);
  return e;
}

// The savings are passed in and not worked out from the two totals, so a test can tell whether the
// code sums the recorded value or subtracts for itself.
ir::InferenceRoutingCostDelta delta(double selected, double baseline, double savings, bool incomplete = false,
                                    std::optional<double> overhead = std::nullopt) {
  ir::InferenceRoutingCostDelta d;
  d.selected_estimate.total_cost_usd = selected;
  d.selected_estimate.incomplete = incomplete;
  d.baseline_estimate.total_cost_usd = baseline;
  d.estimated_savings_usd = savings;
  d.classifier_overhead_usd = overhead;
  return d;
}

// A decision recorded under `turn` (the payload names another turn on
// purpose: scoping must use the envelope's id).
ev::EventEnvelope decision(std::string turn, InferenceRoutingOutcome outcome, std::string model = "small",
                           std::optional<ir::InferenceRoutingCostDelta> cost = std::nullopt) {
  ev::core_events::InferenceRoutingDecisionEvent payload;
  payload.thread_id = "t1";
  payload.turn_id = "payload-turn";
  // The default model is fixed as "big" while `model` names the one selected, so a result that
  // mixed up the two would show.
  payload.default_selection = kelvo_api::model_ref::ModelSelection::kelvo("mock", "big");
  payload.selected_selection = kelvo_api::model_ref::ModelSelection::kelvo("mock", model);
  payload.decision.router_id = "local";
  payload.decision.outcome = outcome;
  payload.decision.cost_delta = std::move(cost);
  payload.decision.metadata = kelvo_base::Json::object();
  return envelope(std::move(turn), ev::make_event<ev::EventKind::InferenceRoutingDecision>(payload));
}

// For events that matter only by their kind, such as retries and failures; the payload is left at
// its defaults.
ev::EventEnvelope plain(std::string turn, ev::EventKind kind) {
  return envelope(std::move(turn), ev::KelvoEvent::with_default_payload(kind));
}

TEST(RoutingStatus, WithoutDecisionsNamesThreadOrTurnAndLeavesOptionalsOut) {
  // The only decision belongs to another turn, so the query for one turn below must come out empty
  // although the thread has a decision.
  const Envelopes events = {decision("other", InferenceRoutingOutcome::Selected)};
  const auto thread = sm::routing_status_result("t1", std::nullopt, {});
  // The whole text is compared to show that the turn id and the latest decision are absent from
  // the JSON, not written as null.
  EXPECT_EQ(kelvo_base::to_json_string(thread),
            R"({"threadId":"t1","active":false,"decisionCount":0,"summary":{"text":"0 routing decision(s).",)"
            R"("notes":["No inference routing decisions were recorded for this thread."],"truncated":false}})");
  const auto turn = sm::routing_status_result("t1", std::string("tu\"rn"), events);
  EXPECT_EQ(turn.decision_count, 0u);
  EXPECT_EQ(turn.turn_id, "tu\"rn");
  ASSERT_EQ(turn.summary.notes.size(), 1u);
  // The turn id is quoted and escaped in the sentence: tu"rn appears as "tu\"rn", so a quote
  // inside an id cannot be taken for its end.
  EXPECT_EQ(turn.summary.notes[0], "No inference routing decisions were recorded for turn \"tu\\\"rn\".");
}

TEST(RoutingStatus, LatestDecisionOfTheScopeIsReported) {
  // The decision of turn "b" stands between those of "a", so scoping has to filter the list and
  // cannot just take its tail.
  const Envelopes events = {decision("a", InferenceRoutingOutcome::Selected),
                            decision("a", InferenceRoutingOutcome::Fallback),
                            decision("b", InferenceRoutingOutcome::Selected, "other"),
                            decision("a", InferenceRoutingOutcome::Escalated, "large")};
  const auto status = sm::routing_status_result("t1", std::string("a"), events);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.decision_count, 3u);
  // The latest decision is the last one recorded in the scope, here the escalation to "large".
  // Fallbacks and escalations count as decisions too, which makes three.
  EXPECT_EQ(status.summary.text, "3 routing decision(s); latest escalated via router local selected mock/large.");
  EXPECT_TRUE(status.summary.notes.empty());
  EXPECT_EQ(status.latest_outcome, InferenceRoutingOutcome::Escalated);
  const kelvo_base::Json json = kelvo_base::to_json(status);
  // The decision is reported as it was recorded, with the turn named in its payload, even though
  // the envelope's "a" was what selected it.
  EXPECT_EQ(json.at("latestDecision").at("turnId").get_string(), "payload-turn");
  EXPECT_EQ(json.at("selectedSelection").at("model").get_string(), "large");
  // Without a turn id the whole thread is the scope, so the decision of "b" is counted as well.
  EXPECT_EQ(sm::routing_status_result("t1", std::nullopt, events).decision_count, 4u);
}

TEST(RoutingMetrics, PagesCountsAndSentences) {
  // `decisions` is how many are recorded, `page` how many the result should list, and `truncated`
  // whether any were left out.
  struct Case {
    std::string name;
    std::size_t decisions;
    std::optional<std::uint64_t> limit;
    std::size_t page;
    bool truncated;
  };
  const Case cases[] = {
      {"default page of 20", 25, std::nullopt, 20, true},
      {"limit capped at 100", 150, 500, 100, true},
      {"limit 0 keeps none", 1, 0, 0, true},
      {"all fit", 3, 10, 3, false},
  };
  for (const auto& c : cases) {
    Envelopes events;
    for (std::size_t i = 0; i < c.decisions; ++i) events.push_back(decision("a", InferenceRoutingOutcome::Selected));
    const auto metrics = sm::routing_metrics_result("t1", "a", events, c.limit);
    EXPECT_EQ(metrics.decisions.size(), c.page) << c.name;
    // The count covers the whole turn, not the page: with 150 decisions and a limit of 500, 100
    // are listed and 150 counted. A limit of 0 gives the counts without any decision.
    EXPECT_EQ(metrics.decision_count, c.decisions) << c.name;
    EXPECT_EQ(metrics.summary.truncated, c.truncated) << c.name;
    // A cut-off page changes the ending of the sentence, so the reader knows that decisions are
    // missing from the list.
    const std::string tail = c.truncated ? " in this page." : ".";
    EXPECT_EQ(metrics.summary.text, std::to_string(c.decisions) + " routing decision(s), 0 priced, estimated savings $0.000000" + tail)
        << c.name;
    // This is the only note, so a turn without retries, failures or the like gets no sentence
    // about regret.
    EXPECT_EQ(metrics.summary.notes, std::vector<std::string>{"No routing decisions carried configured price estimates."})
        << c.name;
  }
}

TEST(RoutingMetrics, CostsRegretAndOutcomeCounts) {
  // Two of the four decisions in "a" are priced, and one of those is marked incomplete. The
  // failure in "b" must not leak into the figures for "a".
  const Envelopes events = {
      decision("a", InferenceRoutingOutcome::Selected, "small", delta(1.0, 3.0, 2.0, false, 0.25)),
      plain("a", ev::EventKind::ReliabilityRetryRecorded),
      decision("a", InferenceRoutingOutcome::Fallback),
      decision("a", InferenceRoutingOutcome::Abstained, "small", delta(0.5, 0.5, 0.125, true)),
      plain("b", ev::EventKind::ReliabilityFailureRecorded),  // another turn
      decision("a", InferenceRoutingOutcome::Escalated),
  };
  const auto metrics = sm::routing_metrics_result("t1", "a", events, std::nullopt);
  const kelvo_base::Json json = kelvo_base::to_json(metrics);
  EXPECT_EQ(kelvo_base::to_json_string(json.at("outcomeCounts")),
            R"({"abstained":1,"escalated":1,"fallback":1,"selected":1})");
  // Sums over the priced decisions: 1.0 + 0.5 selected, 3.0 + 0.5 baseline, 2.0 + 0.125 savings.
  // Subtracting the totals would give savings of 2.0, so 2.125 shows that the recorded values are
  // added. All of these are exact in binary, which lets the text be compared.
  EXPECT_EQ(kelvo_base::to_json_string(json.at("cost")),
            R"({"selectedEstimatedCostUsd":1.5,"baselineEstimatedCostUsd":3.5,"estimatedSavingsUsd":2.125,)"
            R"("classifierOverheadUsd":0.25,"incompleteEstimateCount":1,"pricedDecisionCount":2})");
  // The retry in "a" counts, the failure in "b" does not. Escalations and fallbacks come from the
  // outcomes of the decisions, not from separate events.
  EXPECT_EQ(kelvo_base::to_json_string(json.at("regret")),
            R"({"retryCount":1,"failureCount":0,"turnFailed":false,"escalationCount":1,"fallbackCount":1})");
  // Decisions without a price add no entry, so this list can be shorter than the list of
  // decisions.
  EXPECT_EQ(json.at("costDeltas").get_array().size(), 2u);
  EXPECT_EQ(metrics.summary.text, "4 routing decision(s), 2 priced, estimated savings $2.125000.");
  EXPECT_EQ(metrics.summary.notes,
            (std::vector<std::string>{
                "1 cost estimate(s) are incomplete because they use estimated input tokens only.",
                "Regret signals: 1 retry event(s), 0 failure event(s), turn_failed=false.",
                "1 routing fallback decision(s) kept the default model."}));

  // Turn "b" has a failure event but no decision, which shows that the regret signals are gathered
  // even when there is nothing to price.
  const auto empty = sm::routing_metrics_result("t1", "b", events, std::nullopt);
  // find() gives nullptr for a missing member: an empty list of deltas is left out of the JSON
  // altogether.
  EXPECT_EQ(kelvo_base::to_json(empty).find("costDeltas"), nullptr);
  EXPECT_EQ(empty.summary.notes,
            (std::vector<std::string>{"No inference routing decisions were recorded for this turn.",
                                      "Regret signals: 0 retry event(s), 1 failure event(s), turn_failed=false."}));
}

// Runs the same results through the server's request handling, where thread lookup and parameter
// checks come in.
class RoutingMethodsTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    // The engine and the settings agree on the name "mock" and are filled in before start().
    engines_.push_back(std::make_shared<ModelEngine>("mock", std::vector<ie::ModelDescriptor>{model("mock")}));
    settings_.provider = "mock";
    settings_.model = "mock";
    start();
  }
};

TEST_F(RoutingMethodsTest, ThreadsAreLoadedAndUnknownOnesRefused) {
  const std::string thread = new_thread();
  const auto status = call("inference/routing/status", R"({"threadId":")" + thread + R"("})");
  ASSERT_EQ(status.find("error"), nullptr) << kelvo_base::to_json_string(status);
  // A thread just created has no decisions, and that is an ordinary result with a count of 0, not
  // an error.
  EXPECT_EQ(status.at("result").at("decisionCount"), kelvo_base::Json(std::uint64_t{0}));
  const auto unknown = call("inference/routing/status", R"({"threadId":"nope"})");
  EXPECT_EQ(error_message(unknown), "unknown thread \"nope\"");
  // -32602 is the JSON-RPC code for invalid params, so an unknown thread is reported as a fault in
  // the request.
  EXPECT_EQ(unknown.at("error").at("code"), kelvo_base::Json(std::int64_t{-32602}));
  // This request names no turn and fails on its params. Thread "x" does not exist either, but the
  // message is not the one for an unknown thread, so the params are checked first.
  EXPECT_TRUE(error_message(call("inference/routing/metrics", R"({"threadId":"x"})")).starts_with("Invalid params: "));
}

}  // namespace
}  // namespace kelvo_app_server::testing
