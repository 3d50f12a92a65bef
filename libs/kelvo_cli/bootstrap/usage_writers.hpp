// The usage analytics sinks' writer threads, waited for where a process ends
// without running their destructors (an _exit, an exec of a newer build):
// a handling that outlasted the sinks' settling may still be writing rows
// that the destructor would otherwise have written.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_core::runtime {
class Runtime;
}  // namespace kelvo_core::runtime
namespace kelvo_usage_analytics {
class UsageAnalyticsSink;
}  // namespace kelvo_usage_analytics

namespace kelvo::bootstrap {

using UsageSinks = std::vector<const kelvo_usage_analytics::UsageAnalyticsSink*>;

// The usage analytics sinks among the runtime's event sinks; with
// `only_usage`, none when another kind of sink is there too (it cannot say
// whether it wrote what it was handed).
std::optional<UsageSinks> usage_sinks(const kelvo_core::runtime::Runtime& runtime, bool only_usage);

// Up to `limit` until every sink has written what it was handed, looking
// every `poll`: true once they all have.
kelvo_base::Task<bool> wait_for_sinks(const UsageSinks& sinks, std::chrono::microseconds limit,
                                      std::chrono::microseconds poll);

}  // namespace kelvo::bootstrap
