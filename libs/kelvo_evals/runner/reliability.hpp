// Scripted failure scenarios for fixtures tagged "reliability:<case>", and
// the reliability counts read from a run's events: retries, limit stops,
// unknown errors and failures per error class, summed over a suite.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/runner/report.hpp"
#include "kelvo_evals/trace.hpp"

namespace kelvo_evals::runner::reliability {

struct ReliabilityInjection {
  std::vector<kelvo_api::events::KelvoEvent> events;  // appended to the run's events
  std::optional<trace::EvalOutcome> outcome;
  std::optional<trace::EvalFailureClass> failure_class;
  std::optional<std::string> error;
};

// Only the fixture's first "reliability:" tag counts; nothing for an unknown
// case name.
std::optional<ReliabilityInjection> fixture_reliability_injection(const fixture::EvalFixture& fixture,
                                                                  std::string_view thread_id,
                                                                  std::string_view turn_id);

// "invalid_arguments", "provider_error", ...
std::string error_class_key(kelvo_api::reliability::ReliabilityErrorClass error_class);

// Counters, then one "reliability_error_class_<key>" per class seen, in key order.
std::vector<trace::EvalMetric> reliability_metrics(const std::vector<kelvo_api::events::KelvoEvent>& events,
                                                   trace::EvalOutcome outcome);

struct ReliabilitySummary {
  std::uint64_t retry_attempts = 0;
  std::uint64_t retry_recoveries = 0;
  std::uint64_t failure_limit_stops = 0;
  std::uint64_t unknown_errors = 0;
  std::map<std::string, std::uint64_t> error_classes;  // byte order of the key
  friend bool operator==(const ReliabilitySummary&, const ReliabilitySummary&) = default;
};

// Read back from a result's metrics.
ReliabilitySummary summarize_result(const std::vector<trace::EvalMetric>& metrics);
// Summed over every result of the suite.
ReliabilitySummary reliability_summary(const report::EvalSuiteReport& suite);
std::string reliability_markdown(const report::EvalSuiteReport& suite);

}  // namespace kelvo_evals::runner::reliability
