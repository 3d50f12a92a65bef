// Speed of the patch engine on a large file: parsing a patch of many chunks
// and deriving the updated text of a 20,000-line file from it.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_edit_core/patch.hpp"

namespace patch = kelvo_edit_core::patch;

namespace {

std::string big_file() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "    line number " + std::to_string(i) + " of the file\n";
  return text;
}

// The loop runs i = 100, 300, up to 19900, so the patch holds 100 chunks spread over the file that
// big_file builds.
std::string many_chunk_patch() {
  std::string p = "*** Begin Patch\n*** Update File: big.txt\n";
  for (int i = 100; i < 20000; i += 200) {
    // The first of the five spaces marks a context line and the other four are the file's own
    // indent, so the text must stay in step with big_file or the chunks no longer match.
    p += "@@\n     line number " + std::to_string(i) + " of the file\n";
    p += "-    line number " + std::to_string(i + 1) + " of the file\n";
    p += "+    line number " + std::to_string(i + 1) + " changed\n";
  }
  p += "*** End Patch\n";
  return p;
}

void BM_ParsePatch(benchmark::State& state) {
  std::string text = many_chunk_patch();
  for (auto _ : state) benchmark::DoNotOptimize(patch::parse_patch(text));
}
BENCHMARK(BM_ParsePatch)->Unit(benchmark::kMicrosecond);

void BM_DeriveNewContents(benchmark::State& state) {
  std::string file = big_file();
  auto parsed = patch::parse_patch(many_chunk_patch());
  // A reference into parsed, which therefore has to outlive the loop; the patch has a single
  // update operation, so hunks[0] holds that alternative.
  const auto& chunks = std::get<patch::UpdateFile>(parsed.hunks[0]).chunks;
  for (auto _ : state) benchmark::DoNotOptimize(patch::derive_new_contents(file, "big.txt", chunks));
}
BENCHMARK(BM_DeriveNewContents)->Unit(benchmark::kMicrosecond);

void BM_DiffPreviewOfABigChange(benchmark::State& state) {
  std::string old_text = big_file();
  std::string new_text = old_text;
  // Changes the 1111 lines whose number starts with 5 (1 + 10 + 100 + 1000), well over the 400
  // preview lines asked for below.
  for (std::size_t at = 0; (at = new_text.find("number 5", at)) != std::string::npos; at += 8) new_text[at] = 'N';
  for (auto _ : state) benchmark::DoNotOptimize(patch::diff_preview(old_text, new_text, 400));
}
BENCHMARK(BM_DiffPreviewOfABigChange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
