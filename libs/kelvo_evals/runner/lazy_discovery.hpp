// Lazy tool-discovery fixtures: the model starts from a compact index and
// must discover, promote and call deferred tools. One run becomes nineteen
// metrics; a suite becomes the two "Lazy Discovery" report sections.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/runner/report.hpp"
#include "kelvo_evals/trace.hpp"

namespace kelvo_evals::runner::lazy_discovery {

// Savings (percent of the baseline schema tokens) a passing fixture needs.
inline constexpr double kSavingsThresholdPercent = 50;

// Empty without a lazy-discovery section in the fixture.
std::vector<trace::EvalMetric> lazy_discovery_metrics(const fixture::EvalFixture& fixture,
                                                      const std::vector<kelvo_api::events::KelvoEvent>& events,
                                                      trace::EvalOutcome outcome);

// Empty when no result carries the tag "lazy-discovery".
std::string lazy_discovery_markdown(const report::EvalSuiteReport& suite);

// The value at the ceiling of p/100*(n-1) of the sorted values; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace kelvo_evals::runner::lazy_discovery
