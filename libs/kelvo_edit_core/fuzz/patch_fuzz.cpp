// libFuzzer target for the patch parser and the text update: any input either
// fails with ParseError or parses; the streaming parser fed the same lines in
// two pieces agrees with the whole-text parse; a parsed update applied to the
// text made of its own old lines never crashes and, for a single chunk without
// a context header, always applies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo_edit_core/patch.hpp"

namespace patch = kelvo_edit_core::patch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  patch::ParsedPatch parsed;
  try {
    parsed = patch::parse_patch(text);
  } catch (const patch::ParseError&) {
    return 0;
  }
  // The normalised text streams to the same hunks, wherever it is cut. A
  // whole text's last line ends it whatever came before (an indented or a
  // repeated "*** End Patch"), a stream's does not: compare plain endings.
  constexpr std::string_view kEnd = "\n*** End Patch";
  std::string_view whole = parsed.patch;
  if (whole.size() < kEnd.size() || whole.substr(whole.size() - kEnd.size()) != kEnd) return 0;
  if (whole.find(kEnd) != whole.size() - kEnd.size()) return 0;
  std::string normalized = parsed.patch + "\n";
  patch::StreamingPatchParser streaming;
  std::size_t cut = size % (normalized.size() + 1);
  try {
    streaming.push_delta(std::string_view(normalized).substr(0, cut));
    auto hunks = streaming.push_delta(std::string_view(normalized).substr(cut));
    if (hunks != parsed.hunks) std::abort();
  } catch (const patch::ParseError&) {
    std::abort();
  }
  for (const auto& hunk : parsed.hunks) {
    const auto* update = std::get_if<patch::UpdateFile>(&hunk);
    if (update == nullptr) continue;
    std::string file;
    for (const auto& chunk : update->chunks) {
      for (const auto& line : chunk.old_lines) file += line + "\n";
    }
    try {
      (void)patch::derive_new_contents(file, "f", update->chunks);
    } catch (const kelvo_base::Error&) {
      // A lone CR ends a line of a file but not of a patch, so such lines
      // cannot be expected to match.
      bool simple = update->chunks.size() == 1 && !update->chunks[0].change_context &&
                    file.find('\r') == std::string::npos;
      if (simple) std::abort();
    }
  }
  return 0;
}
