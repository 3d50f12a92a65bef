// What one fixture run leaves for grading and reports: the run's identity,
// its outcome, the trajectory (a provider-neutral digest of the runtime
// events of the turn) and the metrics computed from it. Report files are
// these records' JSON, read back by the report listing and the baseline
// comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events {
class KelvoEvent;
}

namespace kelvo_evals::trace {

enum class EvalOutcome { Pass, Fail, Timeout, HarnessError, VerifierUncertain };
constexpr auto json_enum(kelvo_base::JsonTag<EvalOutcome>) {
  return kelvo_base::enum_names<EvalOutcome>("EvalOutcome", {{EvalOutcome::Pass, "pass"},
                                                             {EvalOutcome::Fail, "fail"},
                                                             {EvalOutcome::Timeout, "timeout"},
                                                             {EvalOutcome::HarnessError, "harness_error"},
                                                             {EvalOutcome::VerifierUncertain, "verifier_uncertain"}});
}
// The readable form for messages: "Pass", "HarnessError", ...
std::string_view outcome_variant_name(EvalOutcome outcome) noexcept;

enum class EvalFailureClass { Model, ToolSchema, Runtime, Environment, Provider, Verifier, Unknown };
constexpr auto json_enum(kelvo_base::JsonTag<EvalFailureClass>) {
  return kelvo_base::enum_names<EvalFailureClass>("EvalFailureClass",
                                                  {{EvalFailureClass::Model, "model"},
                                                   {EvalFailureClass::ToolSchema, "tool_schema"},
                                                   {EvalFailureClass::Runtime, "runtime"},
                                                   {EvalFailureClass::Environment, "environment"},
                                                   {EvalFailureClass::Provider, "provider"},
                                                   {EvalFailureClass::Verifier, "verifier"},
                                                   {EvalFailureClass::Unknown, "unknown"}});
}

enum class EvalMetricKind { Outcome, Count, Duration, Tokens, Bytes, Flag };
constexpr auto json_enum(kelvo_base::JsonTag<EvalMetricKind>) {
  return kelvo_base::enum_names<EvalMetricKind>("EvalMetricKind", {{EvalMetricKind::Outcome, "outcome"},
                                                                   {EvalMetricKind::Count, "count"},
                                                                   {EvalMetricKind::Duration, "duration"},
                                                                   {EvalMetricKind::Tokens, "tokens"},
                                                                   {EvalMetricKind::Bytes, "bytes"},
                                                                   {EvalMetricKind::Flag, "flag"}});
}

struct EvalTokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_prompt_tokens = 0;
  std::uint32_t cache_creation_prompt_tokens = 0;
  std::uint32_t reasoning_tokens = 0;  // left out when 0
  std::optional<double> cache_hit_rate;
  friend bool operator==(const EvalTokenUsage&, const EvalTokenUsage&) = default;
};
namespace detail {
constexpr bool is_zero(const std::uint32_t& n) { return n == 0; }
}  // namespace detail
constexpr auto json_record(kelvo_base::JsonTag<EvalTokenUsage>) {
  using kelvo_base::field;
  using R = EvalTokenUsage;
  return kelvo_base::record<R>(
      "EvalTokenUsage", field("promptTokens", &R::prompt_tokens), field("completionTokens", &R::completion_tokens),
      field("totalTokens", &R::total_tokens), field("cachedPromptTokens", &R::cached_prompt_tokens),
      field("cacheCreationPromptTokens", &R::cache_creation_prompt_tokens),
      field("reasoningTokens", &R::reasoning_tokens).skip_if(&detail::is_zero).with_default(),
      field("cacheHitRate", &R::cache_hit_rate).skip_if_absent());
}

struct EvalTrajectoryEvent {
  kelvo_base::DateTime timestamp;
  std::string event_type;  // snake_case, e.g. "tool_call_completed"
  std::string thread_id;
  std::string turn_id;
  std::optional<std::string> tool_id;
  std::optional<std::string> tool_name;
  std::optional<EvalTokenUsage> token_usage;         // inference_event entries only
  std::optional<std::string> runtime_profile;       // turn_started only
  std::optional<std::string> speed_policy_phase;    // inference_started only
  std::optional<std::string> speed_policy_reasoning;  // inference_started only
  bool is_error = false;

  // The entry of a runtime event, or nothing for the kinds grading ignores.
  static std::optional<EvalTrajectoryEvent> from_event(const kelvo_api::events::KelvoEvent& event);
  friend bool operator==(const EvalTrajectoryEvent&, const EvalTrajectoryEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalTrajectoryEvent>) {
  using kelvo_base::field;
  using R = EvalTrajectoryEvent;
  return kelvo_base::record<R>(
      "EvalTrajectoryEvent", field("timestamp", &R::timestamp), field("eventType", &R::event_type),
      field("threadId", &R::thread_id), field("turnId", &R::turn_id), field("toolId", &R::tool_id).skip_if_absent(),
      field("toolName", &R::tool_name).skip_if_absent(), field("tokenUsage", &R::token_usage).skip_if_absent(),
      field("runtimeProfile", &R::runtime_profile).skip_if_absent(),
      field("speedPolicyPhase", &R::speed_policy_phase).skip_if_absent(),
      field("speedPolicyReasoning", &R::speed_policy_reasoning).skip_if_absent(),
      field("isError", &R::is_error));
}

struct EvalTrajectory {
  std::string thread_id;
  std::string turn_id;
  std::vector<EvalTrajectoryEvent> events;  // in publishing order
  friend bool operator==(const EvalTrajectory&, const EvalTrajectory&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalTrajectory>) {
  using kelvo_base::field;
  using R = EvalTrajectory;
  return kelvo_base::record<R>("EvalTrajectory", field("threadId", &R::thread_id), field("turnId", &R::turn_id),
                               field("events", &R::events));
}

struct EvalRun {
  std::string suite_id;
  std::string run_id;
  std::string provider;
  std::string model;
  kelvo_base::DateTime started_at;
  std::vector<std::string> tags;
  friend bool operator==(const EvalRun&, const EvalRun&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalRun>) {
  using kelvo_base::field;
  using R = EvalRun;
  return kelvo_base::record<R>("EvalRun", field("suiteId", &R::suite_id), field("runId", &R::run_id),
                               field("provider", &R::provider), field("model", &R::model),
                               field("startedAt", &R::started_at), field("tags", &R::tags));
}

struct EvalMetric {
  std::string name;
  EvalMetricKind kind = EvalMetricKind::Count;
  double value = 0;
  std::optional<std::string> unit;
  friend bool operator==(const EvalMetric&, const EvalMetric&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalMetric>) {
  using kelvo_base::field;
  using R = EvalMetric;
  return kelvo_base::record<R>("EvalMetric", field("name", &R::name), field("kind", &R::kind),
                               field("value", &R::value), field("unit", &R::unit).skip_if_absent());
}

struct EvalReport {
  EvalRun run;
  EvalOutcome outcome = EvalOutcome::Pass;
  std::optional<EvalFailureClass> failure_class;  // left out, never null, when absent
  EvalTrajectory trajectory;
  std::vector<EvalMetric> metrics;  // in the order they were computed
  friend bool operator==(const EvalReport&, const EvalReport&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalReport>) {
  using kelvo_base::field;
  using R = EvalReport;
  return kelvo_base::record<R>("EvalReport", field("run", &R::run), field("outcome", &R::outcome),
                               field("failureClass", &R::failure_class).skip_if_absent(),
                               field("trajectory", &R::trajectory), field("metrics", &R::metrics));
}

}  // namespace kelvo_evals::trace
