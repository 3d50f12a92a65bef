// What a server sent, made safe to show and looked into without a full
// parse: control characters escaped for a terminal, and the top-level "id"
// and nesting depth of a message too long or too deep for the JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json_string_scan.hpp"

namespace kelvo_ext_mcp {

// `text` with every control character but tab (C0, DEL, C1) written as
// \xNN (C1 as \u{NN}), so that a peer's output cannot move the cursor,
// recolour or clear a terminal it is shown on. Ill-formed UTF-8 is kept
// byte for byte. With `keep_newlines` a line feed stays, for text of
// several lines whose other lines are escaped already.
std::string escape_controls(std::string_view text, bool keep_newlines = false);

// What a scan of a JSON-RPC message's text found at its top level. The scan
// reads as far as the text goes, so a message cut short still gives the
// "id" that came before the cut.
struct MessageScan {
  std::optional<std::int64_t> id;  // an integer "id" member of the top-level object
  bool reply = false;              // a "result" or "error" member was seen
  std::size_t depth = 0;           // deepest nesting of arrays and objects
};
MessageScan scan_message(std::string_view text);

// The same scan over text that comes in pieces, holding nothing of it: a
// line too long to keep still yields its "id", wherever it stands.
class MessageScanner {
 public:
  void feed(std::string_view text);
  // What the text fed so far shows.
  MessageScan scan() const;

 private:
  void end_number();

  MessageScan scan_;
  std::size_t depth_ = 0;
  kelvo_base::JsonStringScan strings_;
  bool expect_key_ = false;  // at depth 1, the next string is a member name
  bool in_key_ = false;      // the current string is a member name of the top level
  std::string key_;          // the member name being read (its start only)
  std::string last_key_;
  enum class Id { None, Colon, Number } id_ = Id::None;
  std::string number_;
};

// The JSON reader's nesting limit: deeper text does not parse.
inline constexpr std::size_t kJsonMaxDepth = 128;

}  // namespace kelvo_ext_mcp
