/*
 * Checks the JSON form of the stats, routing and session records. Stats and session rows use one
 * text as both input and expected output, so a changed key order, a dropped null or a lost digit
 * shows up as a mismatch. The routing records are built in code instead, since their optional keys
 * depend on which members are set; keys_of then shows which keys appear and where. Routing events
 * are also converted from the core event type and read back to prove that no member is lost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kelvo_protocol/routing.hpp"
#include "kelvo_protocol/session.hpp"
#include "kelvo_protocol/stats.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;
using Keys = std::vector<std::string>;

// Absent values must stay visible as null here, so a row with nulls has to come back with the same
// nulls.
TEST(StatsRecords, EveryKeyWrittenInTableOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"summary, no tool",
       R"({"summary":{"turnCount":3,"completedTurnCount":2,"failedTurnCount":1,"toolCallCount":4,"toolErrorCount":0,)"
       R"("promptTokens":10,"completionTokens":5,"totalTokens":15,"cachedPromptTokens":2,"sessionCount":1,)"
       R"("mostCalledTool":null}})",
       &round_trip<StatsSummaryResult>},
      {"empty tools", R"({"tools":[]})", &round_trip<StatsToolsResult>},
      {"tool row with nulls",
       R"({"tools":[{"toolName":"grep","callCount":2,"errorCount":1,"errorRate":0.5,"totalDurationMs":-1,)"
       R"("avgDurationMs":null,"p50DurationMs":null,"p95DurationMs":7,"p99DurationMs":null}]})",
       &round_trip<StatsToolsResult>},
      {"token rows",
       R"({"rows":[{"group":"day","promptTokens":1,"completionTokens":2,"totalTokens":3,"cachedPromptTokens":0,)"
       R"("turnCount":1}]})",
       &round_trip<StatsTokensResult>},
      {"session rows",
       R"({"sessions":[{"threadId":"t","workspaceLabel":null,"provider":"openai","model":null,"turnCount":1,)"
       R"("toolCallCount":0,"toolErrorCount":0,"totalTokens":9,"totalToolDurationMs":0,"firstActivityMs":5,)"
       R"("lastActivityMs":null}]})",
       &round_trip<StatsSessionsResult>},
      {"export", R"({"outputPath":"/tmp/x.jsonl","records":18446744073709551615})", &round_trip<StatsExportResult>},
  };
  // The export row holds 18446744073709551615, the largest u64, which a signed integer or a double
  // could not carry exactly. A totalDurationMs of -1 survives as well, so that field is signed.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  EXPECT_EQ(write(StatsBackfillResult{}),
            R"({"filesScanned":0,"linesIngested":0,"linesSkippedByOffset":0,"sessionsEnriched":0,)"
            R"("parseErrorCount":0,"rollupRows":0})");
  // The integer -1 has the right JSON type but lies outside u64, hence "invalid value" and not
  // "invalid type".
  EXPECT_EQ(read_error<StatsExportResult>(R"({"outputPath":"p","records":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<StatsToolsResult>("{}"), "missing field `tools`");
}

TEST(RoutingRecords, OptionalKeysLeftOutAndOrderKept) {
  InferenceRoutingStatusResult bare;
  bare.thread_id = "t1";
  // Optional ids and selections disappear when unset, while the counters, the active flag and the
  // nested summary are written with their defaults.
  EXPECT_EQ(write(bare),
            R"({"threadId":"t1","active":false,"decisionCount":0,"summary":{"text":"","notes":[],"truncated":false}})");

  InferenceRoutingDecisionEvent event;
  event.thread_id = "t1";
  event.turn_id = "u1";
  event.round_index = 2;
  event.default_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "gpt");
  event.selected_selection = kelvo_api::model_ref::ModelSelection::kelvo("openai", "mini");
  // The decision is built from selected_selection, so that member has to be assigned before this
  // line.
  event.decision = kelvo_api::inference_routing::InferenceRoutingDecision::select("r", event.selected_selection, "cheap");
  // timestamp was not assigned above, yet its key is still written.
  EXPECT_EQ(keys_of(event), (Keys{"threadId", "turnId", "roundIndex", "defaultSelection", "selectedSelection",
                                  "decision", "timestamp"}));
  EXPECT_EQ(kelvo_base::from_json_text<InferenceRoutingDecisionEvent>(write(event)), event);
  // The core event is filled by position, so two swapped members of the same type would still
  // compile. Distinct values ("t1" against "u1", "gpt" against "mini") make the comparison below
  // catch such a swap.
  kelvo_api::events::core_events::InferenceRoutingDecisionEvent stored{
      event.thread_id, event.turn_id, event.round_index, event.default_selection, event.selected_selection,
      event.decision, event.timestamp};
  EXPECT_EQ(to_protocol_routing_decision(stored), event);

  InferenceRoutingStatusResult full = bare;
  full.turn_id = "u1";
  full.router_id = "r";
  full.latest_outcome = kelvo_api::inference_routing::InferenceRoutingOutcome::Selected;
  full.default_selection = event.default_selection;
  full.selected_selection = event.selected_selection;
  full.latest_decision = event;
  // The optional keys go between decisionCount and summary, so summary stays last whether or not
  // they are present.
  EXPECT_EQ(keys_of(full), (Keys{"threadId", "turnId", "active", "decisionCount", "routerId", "latestOutcome",
                                 "defaultSelection", "selectedSelection", "latestDecision", "summary"}));
  EXPECT_EQ(kelvo_base::from_json_text<InferenceRoutingStatusResult>(write(full)), full);

  InferenceRoutingCostSummary cost;
  // classifierOverheadUsd is the one key missing from a default cost summary. Once set to 0.25 it
  // takes the fourth place and is not appended at the end.
  EXPECT_EQ(keys_of(cost).size(), 5u);
  cost.classifier_overhead_usd = 0.25;
  EXPECT_EQ(keys_of(cost), (Keys{"selectedEstimatedCostUsd", "baselineEstimatedCostUsd", "estimatedSavingsUsd",
                                 "classifierOverheadUsd", "incompleteEstimateCount", "pricedDecisionCount"}));
  cost.estimated_savings_usd = std::numeric_limits<double>::infinity();
  // JSON has no literal for infinity, so a non-finite double is written as null and the output
  // remains parseable.
  EXPECT_NE(write(cost).find(R"("estimatedSavingsUsd":null)"), std::string::npos);

  InferenceRoutingMetricsResult metrics;
  metrics.thread_id = "t1";
  metrics.turn_id = "u1";
  EXPECT_EQ(keys_of(metrics), (Keys{"threadId", "turnId", "decisions", "decisionCount", "outcomeCounts", "cost",
                                    "regret", "summary"}));
  // Two empty containers behave differently: outcomeCounts is written as {}, while costDeltas has
  // no key until it holds an element.
  EXPECT_NE(write(metrics).find(R"("outcomeCounts":{})"), std::string::npos);
  metrics.outcome_counts = {{"selected", 2}, {"abstained", 1}};
  metrics.cost_deltas.emplace_back();
  EXPECT_EQ(keys_of(metrics), (Keys{"threadId", "turnId", "decisions", "decisionCount", "outcomeCounts", "cost",
                                    "regret", "costDeltas", "summary"}));
  // The counts were given with "selected" first but are written with "abstained" first, so the
  // output follows key order and not insertion order.
  EXPECT_NE(write(metrics).find(R"("outcomeCounts":{"abstained":1,"selected":2})"), std::string::npos);
  EXPECT_EQ(write(InferenceRoutingRegretSummary{}),
            R"({"retryCount":0,"failureCount":0,"turnFailed":false,"escalationCount":0,"fallbackCount":0})");
}

// Nulls, empty lists and the null cursor of a last page are all kept, so a client can rely on the
// keys being there.
TEST(SessionRecords, NothingLeftOut) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"empty last page", R"({"threadId":"t","entries":[],"leafId":null,"nextCursor":null})",
       &round_trip<ThreadSessionEntriesResult>},
      {"page with entry",
       R"({"threadId":"t","entries":[{"id":"e1","parentId":null,"kind":"message","timestamp":null,"role":"user"}],)"
       R"("leafId":"e1","nextCursor":"c2"})",
       &round_trip<ThreadSessionEntriesResult>},
      {"empty cleared queue", R"({"turnId":"u","clearedQueue":{"steering":[],"followUp":[]}})",
       &round_trip<TurnClearQueueResult>},
      {"queue modes", R"({"threadId":"t","modes":{"steeringMode":"all","followUpMode":"one-at-a-time"}})",
       &round_trip<ThreadQueueModesResult>},
      {"terminal ack", R"({"ok":true})", &round_trip<ThreadTerminalAck>},
  };
  // Equal text in and out also proves that the queue modes keep their exact spelling, such as
  // "one-at-a-time".
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
  // With two variants the message joins them with "or".
  EXPECT_EQ(read_error<ThreadQueueModesResult>(R"({"threadId":"t","modes":{"steeringMode":"some","followUpMode":"all"}})"),
            "unknown variant `some`, expected `all` or `one-at-a-time`");
  // A bare number is refused with the name of the record it was meant to be, before any key is
  // looked at.
  EXPECT_EQ(read_error<ThreadTerminalAck>("7"), "invalid type: integer `7`, expected struct ThreadTerminalAck");
}

}  // namespace
}  // namespace kelvo_protocol
