/*
 * Checks the trajectory entries made from runtime events and the JSON form of entries and whole
 * reports. Most cases build a payload, wrap it with make_event and compare the text that line()
 * gives, so they cover from_event and the serialiser in one go. Payloads are reused with one field
 * changed to show what that field decides. The last test writes a report, reads it back and
 * compares the two, then tries a spelling the reader must refuse.
 */
#include "kelvo_evals/trace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/retrieval.hpp"

namespace kelvo_evals::trace {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
namespace core = kelvo_api::events::core_events;
namespace ws = kelvo_api::events::workspace_events;

// One fixed time for all payloads, so that whole JSON lines can be compared as text.
const kelvo_base::DateTime kAt = kelvo_base::parse_rfc3339("2026-01-02T03:04:05Z");

// An event that leaves no entry gives "none", which can't be mistaken for JSON, so a kind dropped
// by from_event shows up as a plain mismatch.
std::string line(const kelvo_api::events::KelvoEvent& event) {
  auto entry = EvalTrajectoryEvent::from_event(event);
  return entry ? kelvo_base::to_json_string(*entry) : "none";
}

TEST(Trajectory, EventsBecomeEntriesWithOnlyTheirOwnFields) {
  core::TurnStarted started{"t", "u", kelvo_api::inference_request::RuntimeProfile::NonInteractive, kAt};
  // Comparing the whole line also pins the key order and shows that unset optional fields write no
  // key, while isError is written even when false.
  EXPECT_EQ(line(make_event<EventKind::TurnStarted>(started)),
            R"({"timestamp":"2026-01-02T03:04:05Z","eventType":"turn_started","threadId":"t","turnId":"u",)"
            R"("runtimeProfile":"non_interactive","isError":false})");

  core::InferenceEventReceived usage;
  usage.thread_id = "t";
  usage.turn_id = "u";
  usage.timestamp = kAt;
  // The cached and cache creation counts stay at zero and are still written; reasoning tokens and
  // hit rate are left out when there is nothing to tell.
  kelvo_api::inference_events::TokenUsage counts;
  counts.prompt_tokens = 10;
  counts.completion_tokens = 2;
  counts.total_tokens = 12;
  usage.event = counts;
  EXPECT_EQ(line(make_event<EventKind::InferenceEventReceived>(usage)),
            R"({"timestamp":"2026-01-02T03:04:05Z","eventType":"inference_event","threadId":"t","turnId":"u",)"
            R"("tokenUsage":{"promptTokens":10,"completionTokens":2,"totalTokens":12,"cachedPromptTokens":0,)"
            R"("cacheCreationPromptTokens":0},"isError":false})")
        << "0 reasoning tokens and no hit rate write five token keys";
  // Same event kind with another content: the entry is still made, but only a TokenUsage adds the
  // token counts.
  usage.event = kelvo_api::inference_events::MessageDelta{"hi", std::nullopt};
  EXPECT_EQ(line(make_event<EventKind::InferenceEventReceived>(usage)).find("tokenUsage"), std::string::npos);

  core::InferenceStarted inference;
  inference.thread_id = "t";
  inference.turn_id = "u";
  inference.timestamp = kAt;
  // The desired effort is "high" and the applied one is missing, so the entry falls back to
  // "high"; once "low" is set as applied below, it takes precedence.
  inference.speed_policy = kelvo_api::inference_request::SpeedPolicyDecision{
      kelvo_api::inference_request::SpeedPolicyPhase::Verification, "high", std::nullopt, true};
  EXPECT_NE(line(make_event<EventKind::InferenceStarted>(inference))
                .find(R"("speedPolicyPhase":"verification","speedPolicyReasoning":"high")"),
            std::string::npos)
      << "no applied effort: the desired one";
  inference.speed_policy->applied_reasoning = "low";
  EXPECT_NE(line(make_event<EventKind::InferenceStarted>(inference)).find(R"("speedPolicyReasoning":"low")"),
            std::string::npos);

  // The passed flag is left at its default, which is false, so this counts as a failed
  // verification.
  core::VerificationCompleted verified;
  verified.thread_id = "t";
  verified.turn_id = "u";
  verified.timestamp = kAt;
  EXPECT_NE(line(make_event<EventKind::VerificationCompleted>(verified)).find(R"("isError":true)"), std::string::npos)
      << "a failed verification is an error";

  // No tool name is set, so only toolId may appear in the line.
  core::ToolCallCompleted tool;
  tool.thread_id = "t";
  tool.turn_id = "u";
  tool.tool_id = "c1";
  tool.is_error = true;
  tool.timestamp = kAt;
  EXPECT_EQ(line(make_event<EventKind::ToolCallCompleted>(tool)),
            R"({"timestamp":"2026-01-02T03:04:05Z","eventType":"tool_call_completed","threadId":"t","turnId":"u",)"
            R"("toolId":"c1","isError":true})");

  // The ids and the tool name sit in the context here, while the time stays on the payload itself;
  // the entry has to gather them from both places.
  kelvo_api::reliability::ReliabilityFailureRecorded failure;
  failure.context.thread_id = "t";
  failure.context.turn_id = "u";
  failure.context.tool_name = "read_file";
  failure.timestamp = kAt;
  EXPECT_EQ(line(make_event<EventKind::ReliabilityFailureRecorded>(failure)),
            R"({"timestamp":"2026-01-02T03:04:05Z","eventType":"reliability_failure","threadId":"t","turnId":"u",)"
            R"("toolName":"read_file","isError":true})");

  // The outcome kind is left at its default first and gives no error; changing it to Irrelevant is
  // enough to flip the flag.
  kelvo_api::retrieval::RetrievalResultUsed used;
  used.thread_id = "t";
  used.turn_id = "u";
  used.outcome.tool = "grep";
  used.timestamp = kAt;
  EXPECT_NE(line(make_event<EventKind::RetrievalResultUsed>(used)).find(R"("toolName":"grep","isError":false)"),
            std::string::npos);
  used.outcome.outcome = kelvo_api::retrieval::RetrievalOutcomeKind::Irrelevant;
  EXPECT_NE(line(make_event<EventKind::RetrievalResultUsed>(used)).find(R"("isError":true)"), std::string::npos);

  // Ids and time are all inside the plan, the third layout an entry can be filled from.
  kelvo_api::retrieval::RetrievalRoutePlanned planned;
  planned.plan.thread_id = "t";
  planned.plan.turn_id = "u";
  planned.plan.timestamp = kAt;
  EXPECT_EQ(line(make_event<EventKind::RetrievalRoutePlanned>(planned)),
            R"({"timestamp":"2026-01-02T03:04:05Z","eventType":"retrieval_route_planned","threadId":"t",)"
            R"("turnId":"u","isError":false})");

  ws::TurnFailed failed;
  failed.thread_id = "t";
  failed.turn_id = "u";
  failed.timestamp = kAt;
  EXPECT_NE(line(make_event<EventKind::TurnFailed>(failed)).find(R"("eventType":"turn_failed")"), std::string::npos);
}

TEST(Trajectory, KindsGradingIgnoresLeaveNoEntry) {
  // These kinds have no case in from_event and so reach its default branch, whatever their payload
  // holds.
  for (auto kind : {EventKind::RuntimeStarted, EventKind::HookRunRecorded, EventKind::CodeIndexReady}) {
    EXPECT_FALSE(EvalTrajectoryEvent::from_event(kelvo_api::events::KelvoEvent::with_default_payload(kind)))
        << kelvo_api::events::kind_string(kind);
  }
}

TEST(EvalReportJson, RoundTripsAndLeavesAnAbsentFailureClassOut) {
  EvalReport report;
  report.run = EvalRun{"fixtures", "eval-1", "kelvo", "fake", kAt, {"a", "speed_policy:off"}};
  report.outcome = EvalOutcome::HarnessError;
  report.trajectory.thread_id = "eval-x";
  // One metric with a unit and one without: the missing unit writes no key, and the value 0 is
  // written as 0.0 because metric values are floating point.
  report.metrics.push_back(EvalMetric{"duration", EvalMetricKind::Duration, 12.5, "ms"});
  report.metrics.push_back(EvalMetric{"passed", EvalMetricKind::Flag, 0, std::nullopt});
  const std::string text = kelvo_base::to_json_string(report);
  EXPECT_EQ(text.find("failureClass"), std::string::npos);
  EXPECT_EQ(text,
            R"({"run":{"suiteId":"fixtures","runId":"eval-1","provider":"kelvo","model":"fake",)"
            R"("startedAt":"2026-01-02T03:04:05Z","tags":["a","speed_policy:off"]},"outcome":"harness_error",)"
            R"("trajectory":{"threadId":"eval-x","turnId":"","events":[]},"metrics":[{"name":"duration",)"
            R"("kind":"duration","value":12.5,"unit":"ms"},{"name":"passed","kind":"flag","value":0.0}]})");
  // Equality of the whole report catches a field that is written but not read back, which the text
  // comparison above can't show.
  EXPECT_EQ(kelvo_base::from_json_text<EvalReport>(text), report);

  report.failure_class = EvalFailureClass::ToolSchema;
  // The indented form has to read back to the same report too, now with a failure class present.
  EXPECT_EQ(kelvo_base::from_json_text<EvalReport>(kelvo_base::to_json_pretty(report)), report);
  EXPECT_NE(kelvo_base::to_json_string(report).find(R"("failureClass":"tool_schema")"), std::string::npos);

  // JSON uses lower-case names such as "harness_error", so the variant name "Pass" has to be
  // refused. The capitalised spelling comes from outcome_variant_name and is not a form the reader
  // accepts.
  EXPECT_THROW(kelvo_base::from_json_text<EvalOutcome>(R"("Pass")"), kelvo_base::JsonError);
  EXPECT_EQ(outcome_variant_name(EvalOutcome::VerifierUncertain), "VerifierUncertain");
}

}  // namespace
}  // namespace kelvo_evals::trace
