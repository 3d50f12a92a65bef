// Decoding a large bracketed paste: the terminal UI must take a pasted
// megabyte without a visible stall (target: under 2 ms per MiB).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <variant>

#include "kelvo_term/input.hpp"

namespace {

// About 1 MiB of mixed text: ASCII code lines, accented words, CJK and emoji,
// with the CR line ends that terminals send inside a paste.
std::string paste_bytes() {
  const std::string_view lines[] = {
      "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight;\r",
      "Caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 d\xc3\xa9j\xc3\xa0 vu\r",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 \xf0\x9f\x98\x80\xf0\x9f\x9a\x80\r\n",
      "plain ascii text that fills most of a typical paste, nothing special in it\r",
  };
  std::string out = "\x1b[200~";
  while (out.size() < (1u << 20)) {
    for (auto line : lines) out += line;
  }
  out.resize(1u << 20);
  // Cut back to a whole character.
  while ((static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (static_cast<unsigned char>(out.back()) >= 0x80) out.pop_back();
  out += "\x1b[201~";
  return out;
}

void BM_DecodePaste1MiB(benchmark::State& state) {
  const std::string bytes = paste_bytes();
  constexpr std::size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    kelvo_term::InputDecoder decoder;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      decoder.feed(std::string_view(bytes).substr(at, kChunk));
    }
    auto event = decoder.next();
    if (!event || !std::holds_alternative<kelvo_term::PasteEvent>(*event)) {
      state.SkipWithError("no paste decoded");
      break;
    }
    benchmark::DoNotOptimize(std::get<kelvo_term::PasteEvent>(*event).text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePaste1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
