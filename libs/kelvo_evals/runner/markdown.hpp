// What every section of the eval report shares: a result's metric by exact
// name and the two number forms of the tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_evals/trace.hpp"

namespace kelvo_evals::runner::markdown {

// The value of the first metric named exactly `name`; 0 when there is none.
double metric(const std::vector<trace::EvalMetric>& metrics, std::string_view name);

// No fractional digits / exactly one; exact halves go to the even neighbour.
std::string fixed0(double value);
std::string fixed1(double value);

// The rest of the first tag that starts with `prefix`, if any.
std::optional<std::string> tag_rest(const std::vector<std::string>& tags, std::string_view prefix);

}  // namespace kelvo_evals::runner::markdown
