// What an open tool row shows of a call's input and output: a JSON object
// as a short field list (the raw text behind a toggle, pretty-printed), any
// other text as it came. The view draws these; nothing here knows the
// toolkit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_desktop/conversation/message.hpp"

namespace kelvo_desktop::tool_rows::details {

// One line for a JSON value: a string's first line (200 characters at
// most), "3 items", "1 field", or the value in JSON notation.
std::string summary(const kelvo_base::Json& value);

// Raw text longer than this is laid out cut, with a line saying how much
// was left out; "Copy" still copies all of it.
inline constexpr std::size_t kMaxRawBytes = 256 * 1024;

struct Section {
  std::string name;  // "input" or "output"
  // The call's own text, as received: what "Copy" writes. A view, so that
  // a call of megabytes is not held twice; valid while the call is.
  std::string_view text;
  bool structured = false;  // a JSON object or array
  // The field list (objects): key with "_" shown as spaces, value summary;
  // at most 6, then the "more" line.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> more;
  std::optional<std::string> array_line;  // "0 items" for an array
  // What the raw view lays out: the pretty-printed value, or the text.
  std::string raw;
  std::optional<std::string> cut_line;  // "… 12 KB more" past kMaxRawBytes
};

// The call's sections in order: input (absent for an edit, whose patch view
// shows it), then output; empty texts give none. Their texts view `call`.
std::vector<Section> sections(const conversation::ToolCall& call);

// "raw-input/<id>", "copy-output/<id>", "output/<id>".
std::string raw_key(std::string_view section, std::string_view call_id);

}  // namespace kelvo_desktop::tool_rows::details
