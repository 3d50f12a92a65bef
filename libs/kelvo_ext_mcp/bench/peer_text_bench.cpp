// Scanning a server's 10 MB answer for its top-level id as its body
// arrives: a tool result whose text is one long JSON string, and one whose
// content is many small objects.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "kelvo_ext_mcp/peer_text.hpp"

namespace {

constexpr std::size_t kChunk = 16 * 1024;

std::string answer(std::string_view head, std::string_view piece, std::string_view end, std::size_t target_bytes) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[";
  out += head;
  while (out.size() < target_bytes) out += piece;
  return out.append(end);
}

void scan(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    kelvo_ext_mcp::MessageScanner scanner;
    for (std::size_t at = 0; at < body.size(); at += kChunk) scanner.feed(std::string_view(body).substr(at, kChunk));
    benchmark::DoNotOptimize(scanner.scan());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ScanLongText(benchmark::State& state) {
  const std::string body = answer("{\"type\":\"text\",\"text\":\"",
                                  "a line of a file, \\\"quoted\\\" and \\\\ escaped\\n", "\"}]}}", 10u << 20);
  scan(state, body);
}
BENCHMARK(BM_ScanLongText)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ScanManyObjects(benchmark::State& state) {
  const std::string body = answer("", "{\"type\":\"text\",\"text\":\"one \\\"short\\\" line\"},", "{}]}}", 10u << 20);
  scan(state, body);
}
BENCHMARK(BM_ScanManyObjects)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
