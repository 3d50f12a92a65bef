// Two hot paths of a busy session: the provider popup's filter re-run over
// a models menu of 2,000 rows at every keystroke of the query, and a
// context assembly of 10,000 blocks folded into the context counter as the
// event loop hands the events over.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/pickers/menu_items.hpp"
#include "kelvo_tui/app/state.hpp"
#include "app_fixture.hpp"

namespace {

using namespace kelvo_tui::app;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;

// 20 providers of 100 models each.
std::vector<pickers::ProviderMenuItem> model_rows() {
  std::vector<pickers::ProviderOption> options;
  std::vector<pickers::ProviderChoice> choices;
  // The families turn over with m % 5, so each provider gets 20 models of each one: m = 7 gives
  // the id "model-opus-7".
  static const char* const kFamilies[] = {"sonnet", "haiku", "opus", "flash", "mini"};
  for (int p = 0; p < 20; ++p) {
    pickers::ProviderChoice choice;
    choice.id = "provider-" + std::to_string(p);
    choice.name = "Provider " + std::to_string(p);
    choice.authenticated = true;
    // Copied, not moved, because the inner loop still reads choice.id and choice.name for each of
    // its options.
    choices.push_back(choice);
    for (int m = 0; m < 100; ++m) {
      pickers::ProviderOption option;
      option.provider_id = choice.id;
      option.provider_name = choice.name;
      option.model_id = std::string("model-") + kFamilies[m % 5] + "-" + std::to_string(m);
      option.model_name = std::string("Model ") + kFamilies[m % 5] + " " + std::to_string(m);
      option.label = option.provider_name + " / " + option.model_name;
      option.authenticated = true;
      options.push_back(std::move(option));
    }
  }
  return pickers::models_menu_items(options, choices, "provider-0", AgentBackendChoice::BuiltIn, {});
}

// One keystroke each: the query grows a letter at a time and starts over.
void BM_ModelFilterKeystroke(benchmark::State& state) {
  const std::vector<pickers::ProviderMenuItem> rows = model_rows();
  const std::string typed = "sonnet 4";
  std::size_t length = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    // Runs from 1 to 8 and round again: 0 gives 1, 7 gives 8, and 8 % 8 + 1 gives 1. The query is
    // never empty, and each pass filters the full row set, not the rows the previous query kept.
    length = length % typed.size() + 1;
    std::vector<pickers::ProviderMenuItem> shown =
        pickers::filter_provider_menu_items(rows, std::string_view(typed).substr(0, length));
    // Holds the latest pass only, so last_kept depends on where the run stops: after 10 passes the
    // query was "so", after 16 the whole "sonnet 4".
    kept = shown.size();
    benchmark::DoNotOptimize(shown.data());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["last_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ModelFilterKeystroke)->Unit(benchmark::kMicrosecond);

void BM_ContextEventsFold(benchmark::State& state) {
  // Declared ahead of client and app, so it is destroyed after them.
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<kelvo_tui_bench::BenchClient>();
  std::unique_ptr<TuiApp> app = kelvo_tui_bench::start_app(runtime, client);
  static const char* const kTypes[] = {"system", "skill", "retrieved", "file", "memory"};
  std::vector<kelvo_api::events::KelvoEvent> events;
  // Refills the one vector before each pass, since the fold hands its events on with std::move.
  // clear() keeps the capacity, so later passes need not grow it again.
  const auto build = [&] {
    events.clear();
    kelvo_api::events::core_events::ContextAssemblyStarted started;
    started.thread_id = app->thread_id;
    started.turn_id = "turn-ctx";
    events.push_back(make_event<EventKind::ContextAssemblyStarted>(started));
    for (int i = 0; i < 10'000; ++i) {
      kelvo_api::events::core_events::ContextBlockAdded added;
      added.thread_id = app->thread_id;
      added.turn_id = "turn-ctx";
      added.block_type = kTypes[i % 5];
      added.byte_count = 400;
      added.estimated_tokens = 100;
      events.push_back(make_event<EventKind::ContextBlockAdded>(added));
    }
    kelvo_api::events::core_events::ContextAssemblyCompleted completed;
    completed.thread_id = app->thread_id;
    completed.turn_id = "turn-ctx";
    completed.block_count = 10'000;
    // Agrees with the blocks above: 10,000 of them at 100 estimated tokens each. Change one figure
    // and the others must follow.
    completed.estimated_tokens = 1'000'000;
    events.push_back(make_event<EventKind::ContextAssemblyCompleted>(completed));
  };
  const kelvo_tui::Instant now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    build();
    state.ResumeTiming();
    // The captured references live in the closure, not in the coroutine frame. The closure is a
    // temporary that lasts until block_on returns, so they stay valid across each co_await.
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      // As the loop's pump does: a task only for a kind that waits.
      for (auto& event : events) {
        // On true the event needs no coroutine. On false the same event is moved into
        // handle_server_event, so its slot must not be read again until build() has run.
        if (handle_server_event_now(*app, event, now)) continue;
        auto handling = handle_server_event(*app, std::move(event), now);
        co_await std::move(handling);
      }
    }());
    benchmark::DoNotOptimize(app->context_breakdown);
  }
  // Read once after the last pass: one app takes the events of every pass, so this is the state
  // left at the end, not a mean.
  state.counters["assembled"] = static_cast<double>(app->context_breakdown.assembled_tokens);
  state.counters["other"] = static_cast<double>(app->context_breakdown.other_tokens);
}
BENCHMARK(BM_ContextEventsFold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
