// Server events folded into the UI through the loop's pump
// (drain_server_events) from a real broadcast channel of the bus's size:
// a whole turn of 10,000 text deltas and 500 tool calls must fold in under
// 20 ms, and a full channel (16,384 events) must drain in one pass in under
// 30 ms, so a stream never falls behind the UI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "app_fixture.hpp"
#include "kelvo_api/events/receiver.hpp"
#include "kelvo_tui/app/event_loop.hpp"

namespace {

using kelvo_tui::app::TuiApp;
using kelvo_tui_bench::TurnStream;

constexpr std::size_t kBusCapacity = 16384;

kelvo_base::Task<std::int64_t> timed_drain(TuiApp& app, kelvo_app_client::AppEventReceiver& events) {
  const std::int64_t from = kelvo_tui_bench::steady_ns();
  auto draining = kelvo_tui::app::drain_server_events(app, events, std::nullopt);
  co_await std::move(draining);
  co_return kelvo_tui_bench::steady_ns() - from;
}

// Each iteration: a fresh app (a turn already folded would change what the
// next one costs), the stream published into its own channel, then one timed
// pump pass.
template <class Build>
void pump(benchmark::State& state, Build build) {
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<kelvo_tui_bench::BenchClient>();
  std::size_t events = 0;
  std::int64_t worst = 0;
  for (auto _ : state) {
    std::unique_ptr<TuiApp> app = kelvo_tui_bench::start_app(runtime, client);
    TurnStream stream("turn_1");
    build(stream);
    events = stream.size();
    kelvo_api::events::EventSender sender(kBusCapacity);
    kelvo_app_client::BroadcastEventReceiver receiver(kelvo_api::events::EventReceiver::subscribe(sender));
    for (auto& envelope : stream.envelopes()) sender.send(std::move(envelope));

    const std::int64_t took = runtime.block_on(timed_drain(*app, receiver));
    worst = std::max(worst, took);
    state.SetIterationTime(static_cast<double>(took) / 1e9);

    // The pass must have taken everything, with nothing lost to lag.
    if (!receiver.try_recv().is_empty()) state.SkipWithError("the pump pass left events behind");
    for (const std::string& line : app->recent_events) {
      if (line.find("lagged") != std::string::npos) state.SkipWithError("the channel lagged");
    }
    benchmark::DoNotOptimize(app->timeline.items().size());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["worst_ms"] = static_cast<double>(worst) / 1e6;
}

// 10,000 text deltas with a tool call after every 20th, then the turn's end.
void BM_FoldTurn(benchmark::State& state) {
  pump(state, [](TurnStream& stream) {
    stream.turn_started();
    for (int i = 0; i < 10'000; ++i) {
      stream.text_delta();
      if (i % 20 == 19) stream.tool_call();
    }
    stream.turn_completed();
  });
}
BENCHMARK(BM_FoldTurn)->UseManualTime()->Unit(benchmark::kMillisecond);

// A full channel in the middle of a turn: answer text with tool calls.
void BM_PumpFullBroadcast_Answer(benchmark::State& state) {
  pump(state, [](TurnStream& stream) {
    stream.turn_started();
    for (int i = 0; stream.size() + TurnStream::kToolCallEvents < kBusCapacity; ++i) {
      stream.text_delta();
      if (i % 20 == 19) stream.tool_call();
    }
    while (stream.size() < kBusCapacity) stream.text_delta();
  });
}
BENCHMARK(BM_PumpFullBroadcast_Answer)->UseManualTime()->Unit(benchmark::kMillisecond);

// A full channel of one command's streamed output, a line per event.
void BM_PumpFullBroadcast_ToolOutput(benchmark::State& state) {
  pump(state, [](TurnStream& stream) {
    stream.turn_started();
    const std::string id = stream.tool_call_begin();
    for (int i = 0; stream.size() < kBusCapacity; ++i) {
      stream.tool_output_delta(id, "test " + std::to_string(i) + " ... ok\n");
    }
  });
}
BENCHMARK(BM_PumpFullBroadcast_ToolOutput)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
