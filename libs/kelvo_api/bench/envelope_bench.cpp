// Writing the stored line of typical event envelopes: the events a one-shell-
// call turn stores (one_shell_call_turn.jsonl beside this file), each written
// as the thread store writes it, and through a tree of it for comparison.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/json.hpp"

namespace {

using kelvo_api::events::EventEnvelope;

const std::vector<EventEnvelope>& turn_envelopes() {
  static const std::vector<EventEnvelope> envelopes = [] {
    std::ifstream in(KELVO_API_BENCH_DIR "/one_shell_call_turn.jsonl");
    if (!in) throw std::runtime_error("cannot open the turn's events");
    std::vector<EventEnvelope> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(kelvo_api::events::read_event_envelope(line));
    }
    return out;
  }();
  return envelopes;
}

std::size_t text_bytes(const std::vector<EventEnvelope>& envelopes) {
  std::size_t bytes = 0;
  std::string line;
  for (const EventEnvelope& envelope : envelopes) {
    line.clear();
    kelvo_api::events::append_json(line, envelope);
    bytes += line.size();
  }
  return bytes;
}

// As the store does: a fresh line per envelope.
void BM_StoredLine(benchmark::State& state) {
  const auto& envelopes = turn_envelopes();
  for (auto _ : state) {
    for (const EventEnvelope& envelope : envelopes) {
      std::string line;
      kelvo_api::events::append_json(line, envelope);
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * envelopes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes(envelopes)));
}
BENCHMARK(BM_StoredLine);

// The same text through a Json tree of the envelope.
void BM_TreeLine(benchmark::State& state) {
  const auto& envelopes = turn_envelopes();
  for (auto _ : state) {
    for (const EventEnvelope& envelope : envelopes) {
      std::string line;
      kelvo_base::write_json(line, kelvo_base::to_json(envelope));
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * envelopes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes(envelopes)));
}
BENCHMARK(BM_TreeLine);

}  // namespace

BENCHMARK_MAIN();
