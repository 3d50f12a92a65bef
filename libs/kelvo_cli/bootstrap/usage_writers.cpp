/*
 * Finds the usage analytics sinks in a runtime and polls them until they have written everything,
 * so a caller can wait for their rows before the process ends.
 */
#include "kelvo_cli/bootstrap/usage_writers.hpp"

#include <algorithm>

#include "kelvo_base/async/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_usage_analytics/ingest.hpp"

namespace kelvo::bootstrap {

std::optional<UsageSinks> usage_sinks(const kelvo_core::runtime::Runtime& runtime, bool only_usage) {
  UsageSinks sinks;
  for (const auto& sink : runtime.registry().services().event_sinks) {
    const auto* usage = dynamic_cast<const kelvo_usage_analytics::UsageAnalyticsSink*>(sink.get());
    if (usage != nullptr) {
      sinks.push_back(usage);
    } else if (only_usage) {
      return std::nullopt;
    }
  }
  // The pointers are borrowed from the registry, so the runtime must outlive the list.
  return sinks;
}

kelvo_base::Task<bool> wait_for_sinks(const UsageSinks& sinks, std::chrono::microseconds limit,
                                      std::chrono::microseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto written = [&] {
    return std::all_of(sinks.begin(), sinks.end(), [](const auto* sink) { return sink->all_written(); });
  };
  // The sinks are asked before the clock, so a limit of 0 still gives true when all is written, as
  // does an empty list.
  while (!written()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await kelvo_base::sleep(poll);
  }
  co_return true;
}

}  // namespace kelvo::bootstrap
