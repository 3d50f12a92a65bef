// The one parse a quick line reader (item_marks, turn_envelopes) makes: a
// Boost.JSON event parser per thread and handler, reused from line to line,
// with the full reader's depth limit.
#pragma once

#include <boost/json/basic_parser_impl.hpp>

#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

// The one parser per thread and handler; its stack and the handler's
// buffers are allocated once, not per line.
template <class Handler>
boost::json::basic_parser<Handler>& line_parser() {
  thread_local boost::json::basic_parser<Handler> parser([] {
    boost::json::parse_options options;
    options.max_depth = 128;  // as the full reader
    return options;
  }());
  return parser;
}

inline bool only_space(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The handler after it has seen all of `text` as one JSON value (white
// space may follow); null when the text is not that or the handler refused
// it. The handler needs `reset()`, which readies it for the next line.
template <class Handler>
Handler* parse_line_with(std::string_view text) {
  boost::json::basic_parser<Handler>& parser = line_parser<Handler>();
  parser.reset();
  parser.handler().reset();
  boost::json::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !only_space(text.substr(n))) return nullptr;
  return &parser.handler();
}

// parse_line_with for `text` with the `length` bytes at `at` read as
// `stand_in` instead; `between(handler, part)` is asked after the part
// before them (0) and after the stand-in (1) whether to go on. Only the
// handler can tell that the stand-in took the place meant for it.
template <class Handler, class Between>
Handler* parse_line_standing_in(std::string_view text, std::size_t at, std::size_t length, std::string_view stand_in,
                                Between between) {
  boost::json::basic_parser<Handler>& parser = line_parser<Handler>();
  parser.reset();
  parser.handler().reset();
  boost::json::error_code ec;
  if (parser.write_some(true, text.data(), at, ec) != at || ec || !between(parser.handler(), 0)) return nullptr;
  if (parser.write_some(true, stand_in.data(), stand_in.size(), ec) != stand_in.size() || ec ||
      !between(parser.handler(), 1)) {
    return nullptr;
  }
  const std::string_view rest = text.substr(at + length);
  const std::size_t n = parser.write_some(false, rest.data(), rest.size(), ec);
  if (ec || !only_space(rest.substr(n))) return nullptr;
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
