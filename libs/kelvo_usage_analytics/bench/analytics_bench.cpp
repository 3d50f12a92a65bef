// The usage analytics store's speed targets: backfilling 1,000 stored threads
// of 50 events each (under 2 s; under 200 ms when nothing changed), a usage
// summary over them, and the sink taking 10,000 events a second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_usage_analytics/kelvo_usage_analytics.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = kelvo_api::events;
namespace ua = kelvo_usage_analytics;
using ev::EventKind;

// With the turns below this gives 50,000 events for each full backfill.
constexpr int kThreads = 1000;
constexpr int kTurnsPerThread = 10;  // five events a turn: 50 a thread

// Splits milliseconds into whole seconds and nanoseconds: 1,500 becomes 1 s and 500,000,000 ns.
// Callers pass zero or more, so the remainder is not negative.
kelvo_base::DateTime at(std::int64_t ms) { return kelvo_base::DateTime::from_unix(ms / 1000, (ms % 1000) * 1'000'000); }

// The envelope's source, kind and ids are copied out of the event first, and the event is moved in
// last. All envelopes share one event_id, which the ingestor does not read.
ev::EventEnvelope wrap(ev::KelvoEvent event, std::int64_t ms) {
  ev::EventEnvelope envelope;
  envelope.event_id = "e";
  envelope.timestamp = at(ms);
  envelope.source = event.source();
  envelope.kind = std::string(event.kind());
  if (auto id = event.thread_id()) envelope.thread_id = std::string(*id);
  if (auto id = event.turn_id()) envelope.turn_id = std::string(*id);
  envelope.event = std::move(event);
  return envelope;
}

// One whole turn in the order a run emits it, at ms, +1, +2, +30 and +40. The tool's start and
// completion share thread, turn and tool id, so they describe the same call.
std::vector<ev::EventEnvelope> turn_events(const std::string& thread, const std::string& turn, std::int64_t ms) {
  ev::core_events::TurnStarted started;
  started.thread_id = thread;
  started.turn_id = turn;
  started.timestamp = at(ms);
  ev::core_events::InferenceStarted inference;
  inference.thread_id = thread;
  inference.turn_id = turn;
  inference.model.provider = "openai";
  inference.model.model = "gpt-x";
  inference.timestamp = at(ms + 1);
  ev::core_events::ToolCallStarted tool;
  tool.thread_id = thread;
  tool.turn_id = turn;
  tool.tool_id = "call";
  tool.tool_name = "grep";
  tool.timestamp = at(ms + 2);
  ev::core_events::ToolCallCompleted done;
  done.thread_id = thread;
  done.turn_id = turn;
  done.tool_id = "call";
  done.tool_name = "grep";
  done.timestamp = at(ms + 30);
  ev::workspace_events::TurnCompleted completed;
  completed.thread_id = thread;
  completed.turn_id = turn;
  // The counts must not all be zero, or the ingestor would write no usage row for the turn.
  kelvo_api::inference_events::TokenUsage usage;
  usage.prompt_tokens = 100;
  usage.completion_tokens = 20;
  usage.total_tokens = 120;
  completed.usage = usage;
  completed.timestamp = at(ms + 40);
  return {wrap(ev::make_event<EventKind::TurnStarted>(started), ms),
          wrap(ev::make_event<EventKind::InferenceStarted>(inference), ms + 1),
          wrap(ev::make_event<EventKind::ToolCallStarted>(tool), ms + 2),
          wrap(ev::make_event<EventKind::ToolCallCompleted>(done), ms + 30),
          wrap(ev::make_event<EventKind::TurnCompleted>(completed), ms + 40)};
}

// 1,000 thread folders of 50 events each, written once per process.
const fs::path& threads_root() {
  static kelvo_base::testing::TempDir dir;  // removed at exit
  // The initialiser runs at the first call only, so the benchmarks share the same files. dir is
  // declared first because the folder must exist before root is filled.
  static const fs::path root = [] {
    fs::path r = dir.path() / "threads";
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = "thread-" + std::to_string(t);
      fs::create_directories(r / id);
      std::string text;
      for (int u = 0; u < kTurnsPerThread; ++u) {
        // Turns start 1,000 ms apart and last 40 ms, so they do not overlap; the tenth starts at
        // +9,000 ms.
        for (const auto& envelope : turn_events(id, "turn-" + std::to_string(u), 1'700'000'000'000 + u * 1000)) {
          ev::append_json(text, envelope);
          text += '\n';
        }
      }
      // The temporary stream closes at the end of the statement, so the file is complete before a
      // backfill reads it. The last event has its line break too, without which the backfill would
      // leave it out.
      std::ofstream(r / id / "events.jsonl") << text;
      // All the fields enrich_session requires are here, so each thread's session is enriched.
      // created_at is the first turn's start, 1,700,000,000 s after the epoch.
      std::ofstream(r / id / "metadata.json")
          << R"({"thread_id":")" << id
          << R"(","workspace":"/w","provider":"openai","model":"gpt-x","created_at":"2023-11-14T22:13:20Z",)"
             R"("updated_at":"2023-11-14T22:20:00Z"})";
    }
    return r;
  }();
  return root;
}

