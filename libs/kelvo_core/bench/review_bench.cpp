// Reading a reviewer's 10 MB answer: prose, then the review's JSON object
// with braces and escaped quotes in its findings' bodies, found by brace
// matching and parsed.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_core/review/text.hpp"

namespace {

std::string answer(std::size_t target_bytes) {
  std::string out = "Here is the review {as asked}:\n{\"findings\":[";
  const std::string finding =
      "{\"title\":\"[P1] A brace { in a \\\"quoted\\\" name\",\"body\":\"The map {k: v} is read twice \\\\ once "
      "here.\",\"confidence_score\":0.5,\"priority\":1,\"code_location\":{\"absolute_file_path\":\"/a/b.cpp\","
      "\"line_range\":{\"start\":1,\"end\":2}}},";
  while (out.size() < target_bytes) out += finding;
  out.pop_back();
  return out + "],\"overall_correctness\":\"patch is incorrect\",\"overall_explanation\":\"see {above}\"}\nDone.";
}

void BM_ParseReviewAnswer(benchmark::State& state) {
  const std::string text = answer(10u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(kelvo_core::review::parse_review_output(text).findings.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReviewAnswer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
