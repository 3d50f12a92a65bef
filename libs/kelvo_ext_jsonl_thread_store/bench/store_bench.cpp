// The thread store's hot paths: appending events to one thread, loading a
// thread of 100,000 events, and reading a history page out of 100,000 items.
//
//   build/bench/libs/kelvo_ext_jsonl_thread_store/kelvo_ext_jsonl_thread_store_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace th = kelvo_api::thread;
using namespace kelvo_api::thread_store_testing;
using kelvo_ext_jsonl_thread_store::JsonlThreadStore;

constexpr int kEvents = 100'000;

fs::path temp_root() {
  std::string pattern = (fs::temp_directory_path() / "kelvo-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A small event that is not a turn-lifecycle event (no history sync).
kelvo_api::events::EventEnvelope small_event(int n) {
  kelvo_base::Json payload{{"thread_id", "bench"}, {"turn_id", "turn-1"}, {"message", "steer " + std::to_string(n)},
                           {"timestamp", kelvo_base::to_json(at(n))}};
  return envelope(kelvo_api::events::EventKind::TurnSteered, payload, static_cast<std::uint64_t>(n));
}

struct Fixture {
  fs::path dir = temp_root();
  kelvo_base::Runtime runtime;
  std::shared_ptr<JsonlThreadStore> store = kelvo_ext_jsonl_thread_store::make_thread_store(dir / "threads");
  Fixture() { runtime.block_on(store->create_thread(thread_metadata("bench", at(0)))); }
  ~Fixture() { fs::remove_all(dir); }
};

kelvo_base::Task<void> append_all(std::shared_ptr<JsonlThreadStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    auto append = store->append_event("bench", small_event(i));
    co_await std::move(append);
  }
}

void BM_AppendEvents(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<Fixture>();
    state.ResumeTiming();
    fixture->runtime.block_on(append_all(fixture->store, kEvents));
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AppendEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The serialization alone of the events BM_AppendEvents appends: what of an
// append is the event's text rather than the file.
void BM_EventText(benchmark::State& state) {
  std::vector<kelvo_api::events::EventEnvelope> events;
  for (int i = 0; i < 1000; ++i) events.push_back(small_event(i));
  std::string line;
  for (auto _ : state) {
    for (const auto& event : events) {
      line.clear();
      kelvo_api::events::append_json(line, event);
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EventText)->Unit(benchmark::kMillisecond);

kelvo_base::Task<void> append_states(std::shared_ptr<JsonlThreadStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    kelvo_api::extension_state::ExtensionStateRecord record{"bench", "k" + std::to_string(i),
                                                           kelvo_api::extension_state::Global{}, 1, nullptr};
    auto append = store->append_extension_state("bench", std::move(record));
    co_await std::move(append);
  }
}

// Extension-state appends are synced; compare with the syncs alone.
void BM_AppendSyncedStates(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) fixture.runtime.block_on(append_states(fixture.store, 200));
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_AppendSyncedStates)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncAlone(benchmark::State& state) {
  const fs::path dir = temp_root();
  const std::string line =
      R"({"extension_id":"bench","key":"k1","scope":"Global","schema_version":1,"value":null})"
      "\n";
  const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      if (::write(fd, line.data(), line.size()) < 0 || ::fdatasync(fd) != 0) std::abort();
    }
  }
  ::close(fd);
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_SyncAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two above, one of each in turn inside one task: the disk that this
// machine shares swings between runs by more than the overhead being
// measured, so only a side-by-side comparison gives a stable ratio. Medians,
// so that a stall of the disk during one operation does not decide it.
struct PairTimes {
  std::vector<double> appends, syncs;
};

kelvo_base::Task<void> append_sync_pairs(std::shared_ptr<JsonlThreadStore> store, int fd, int count,
                                         std::shared_ptr<PairTimes> times) {
  using Clock = std::chrono::steady_clock;
  const std::string line =
      R"({"extension_id":"bench","key":"k1","scope":"Global","schema_version":1,"value":null})"
      "\n";
  for (int i = 0; i < count; ++i) {
    kelvo_api::extension_state::ExtensionStateRecord record{"bench", "k" + std::to_string(i),
                                                           kelvo_api::extension_state::Global{}, 1, nullptr};
    const auto start = Clock::now();
    auto append = store->append_extension_state("bench", std::move(record));
    co_await std::move(append);
    const auto middle = Clock::now();
    if (::write(fd, line.data(), line.size()) < 0 || ::fdatasync(fd) != 0) std::abort();
    const auto end = Clock::now();
    times->appends.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    times->syncs.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
}

void BM_SyncedAppendOverhead(benchmark::State& state) {
  Fixture fixture;
  const fs::path raw = fixture.dir / "threads" / "bench" / "raw.jsonl";
  const int fd = ::open(raw.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  auto times = std::make_shared<PairTimes>();
  for (auto _ : state) fixture.runtime.block_on(append_sync_pairs(fixture.store, fd, 200, times));
  ::close(fd);
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  state.counters["append_us"] = median(times->appends);
  state.counters["sync_us"] = median(times->syncs);
  state.counters["ratio"] = median(times->appends) / median(times->syncs);
}
BENCHMARK(BM_SyncedAppendOverhead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The blocking-pool round trip that a synced append pays on top of its sync.
kelvo_base::Task<void> hops(int count) {
  for (int i = 0; i < count; ++i) {
    auto hop = kelvo_base::spawn_blocking([] {});
    co_await std::move(hop);
  }
}

void BM_PoolHopAlone(benchmark::State& state) {
  kelvo_base::Runtime runtime;
  for (auto _ : state) runtime.block_on(hops(200));
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_PoolHopAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// A metadata rewrite: one index transaction (lock, dirty marker, metadata
// file, index file), what every counted message of a turn costs.
kelvo_base::Task<void> rewrite_metadata(std::shared_ptr<JsonlThreadStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    auto update = store->update_thread_metadata(thread_metadata("bench", at(i + 1)));
    co_await std::move(update);
  }
}

void BM_MetadataTransaction(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) fixture.runtime.block_on(rewrite_metadata(fixture.store, 200));
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_MetadataTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The metadata file's text of a thread that has counted 1,000 turns: the
// store writes it three times a turn.
void BM_MetadataText(benchmark::State& state) {
  th::ThreadMetadata metadata = thread_metadata("bench", at(0));
  metadata.usage.emplace();
  for (int i = 0; i < 1000; ++i) {
    metadata.usage->accounted_turn_ids.insert("019b7a1c-" + std::to_string(100'000 + i) + "-7000-8000-0123456789ab");
  }
  for (auto _ : state) {
    std::string text;
    kelvo_base::write_json_pretty_direct(text, metadata);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MetadataText)->Unit(benchmark::kMicrosecond);

// A long thread's turn: its id counted, then the file written twice (the
// usage, then the turn's end). Arg 1 puts an id that needs an escape among
// the others, which are written through a kept layout then.
void BM_MetadataTextEachTurn(benchmark::State& state) {
  th::ThreadMetadata metadata = thread_metadata("bench", at(0));
  metadata.usage.emplace();
  if (state.range(0) != 0) metadata.usage->accounted_turn_ids.insert("018a-\"quoted\"");
  int turn = 0;
  // As long as a turn's id, and in no order.
  const auto id = [](int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-7000-4000-8000-%012x", static_cast<unsigned>(i) * 2654435761u,
                  static_cast<unsigned>(i));
    return std::string(text);
  };
  for (; turn < 5000; ++turn) metadata.usage->accounted_turn_ids.insert(id(turn));
  for (auto _ : state) {
    metadata.usage->accounted_turn_ids.insert(id(turn++));
    for (int write = 0; write < 2; ++write) {
      std::string text;
      kelvo_base::write_json_pretty_direct(text, metadata);
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(BM_MetadataTextEachTurn)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_LoadThread(benchmark::State& state) {
  Fixture fixture;
  fixture.runtime.block_on(append_all(fixture.store, kEvents));
  const auto file_size = fs::file_size(fixture.dir / "threads" / "bench" / "events.jsonl");
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto snapshot = fixture.runtime.block_on(fixture.store->load_thread("bench"));
    held = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["file_bytes"] = static_cast<double>(file_size);
  state.counters["heap_bytes_held"] = static_cast<double>(held);
  state.counters["heap_over_file"] = static_cast<double>(held) / static_cast<double>(file_size);
}
BENCHMARK(BM_LoadThread)->Unit(benchmark::kMillisecond);

void BM_HistoryPage(benchmark::State& state) {
  Fixture fixture;
  // Write the item log directly, then index it once.
  {
    std::string text;
    for (int i = 0; i < kEvents; ++i) {
      th::AgentMessage message{"m" + std::to_string(i), "message number " + std::to_string(i), std::nullopt,
                               th::ThreadItemStatus::Completed};
      text += kelvo_base::to_json_string(
          item_event("bench", "turn-" + std::to_string(i / 100), static_cast<std::uint64_t>(i), at(i),
                     th::ItemCompleted{message}));
      text += '\n';
    }
    std::FILE* file = std::fopen((fixture.dir / "threads" / "bench" / "item_events.jsonl").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const th::ThreadHistoryPageRequest request{std::nullopt, 50, 1 << 20};
  fixture.runtime.block_on(fixture.store->read_history_page("bench", request));
  std::optional<std::string> before;
  for (auto _ : state) {
    auto page = fixture.runtime.block_on(fixture.store->read_history_page("bench", {before, 50, 1 << 20}));
    before = page && page->before ? page->before : std::nullopt;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMillisecond);

}  // namespace

namespace tr = kelvo_api::transcript;

// What one `kelvo exec "say hi"` asks of the store: a new thread, one turn
// with a user and an assistant message (as runtime events and item events),
// two extension states and the history read of a client. Run under
// `strace -f -c -e trace=fsync,fdatasync` to count the syncs of one turn.
kelvo_base::Task<void> one_turn(std::shared_ptr<JsonlThreadStore> store, std::string id) {
  auto created = store->create_thread(thread_metadata(id, at(0)));
  co_await std::move(created);
  th::AgentMessage reply;
  reply.id = "m1";
  reply.text = "hello from kelvo";
  std::vector<kelvo_base::Task<void>> steps;
  steps.push_back(store->append_event(id, turn_started(id, "u1", at(1))));
  steps.push_back(
      store->append_event(id, transcript_item_appended(id, "u1", at(2), tr::UserMessage::from_text("say hi"))));
  steps.push_back(store->append_item_event(id, item_event(id, "u1", 0, at(3), th::ItemStarted{reply})));
  steps.push_back(store->append_item_event(id, item_event(id, "u1", 1, at(3), th::ItemCompleted{reply})));
  steps.push_back(store->append_event(
      id, transcript_item_appended(id, "u1", at(4), tr::AssistantMessage{"hello from kelvo", std::nullopt})));
  for (int i = 0; i < 2; ++i) {
    kelvo_api::extension_state::ExtensionStateRecord record{"bench", "k" + std::to_string(i),
                                                           kelvo_api::extension_state::Global{}, 1, nullptr};
    steps.push_back(store->append_extension_state(id, std::move(record)));
  }
  steps.push_back(store->append_event(id, turn_completed(id, "u1", at(5), usage(10, 5), "stop")));
  for (auto& step : steps) co_await std::move(step);  // lazy: each runs when awaited, in order
  th::ThreadHistoryPageRequest page;
  page.limit = 50;
  auto reading = store->read_history_page(id, page);
  (void)co_await std::move(reading);
}

void BM_OneTurn(benchmark::State& state) {
  const fs::path dir = temp_root();
  kelvo_base::Runtime runtime;
  auto store = kelvo_ext_jsonl_thread_store::make_thread_store(dir / "threads");
  int n = 0;
  for (auto _ : state) runtime.block_on(one_turn(store, "turn-" + std::to_string(n++)));
  fs::remove_all(dir);
}
BENCHMARK(BM_OneTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
