// Parsing and writing a 10 MB JSONL file of event-like records, with Boost's
// own DOM and nlohmann/json as baselines in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace bench {

// Innermost record of a line. cache_hit_rate is optional so that lines differ in shape: lines()
// sets it for odd seq and leaves it unset for even ones.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<double> cache_hit_rate;
};
// The unnamed tag is there for its type alone: it tells the three json_record overloads apart, and
// lets argument-dependent lookup find them in this namespace through its template argument.
constexpr auto json_record(kelvo_base::JsonTag<Usage>) {
  using kelvo_base::field;
  return kelvo_base::record<Usage>("Usage", field("prompt_tokens", &Usage::prompt_tokens),
                                   field("completion_tokens", &Usage::completion_tokens),
                                   field("cache_hit_rate", &Usage::cache_hit_rate).skip_if_absent());
}

struct Payload {
  std::string thread_id;
  std::string turn_id;
  std::string text;
  std::vector<std::string> tags;
  Usage usage;
  kelvo_base::Json metadata;
};
constexpr auto json_record(kelvo_base::JsonTag<Payload>) {
  using kelvo_base::field;
  return kelvo_base::record<Payload>("Payload", field("thread_id", &Payload::thread_id),
                                     field("turn_id", &Payload::turn_id), field("text", &Payload::text),
                                     field("tags", &Payload::tags).skip_if_empty().with_default(),
                                     field("usage", &Payload::usage), field("metadata", &Payload::metadata));
}

struct Envelope {
  std::string event_id;
  std::uint64_t seq = 0;
  std::string timestamp;
  std::string source;
  std::string kind;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  Payload event;
};
constexpr auto json_record(kelvo_base::JsonTag<Envelope>) {
  using kelvo_base::field;
  // thread_id and turn_id have no skip_if_absent(), so a missing one is written as null rather
  // than left out, unlike Usage's cache_hit_rate.
  return kelvo_base::record<Envelope>(
      "Envelope", field("event_id", &Envelope::event_id), field("seq", &Envelope::seq),
      field("timestamp", &Envelope::timestamp), field("source", &Envelope::source), field("kind", &Envelope::kind),
      field("thread_id", &Envelope::thread_id), field("turn_id", &Envelope::turn_id),
      field("event", &Envelope::event));
}

// Deterministic lines of about 400 bytes each, 10 MB in all.
const std::vector<std::string>& lines() {
  // Built once and kept for the whole run, so that all the benchmarks work on the same text and
  // the returned reference stays valid.
  static const std::vector<std::string> data = [] {
    std::vector<std::string> out;
    std::size_t total = 0;
    std::uint64_t seq = 0;
    while (total < 10 * 1024 * 1024) {
      Envelope e;
      // The large base keeps the number at twelve digits: seq 7 gives 100000000007.
      e.event_id = "3f0c1e2a-9b7d-4c55-8e21-" + std::to_string(100000000000 + seq);
      e.seq = seq;
      e.timestamp = "2026-12-19T03:04:05.123456789Z";
      e.source = seq % 3 ? "Runtime" : "Provider";
      e.kind = seq % 2 ? "turn.started" : "inference.event_received";
      // A hundred lines share a thread and ten share a turn: seq 234 gives thread-2 and turn-23.
      e.thread_id = "thread-" + std::to_string(seq / 100);
      // Every fifth line, from seq 0 on, has no turn_id here, though its payload still names the
      // turn.
      if (seq % 5) e.turn_id = "turn-" + std::to_string(seq / 10);
      e.event.thread_id = *e.thread_id;
      e.event.turn_id = "turn-" + std::to_string(seq / 10);
      // Quotes, a tab, a newline and multi-byte UTF-8 make the string code do more than copy plain
      // ASCII. The newline is escaped when written, so the record stays on one line.
      e.event.text = "Reading the file and applying the patch \"as asked\"; line " + std::to_string(seq) +
                     " caf\xc3\xa9 \xe2\x9c\x93 with a tab\tand a newline\n";
      e.event.tags = {"alpha", "beta", std::to_string(seq % 17)};
      // Odd seq get a rate from 0.26 to 0.74: seq 57 gives 0.25 + 7/100 = 0.32.
      e.event.usage = {static_cast<std::uint32_t>(1000 + seq), static_cast<std::uint32_t>(seq % 300),
                       seq % 2 ? std::optional<double>(0.25 + static_cast<double>(seq % 50) / 100) : std::nullopt};
      // Dividing by 3 gives fractions with many digits unless the remainder is a multiple of 3, so
      // number conversion is part of what is measured.
      e.event.metadata = kelvo_base::Json{{"latency_ms", static_cast<double>(seq % 977) / 3},
                                          {"attempt", seq % 4},
                                          {"ok", seq % 7 != 0},
                                          {"path", "/work/project/src/file" + std::to_string(seq % 40) + ".cpp"}};
      std::string line = kelvo_base::to_json_string(e);
      // Adds one for the line's newline, which is counted but not stored; total_bytes() counts the
      // same way.
      total += line.size() + 1;
      out.push_back(std::move(line));
      ++seq;
    }
    return out;
  }();
  return data;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& l : lines()) n += static_cast<std::int64_t>(l.size() + 1);
  return n;
}

// One iteration parses the whole data set and includes destroying each parsed value, a temporary.
// DoNotOptimize keeps the compiler from dropping the unused result.
void BM_KelvoParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) benchmark::DoNotOptimize(kelvo_base::parse_json(l));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_KelvoParse)->Unit(benchmark::kMillisecond);

void BM_KelvoParseAndDecode(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) benchmark::DoNotOptimize(kelvo_base::from_json_text<Envelope>(l));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_KelvoParseAndDecode)->Unit(benchmark::kMillisecond);

void BM_BoostDomParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) benchmark::DoNotOptimize(boost::json::parse(l));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_BoostDomParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) benchmark::DoNotOptimize(nlohmann::json::parse(l));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_KelvoWriteRecords(benchmark::State& state) {
  std::vector<Envelope> records;
  // Decoding happens before the timed loop, so that only writing is measured.
  for (const auto& l : lines()) records.push_back(kelvo_base::from_json_text<Envelope>(l));
  for (auto _ : state) {
    for (const auto& r : records) benchmark::DoNotOptimize(kelvo_base::to_json_string(r));
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_KelvoWriteRecords)->Unit(benchmark::kMillisecond);

void BM_KelvoWriteValues(benchmark::State& state) {
  std::vector<kelvo_base::Json> values;
  for (const auto& l : lines()) values.push_back(kelvo_base::parse_json(l));
  for (auto _ : state) {
    for (const auto& v : values) benchmark::DoNotOptimize(kelvo_base::to_json_string(v));
  }
  // The rate is based on the size of the input lines, not on the strings written here.
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_KelvoWriteValues)->Unit(benchmark::kMillisecond);

}  // namespace bench

// Defines the global main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
