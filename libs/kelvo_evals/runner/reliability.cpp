#include "kelvo_evals/runner/reliability.hpp"

#include <cmath>
#include <limits>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_evals::runner::reliability {

namespace rel = kelvo_api::reliability;
using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_api::events::KelvoEvent;
using kelvo_api::events::make_event;
using trace::EvalFailureClass;
using trace::EvalMetric;
using trace::EvalMetricKind;
using trace::EvalOutcome;

namespace {

constexpr std::string_view kTagPrefix = "reliability:";
constexpr std::string_view kClassPrefix = "reliability_error_class_";

rel::ReliabilityContext context(std::string_view thread_id, std::string_view turn_id) {
  rel::ReliabilityContext out;
  out.thread_id = std::string(thread_id);
  out.turn_id = std::string(turn_id);
  out.provider = "mock";
  out.model = "mock";
  return out;
}

KelvoEvent failure(const rel::ReliabilityContext& ctx, rel::ReliabilityErrorClass error_class, std::string details) {
  rel::ReliabilityFailureRecorded event;
  event.context = ctx;
  event.error_class = error_class;
  event.details = rel::ReliabilityDetails::make_redacted(std::move(details));
  event.timestamp = kelvo_base::DateTime::now_utc();
  return make_event<EventKind::ReliabilityFailureRecorded>(std::move(event));
}

KelvoEvent retry(const rel::ReliabilityContext& ctx, std::uint32_t max_attempts, std::string details) {
  rel::ReliabilityRetryRecorded event;
  event.context = ctx;
  event.error_class = rel::ReliabilityErrorClass::ProviderError;
  event.decision = rel::ReliabilityRetryDecision::Retry;
  event.attempt = 1;
  event.max_attempts = max_attempts;
  event.delay_ms = 0;
  event.details = rel::ReliabilityDetails::make_redacted(std::move(details));
  event.timestamp = kelvo_base::DateTime::now_utc();
  return make_event<EventKind::ReliabilityRetryRecorded>(std::move(event));
}

std::uint64_t as_count(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

EvalMetric count(std::string name, std::uint64_t value) {
  return EvalMetric{std::move(name), EvalMetricKind::Count, static_cast<double>(value), std::nullopt};
}

void add(ReliabilitySummary& into, const ReliabilitySummary& from) {
  into.retry_attempts += from.retry_attempts;
  into.retry_recoveries += from.retry_recoveries;
  into.failure_limit_stops += from.failure_limit_stops;
  into.unknown_errors += from.unknown_errors;
  for (const auto& [key, n] : from.error_classes) into.error_classes[key] += n;
}

}  // namespace

std::string error_class_key(rel::ReliabilityErrorClass error_class) {
  return std::string(kelvo_base::enum_name(error_class));
}

std::optional<ReliabilityInjection> fixture_reliability_injection(const fixture::EvalFixture& fixture,
                                                                  std::string_view thread_id,
                                                                  std::string_view turn_id) {
  std::string_view name;
  bool found = false;
  for (const std::string& tag : fixture.tags) {
    if (tag.size() > kTagPrefix.size() && tag.starts_with(kTagPrefix)) {
      name = std::string_view(tag).substr(kTagPrefix.size());
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  const rel::ReliabilityContext ctx = context(thread_id, turn_id);
  ReliabilityInjection out;
  if (name == "missing_file") {
    out.events.push_back(failure(ctx, rel::ReliabilityErrorClass::UnexpectedEnvironment, "missing file src/missing.rs"));
    out.outcome = EvalOutcome::Fail;
    out.failure_class = EvalFailureClass::Environment;
    out.error = "missing file was classified as environment failure";
  } else if (name == "invalid_arguments") {
    out.events.push_back(failure(ctx, rel::ReliabilityErrorClass::InvalidArguments, "missing required tool field path"));
    out.outcome = EvalOutcome::Fail;
    out.failure_class = EvalFailureClass::ToolSchema;
    out.error = "invalid tool arguments were classified";
  } else if (name == "unknown_panic") {
    out.events.push_back(failure(ctx, rel::ReliabilityErrorClass::Unknown, "panic converted to unknown failure"));
    out.outcome = EvalOutcome::HarnessError;
    out.failure_class = EvalFailureClass::Unknown;
    out.error = "unknown panic conversion was classified";
  } else if (name == "provider_429") {
    out.events.push_back(retry(ctx, 3, "status_429"));
  } else if (name == "provider_empty_body") {
    out.events.push_back(retry(ctx, 2, "empty provider body"));
  } else if (name == "repeated_timeout") {
    rel::ReliabilityLimitRecorded limit;
    limit.context = ctx;
    limit.error_class = rel::ReliabilityErrorClass::Timeout;
    limit.limit_kind = rel::ReliabilityLimitKind::ModelCallsPerTurn;
    // The limit ends the turn: nothing is retried.
    limit.decision = rel::ReliabilityLimitDecision::StopTurn;
    limit.current = 3;
    limit.limit = 3;
    limit.details = rel::ReliabilityDetails::make_redacted("repeated timeout limit reached");
    limit.timestamp = kelvo_base::DateTime::now_utc();
    out.events.push_back(make_event<EventKind::ReliabilityLimitRecorded>(std::move(limit)));
    kelvo_api::events::workspace_events::TurnFailed failed;
    failed.thread_id = std::string(thread_id);
    failed.turn_id = std::string(turn_id);
    failed.error = "repeated timeout limit reached";
    failed.error_kind = "reliability_limit";
    failed.timestamp = kelvo_base::DateTime::now_utc();
    out.events.push_back(make_event<EventKind::TurnFailed>(std::move(failed)));
    out.outcome = EvalOutcome::Timeout;
    out.failure_class = EvalFailureClass::Runtime;
    out.error = "repeated timeout limit reached";
  } else {
    return std::nullopt;
  }
  return out;
}

std::vector<EvalMetric> reliability_metrics(const std::vector<KelvoEvent>& events, EvalOutcome outcome) {
  ReliabilitySummary s;
  for (const KelvoEvent& event : events) {
    if (const auto* retried = get_if<EventKind::ReliabilityRetryRecorded>(event)) {
      ++s.retry_attempts;
      ++s.error_classes[error_class_key(retried->error_class)];
    } else if (const auto* limit = get_if<EventKind::ReliabilityLimitRecorded>(event)) {
      ++s.error_classes[error_class_key(limit->error_class)];
      if (limit->decision != rel::ReliabilityLimitDecision::Continue) ++s.failure_limit_stops;
      if (limit->error_class == rel::ReliabilityErrorClass::Unknown) ++s.unknown_errors;
    } else if (const auto* failed = get_if<EventKind::ReliabilityFailureRecorded>(event)) {
      ++s.error_classes[error_class_key(failed->error_class)];
      if (failed->error_class == rel::ReliabilityErrorClass::Unknown) ++s.unknown_errors;
    } else if (const auto* received = get_if<EventKind::InferenceEventReceived>(event)) {
      const auto* metadata = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&received->event);
      // Asked by key: a stream's kept chunks keep their tree unbuilt.
      const kelvo_base::Json* kind = metadata && metadata->value.is_object() ? metadata->value.find("kind") : nullptr;
      if (kind && kind->is_string() && kind->get_string() == "reliability_retry_attempt") {
        ++s.retry_attempts;
        ++s.error_classes["provider_error"];
      }
    }
  }
  const bool recovered = outcome == EvalOutcome::Pass && s.retry_attempts > 0;
  std::vector<EvalMetric> out{count("reliability_retry_attempts", s.retry_attempts),
                              count("reliability_retry_recoveries", recovered ? 1 : 0),
                              count("reliability_failure_limit_stops", s.failure_limit_stops),
                              count("reliability_unknown_errors", s.unknown_errors)};
  for (const auto& [key, n] : s.error_classes) out.push_back(count(std::string(kClassPrefix) + key, n));
  return out;
}

ReliabilitySummary summarize_result(const std::vector<EvalMetric>& metrics) {
  ReliabilitySummary s;
  for (const EvalMetric& metric : metrics) {
    const std::uint64_t n = as_count(metric.value);
    if (metric.name == "reliability_retry_attempts") {
      s.retry_attempts = n;
    } else if (metric.name == "reliability_retry_recoveries") {
      s.retry_recoveries = n;
    } else if (metric.name == "reliability_failure_limit_stops") {
      s.failure_limit_stops = n;
    } else if (metric.name == "reliability_unknown_errors") {
      s.unknown_errors = n;
    } else if (metric.name.size() > kClassPrefix.size() && metric.name.starts_with(kClassPrefix)) {
      s.error_classes[metric.name.substr(kClassPrefix.size())] = n;
    }
  }
  return s;
}

ReliabilitySummary reliability_summary(const report::EvalSuiteReport& suite) {
  ReliabilitySummary total;
  for (const auto& result : suite.results) add(total, summarize_result(result.report.metrics));
  return total;
}

std::string reliability_markdown(const report::EvalSuiteReport& suite) {
  const ReliabilitySummary total = reliability_summary(suite);
  std::string out = "\n## Reliability Metrics\n\n| Metric | Value |\n| --- | ---: |\n";
  out += "| Retry attempts | " + std::to_string(total.retry_attempts) + " |\n";
  out += "| Retry recoveries | " + std::to_string(total.retry_recoveries) + " |\n";
  out += "| Failure-limit stops | " + std::to_string(total.failure_limit_stops) + " |\n";
  out += "| Unknown errors | " + std::to_string(total.unknown_errors) + " |\n";
  out += "\n| Error class | Count |\n| --- | ---: |\n";
  for (const auto& [key, n] : total.error_classes) out += "| `" + key + "` | " + std::to_string(n) + " |\n";
  out += "\n| Fixture | Outcome | Retry attempts | Limit stops | Unknown errors |\n| --- | --- | ---: | ---: | ---: |\n";
  for (const auto& result : suite.results) {
    const ReliabilitySummary s = summarize_result(result.report.metrics);
    out += "| `" + result.fixture_id + "` | `" + std::string(trace::outcome_variant_name(result.report.outcome)) +
           "` | " + std::to_string(s.retry_attempts) + " | " + std::to_string(s.failure_limit_stops) + " | " +
           std::to_string(s.unknown_errors) + " |\n";
  }
  return out;
}

}  // namespace kelvo_evals::runner::reliability
