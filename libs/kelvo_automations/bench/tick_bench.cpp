// One supervisor tick over 1,000 automations, each with one hourly
// occurrence due: the target is under 50 ms per tick.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "kelvo_automations/kelvo_automations.hpp"

namespace {

namespace api = kelvo_api::automations;
using kelvo_base::DateTime;

void BM_TickThousandAutomations(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kelvo-tick-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = kelvo_automations::store::AutomationStore::open(dir / "automations.sqlite3");
  const std::int64_t start = 1'800'000'000 / 3600 * 3600;
  const bool cron = state.range(0) == 1;
  for (int i = 0; i < 1000; ++i) {
    api::AutomationDefinition d;
    d.id = "automation-" + std::to_string(i);
    d.name = d.id;
    d.project.cwd = "/work";
    if (cron) {
      d.schedule = api::Cron{"0 0 * * * *", i % 2 == 0 ? "UTC" : "Europe/Berlin"};
    } else {
      d.schedule = api::Interval{3600};
    }
    d.catch_up = api::RunAllMissed{10};
    d.enabled = true;
    d.created_at = DateTime::from_unix(start);
    store.upsert_automation(d, DateTime::from_unix(start));
  }
  kelvo_base::ManualClock clock(DateTime::from_unix(start));
  const kelvo_automations::supervisor::AutomationSupervisorConfig config;
  std::uint64_t recorded = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::hours(1));
    recorded += kelvo_automations::supervisor::run_due_tick(store, config, clock).occurrences_recorded;
  }
  state.counters["occurrences_per_tick"] =
      static_cast<double>(recorded) / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TickThousandAutomations)->Arg(0)->Arg(1)->ArgNames({"cron"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
