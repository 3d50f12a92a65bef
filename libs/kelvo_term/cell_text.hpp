// What the drawing code puts in place of text a terminal cannot show.
#pragma once

#include <utf8proc.h>

#include <string_view>

namespace kelvo_term::cell_text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// C0 and C1 controls and DEL: never written to the terminal as they are.
inline bool is_control(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// The bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069): a terminal that obeys them shows text in another order
// than it runs (a "txt.exe" as "exe.txt").
inline bool is_bidi_control(utf8proc_int32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace kelvo_term::cell_text
