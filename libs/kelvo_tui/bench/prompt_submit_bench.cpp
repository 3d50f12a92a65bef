// Enter in the composer to the "turn/start" request reaching the app client:
// the key's dispatch, the prompt's preparation and echo into a long
// conversation, the request built and its task spawned and run. Under 200 µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "app_fixture.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/event_loop.hpp"

namespace {

using kelvo_tui::app::TuiApp;

kelvo_base::Task<std::int64_t> press_enter(TuiApp& app) {
  const std::int64_t from = kelvo_tui_bench::steady_ns();
  auto handling = kelvo_tui::app::handle_input_event(
      app, kelvo_term::Event(kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Enter))));
  co_await std::move(handling);
  co_return from;
}

void BM_EnterToTurnStart(benchmark::State& state) {
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<kelvo_tui_bench::BenchClient>();
  std::unique_ptr<TuiApp> app = kelvo_tui_bench::start_app(runtime, client);
  kelvo_tui_bench::fill_conversation(app->timeline, 10'000);
  app->prompt_count = 2'500;
  std::int64_t worst = 0;
  for (auto _ : state) {
    app->composer.insert_text("Please look at src/parser.cpp and fix the test that fails on a trailing comma");
    const std::int64_t sent_before = client->turn_start_sent_ns.load(std::memory_order_acquire);
    const std::int64_t from = runtime.block_on(press_enter(*app));
    if (app->pending_turn_requests.size() != 1 || app->pending_turn_requests.front().method != "turn/start") {
      state.SkipWithError("Enter did not send one turn/start");
      break;
    }
    std::int64_t sent = 0;
    while ((sent = client->turn_start_sent_ns.load(std::memory_order_acquire)) == sent_before) {
      std::this_thread::yield();
    }
    const std::int64_t took = sent - from;
    worst = std::max(worst, took);
    state.SetIterationTime(static_cast<double>(took) / 1e9);

    // The thread is free again for the next prompt once the start's answer
    // is in and the request is dropped.
    while (!app->pending_turn_requests.front().task.is_finished()) std::this_thread::yield();
    app->pending_turn_requests.clear();
  }
  state.counters["worst_us"] = static_cast<double>(worst) / 1e3;
}
BENCHMARK(BM_EnterToTurnStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
