// What a server sent, made safe to show and looked into without a full
// parse: control characters escaped for a terminal, and the top-level "id"
// and nesting depth of a message too long or too deep for the JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_ext_mcp {

// `text` with every control character but tab (C0, DEL, C1) written as
// \xNN (C1 as \u{NN}), so that a peer's output cannot move the cursor,
// recolour or clear a terminal it is shown on. Ill-formed UTF-8 is kept
// byte for byte. With `keep_newlines` a line feed stays, for text of
// several lines whose other lines are escaped already.
std::string escape_controls(std::string_view text, bool keep_newlines = false);

// `text` cut to at most `limit` bytes at a character boundary, followed by
// a line saying how many bytes were left out; unchanged when it fits.
std::string cap_with_note(std::string text, std::size_t limit, std::string_view what);

// What a scan of a JSON-RPC message's text found at its top level. The scan
// reads as far as the text goes, so a message cut short still gives the
// "id" that came before the cut.
struct MessageScan {
  std::optional<std::int64_t> id;  // an integer "id" member of the top-level object
  bool reply = false;              // a "result" or "error" member was seen
  std::size_t depth = 0;           // deepest nesting of arrays and objects
};
MessageScan scan_message(std::string_view text);

// The JSON reader's nesting limit: deeper text does not parse.
inline constexpr std::size_t kJsonMaxDepth = 128;

}  // namespace kelvo_ext_mcp