void BM_BackfillFresh(benchmark::State& state) {
  // Called before the loop, so that writing the files is not timed.
  const fs::path& root = threads_root();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty database: offsets left by the one before would turn it into
    // the unchanged case. The store is declared after the folder, so its pointer is released
    // before the folder is removed.
    kelvo_base::testing::TempDir db;
    auto store = ua::AnalyticsStore::open(db.path() / "usage.sqlite3", ua::WorkspaceLabelMode::FullPath);
    state.ResumeTiming();
    auto report = ua::backfill_analytics(root, *store, false, false);
    benchmark::DoNotOptimize(report.lines_ingested);
  }
}
// The count is fixed because each iteration imports the full set again.
BENCHMARK(BM_BackfillFresh)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackfillUnchanged(benchmark::State& state) {
  const fs::path& root = threads_root();
  kelvo_base::testing::TempDir db;
  auto store = ua::AnalyticsStore::open(db.path() / "usage.sqlite3", ua::WorkspaceLabelMode::FullPath);
  // This untimed run records the offsets. The timed ones then find size and time equal, so they
  // parse no events but still read each metadata.json and update its session.
  ua::backfill_analytics(root, *store, false, false);
  for (auto _ : state) {
    auto report = ua::backfill_analytics(root, *store, false, false);
    benchmark::DoNotOptimize(report.lines_skipped_by_offset);
  }
}
BENCHMARK(BM_BackfillUnchanged)->Unit(benchmark::kMillisecond);

void BM_SummaryOverAThousandThreads(benchmark::State& state) {
  kelvo_base::testing::TempDir db;
  auto store = ua::AnalyticsStore::open(db.path() / "usage.sqlite3", ua::WorkspaceLabelMode::FullPath);
  ua::backfill_analytics(threads_root(), *store, false, false);
  for (auto _ : state) {
    // As `kelvo stats summary` does: open, then summarise.
    auto reopened = ua::AnalyticsStore::open(db.path() / "usage.sqlite3", ua::WorkspaceLabelMode::FullPath);
    // Opening the database is part of the measured time, and the result is kept from being
    // optimised away.
    benchmark::DoNotOptimize(reopened->usage_summary({}));
  }
}
BENCHMARK(BM_SummaryOverAThousandThreads)->Unit(benchmark::kMillisecond);

// Events through the sink, each awaited as the sink dispatch does.
void BM_SinkThroughput(benchmark::State& state) {
  kelvo_base::testing::TempDir db;
  auto store = ua::AnalyticsStore::open(db.path() / "usage.sqlite3", ua::WorkspaceLabelMode::FullPath);
  auto sink = std::make_shared<ua::UsageAnalyticsSink>(store);
  std::vector<std::shared_ptr<const ev::EventEnvelope>> events;
  // 2,000 turns of five events make 10,000 events an iteration, one second's worth at the target
  // rate. Turns start 100 ms apart, beyond their 40 ms length.
  for (int u = 0; u < 2000; ++u) {
    for (auto& envelope : turn_events("sink-thread", "turn-" + std::to_string(u), u * 100)) {
      events.push_back(std::make_shared<const ev::EventEnvelope>(std::move(envelope)));
    }
  }
  kelvo_base::Runtime runtime({.worker_threads = 2});
  for (auto _ : state) {
    // The coroutine takes what it uses as parameters, which its frame keeps, rather than as
    // captures, which stay in the lambda object. The events go by pointer and outlive block_on.
    runtime.block_on([](std::shared_ptr<ua::UsageAnalyticsSink> sink,
                        const std::vector<std::shared_ptr<const ev::EventEnvelope>>* events) -> kelvo_base::Task<void> {
      for (const auto& event : *events) {
        // Four events of a turn normally return once queued, while the turn's end waits until its
        // batch is written. The measured time therefore includes the database commits.
        auto handling = sink->handle_event(event);
        co_await std::move(handling);
      }
    }(sink, &events));
  }
  // Counting events rather than iterations makes the benchmark report a rate per second, to
  // compare with the target.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  runtime.stop();
}
BENCHMARK(BM_SinkThroughput)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
