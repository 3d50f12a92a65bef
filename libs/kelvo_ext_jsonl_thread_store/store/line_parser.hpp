// The one parse a quick line reader (item_marks, turn_envelopes) makes: a
// Boost.JSON event parser per thread and handler, reused from line to line,
// with the full reader's depth limit.
#pragma once

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// A JSON value built from a line parser's events as the full reader's tree
// parser builds it: key order, a repeated key's later value in the earlier
// place and the key marked, integers as int64 or uint64, a fraction read
// again from its text with the correctly rounded conversion (an integer
// beyond 64 bits is refused: the full reader refuses it). A handler hands
// it the events of the objects and arrays it keeps as trees; `keep` false
// judges an event as usual but adds nothing.
class TreeParts {
 public:
  // Ready for the next line; the buffers keep their capacity.
  void clear() {
    frames_.clear();
    values_.clear();
    keys_.clear();
    key_.clear();
    text_.clear();
    number_.clear();
  }
  bool building() const noexcept { return !frames_.empty(); }
  std::size_t depth() const noexcept { return frames_.size(); }
  // Whether the innermost object has no key yet.
  bool before_first_key() const noexcept { return keys_.size() == frames_.back().keys; }

  void open(bool object) { frames_.push_back(Frame{object, values_.size(), keys_.size()}); }
  // Closes the innermost object or array; true when it was the outermost,
  // whose value is then in `out`.
  bool close(kelvo_base::Json& out) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.values);
    kelvo_base::Json made;
    if (frame.object) {
      kelvo_base::JsonObject object;
      object.reserve(values_.size() - frame.values);
      auto key = keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys);
      for (auto value = first; value != values_.end(); ++value, ++key) {
        if (kelvo_base::Json* present = object.find(*key)) {
          *present = std::move(*value);
          object.mark_duplicate(*key);
        } else {
          object.push_back_new(std::move(*key), std::move(*value));
        }
      }
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys), keys_.end());
      made = kelvo_base::Json(std::move(object));
    } else {
      kelvo_base::JsonArray array;
      array.reserve(values_.size() - frame.values);
      std::move(first, values_.end(), std::back_inserter(array));
      made = kelvo_base::Json(std::move(array));
    }
    values_.erase(first, values_.end());
    if (frames_.empty()) {
      out = std::move(made);
      return true;
    }
    values_.push_back(std::move(made));
    return false;
  }
  void key_part(std::string_view s, bool keep) {
    if (keep) key_.append(s);
  }
  void key(std::string_view s, bool keep) {
    if (!keep) {
      key_.clear();
    } else if (key_.empty()) {
      keys_.emplace_back(s);
    } else {
      key_.append(s);
      keys_.emplace_back(key_);
      key_.clear();
    }
  }
  void string_part(std::string_view s, bool keep) {
    if (keep) text_.append(s);
  }
  void string(std::string_view s, bool keep) {
    if (!keep) {
      text_.clear();
    } else if (text_.empty()) {
      values_.emplace_back(std::string(s));  // seen whole: no parts to join
    } else {
      text_.append(s);
      values_.emplace_back(std::string(text_));
      text_.clear();
    }
  }
  void number_part(std::string_view s) { number_.append(s); }
  template <class Integer>
  void integer(Integer value, bool keep) {
    number_.clear();
    if (keep) values_.emplace_back(value);
  }
  // False for a number the full reader refuses (an integer too long for 64 bits).
  bool fraction(std::string_view s, bool keep) {
    number_.append(s);
    if (number_.find_first_of(".eE") == std::string::npos) return false;
    double value = 0;
    const auto read = std::from_chars(number_.data(), number_.data() + number_.size(), value);
    if (read.ec != std::errc()) return false;
    number_.clear();
    if (keep) values_.emplace_back(value);
    return true;
  }
  void boolean(bool value, bool keep) {
    if (keep) values_.emplace_back(value);
  }
  void null() { values_.emplace_back(nullptr); }

 private:
  struct Frame {
    bool object;
    std::size_t values;  // where its values start in values_
    std::size_t keys;    // where its keys start in keys_
  };
  std::vector<Frame> frames_;
  std::vector<kelvo_base::Json> values_;
  std::vector<std::string> keys_;
  std::string key_;     // a key being read in parts
  std::string text_;    // a string being read in parts
  std::string number_;  // a number being read in parts
};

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
