// The one parse a quick line reader (item_marks, turn_envelopes) makes: a
// Boost.JSON event parser per thread and handler, reused from line to line,
// with the full reader's depth limit.
#pragma once

#include <boost/json/basic_parser_impl.hpp>

#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

// The handler after it has seen all of `text` as one JSON value (white
// space may follow); null when the text is not that or the handler refused
// it. The handler needs `reset()`, which readies it for the next line.
template <class Handler>
Handler* parse_line_with(std::string_view text) {
  // Its stack and the handler's buffers are allocated once, not per line.
  thread_local boost::json::basic_parser<Handler> parser([] {
    boost::json::parse_options options;
    options.max_depth = 128;  // as the full reader
    return options;
  }());
  parser.reset();
  parser.handler().reset();
  boost::json::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return nullptr;
  for (std::size_t i = n; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return nullptr;
  }
  return &parser.handler();
}

// Whether a value parsed for a record's reader holds a key given twice
// anywhere (the parse marks it). A free value's reader copies it, which
// drops the marks; a value without any may be moved into place instead,
// to the same effect.
inline bool has_duplicate_marks(const kelvo_base::Json& value) {
  if (const kelvo_base::JsonObject* object = value.if_object()) {
    if (object->duplicate_keys() != nullptr) return true;
    for (const auto& member : *object) {
      if (has_duplicate_marks(member.second)) return true;
    }
  } else if (const kelvo_base::JsonArray* array = value.if_array()) {
    for (const kelvo_base::Json& item : *array) {
      if (has_duplicate_marks(item)) return true;
    }
  }
  return false;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
