// Cutting a Chat Completions body into frames: a stream of small text
// deltas (every frame's data held and looked at for its strings), and one
// frame whose tool call carries 10 MB of arguments in one JSON string
// (read as it arrives, a block at a time).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "kelvo_ext_openai_chat_completions/chat_frames.hpp"

namespace {

constexpr std::size_t kChunk = 16 * 1024;

std::string small_deltas(std::size_t target_bytes) {
  const std::string frame =
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"content\":\"hello \\\"world\\\" \"},\"finish_reason\":null}]}\n\n";
  std::string out;
  while (out.size() < target_bytes) out += frame;
  return out + "data: [DONE]\n\n";
}

std::string long_arguments(std::size_t target_bytes) {
  // Arguments are JSON text inside a JSON string: escaped quotes throughout.
  std::string out =
      "data: "
      "{\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
      "\"function\":{\"name\":\"write_file\",\"arguments\":\"{\\\"path\\\":\\\"big.txt\\\",\\\"content\\\":\\\"";
  const std::string line = "line of text with a tab\\\\t and a quote \\\\\\\" and \\\\u00e9 in it\\\\n";
  while (out.size() < target_bytes) out += line;
  return out + "\\\"}\"}}]}}]}\n\n";
}

std::size_t read_body(std::string_view body) {
  kelvo_ext_openai_chat_completions::ChatFrameReader reader;
  std::size_t frames = 0;
  for (std::size_t at = 0; at < body.size(); at += kChunk) frames += reader.push(body.substr(at, kChunk)).size();
  if (reader.finish()) ++frames;
  return frames;
}

void BM_ChatSmallDeltas(benchmark::State& state) {
  const std::string body = small_deltas(10u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(read_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatSmallDeltas)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ChatLongArguments(benchmark::State& state) {
  const std::string body = long_arguments(10u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(read_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatLongArguments)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
