// Document::append_json on the two shapes that matter: one 2 MiB block at
// once, and a render_ui text streamed in 1 KB pieces onto a surface of 500
// components (each call re-reads the unconsumed rest, as the view does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "kelvo_a2ui/document.hpp"
#include "kelvo_base/json.hpp"

namespace {

using kelvo_a2ui::document::Document;

std::string components_op(const std::string& surface, int from, int count, std::size_t text_size) {
  std::string list;
  for (int i = from; i < from + count; ++i) {
    if (!list.empty()) list += ',';
    list += R"({"id":"c)" + std::to_string(i) + R"(","component":"Text","text":{"@path":"/rows/)" +
            std::to_string(i % 100) + R"(/name"},"label":")" + std::string(text_size, 'x') + "\"}";
  }
  return R"({"version":"1.0","updateComponents":{"surfaceId":")" + surface + R"(","components":[)" + list + "]}}";
}

std::string create_op(const std::string& surface) {
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += std::string(i ? "," : "") + R"({"name":"row )" + std::to_string(i) + "\"}";
  return R"({"version":"1.0","createSurface":{"surfaceId":")" + surface + R"(","dataModel":{"rows":[)" + rows + "]}}}";
}

// A block just under 2 MiB: four surfaces of 1,000 components each.
void BM_AppendTwoMebibyteBlock(benchmark::State& state) {
  std::string block;
  for (int s = 0; s < 4; ++s) {
    std::string id = "s" + std::to_string(s);
    block += create_op(id);
    block += components_op(id, 0, 1000, 400);
  }
  block.resize(std::min(block.size(), kelvo_a2ui::document::MAX_BLOCK), ' ');
  for (auto _ : state) {
    Document d;
    benchmark::DoNotOptimize(d.append_json(block, false));
  }
  state.counters["bytes"] = static_cast<double>(block.size());
}
BENCHMARK(BM_AppendTwoMebibyteBlock)->Unit(benchmark::kMillisecond);

// One tool call's text holding a 500-component update, fed 1 KB at a time
// to a document that already shows a 500-component surface.
void BM_StreamOneKilobytePieces(benchmark::State& state) {
  std::string arguments = components_op("s", 500, 500, 40);
  std::string text;
  kelvo_base::write_json_string(text, arguments);
  std::string call = R"({"name":"render_ui","arguments":)" + text + "}";
  std::size_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Document d;
    d.append_json(create_op("s") + components_op("s", 0, 500, 40), false);
    state.ResumeTiming();
    std::string pending;
    for (std::size_t at = 0; at < call.size(); at += 1024) {
      pending.append(call, at, 1024);
      std::size_t used = d.append_json(pending, true);
      pending.erase(0, used);
      ++calls;
    }
  }
  // Time per call: the iteration time divided by this.
  state.counters["calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamOneKilobytePieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
