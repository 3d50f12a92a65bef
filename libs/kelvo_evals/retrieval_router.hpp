// Retrieval-router fixtures (tagged "retrieval-router"): how the router's
// planned routes were treated, which retrieval results were useful, their
// latency and size, and the report section comparing the router, context
// and size-bucket variants of the same tasks.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_evals/fixture.hpp"
#include "kelvo_evals/runner/report.hpp"
#include "kelvo_evals/trace.hpp"

namespace kelvo_evals::retrieval_router {

// Nineteen metrics, then one "retrieval_router_first_useful_path_<mode>" per
// retrieval mode; none for a fixture without the tag.
std::vector<trace::EvalMetric> grade_retrieval_router_fixture(const fixture::EvalFixture& fixture,
                                                              const std::vector<kelvo_api::events::KelvoEvent>& events,
                                                              trace::EvalOutcome outcome);

// Empty when no result carries the tag.
std::string retrieval_router_markdown(const runner::report::EvalSuiteReport& suite);

}  // namespace kelvo_evals::retrieval_router
