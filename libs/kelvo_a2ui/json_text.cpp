/*
 * Writes JSON values as compact text, reads values one after another from a longer text, and
 * prints doubles without an exponent. Writing recurses through arrays and objects and appends to
 * one string. Reading makes two passes: a Boost parser whose handler stores nothing finds where
 * the value ends, then parse_json builds it from just those bytes. The end offset returned by
 * next_value is the offset for the next call.
 */
#include "kelvo_a2ui/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>

namespace kelvo_a2ui::json_text {

void write_double(std::string& out, double d) {
  std::size_t start = out.size();
  kelvo_base::write_json_double(out, d);
  // The search begins where this number starts, so an 'e' in text already in `out`, such as
  // "true", is not touched.
  std::size_t e = out.find('e', start);
  // Adds the plus sign, so 1e16 becomes 1e+16; 1.5e-7 already has its sign and stays as it is.
  if (e != std::string::npos && e + 1 < out.size() && out[e + 1] != '-') out.insert(e + 1, 1, '+');
}

namespace {

void write_value(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Json::Kind::Uint:
    case Json::Kind::Int: {
      // Large enough for any 64-bit integer, which takes at most 20 characters with its sign.
      char buf[24];
      auto r = v.is_uint() ? std::to_chars(buf, buf + sizeof buf, v.get_uint())
                           : std::to_chars(buf, buf + sizeof buf, v.get_int());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case Json::Kind::Double: write_double(out, *v.as_f64()); return;
    case Json::Kind::String: kelvo_base::write_json_string(out, *v.if_string()); return;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& e : *v.if_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *v.if_object()) {
        if (!first) out += ',';
        first = false;
        kelvo_base::write_json_string(out, key);
        out += ':';
        write_value(out, member);
      }
      out += '}';
      return;
    }
  }
}

namespace bj = boost::json;

// Only finds where a value ends; the value itself is built by parse_json.
struct NullHandler {
  // Boost's basic_parser reads these limits from its handler; the largest size_t in effect lifts
  // them. Nesting depth is limited separately, through the parse options.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  // Returning true from a callback tells the parser to go on; there is nothing here that could
  // make it stop early.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void write(std::string& out, const Json& value) { write_value(out, value); }

std::string compact(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// For the text "{} [1]" and offset 0 the first call returns end 2. A call with 2 skips the space
// and returns end 6, and a call with 6 returns nothing.
std::optional<StreamValue> next_value(std::string_view text, std::size_t offset) {
  while (offset < text.size() && json_space(text[offset])) ++offset;
  if (offset >= text.size()) return std::nullopt;
  bj::parse_options options;
  options.max_depth = 128;  // as parse_json
  bj::basic_parser<NullHandler> parser(options);
  bj::error_code ec;
  // The argument false says that no more input follows, so a value cut off at the end is reported
  // as incomplete instead of leaving the parser waiting. Text after the first value is left unread
  // and is no error.
  std::size_t n = parser.write_some(false, text.data() + offset, text.size() - offset, ec);
  if (ec) {
    // Text such as {"a": sets the flag, since more bytes could complete it; a syntax error in the
    // middle does not.
    bool eof = ec == bj::error::incomplete;
    std::string message = ec == bj::error::too_deep ? "recursion limit exceeded" : ec.message();
    // The parser counts from `offset`, so both are added to give a position in the whole text.
    throw StreamError(message + " at byte " + std::to_string(offset + n), eof);
  }
  // The parser also takes the white space after a value; the value ends
  // before it.
  std::size_t end = offset + n;
  while (end > offset && json_space(text[end - 1])) --end;
  // Errors of the second pass become StreamError too, so a caller has one type to catch. The flag
  // is false because the value's end was already found and waiting for more text would not help.
  try {
    return StreamValue{kelvo_base::parse_json(text.substr(offset, end - offset)), end};
  } catch (const kelvo_base::JsonError& e) {
    throw StreamError(e.what(), false);
  }
}

}  // namespace kelvo_a2ui::json_text

namespace kelvo_a2ui::json_text {

std::string plain_decimal(double d) {
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. The
  // longest result is 24 characters, well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // Collects the digits without the point: 0.0025 arrives as 2.5e-03 and leaves "25" with exponent
  // -3.
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (digits == "0") {
    out += '0';
    return out;
  }
  int point = exp10 + 1;  // digits before the decimal point
  auto n = static_cast<int>(digits.size());
  // The point lies at or after the last digit, so zeros fill the gap: 1500 has digits "15" and
  // point 4, which adds two zeros.
  if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else if (point > 0) {
    // The point falls between digits: 2.5 has digits "25" and point 1.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // The value is below 1, and zeros follow the point before the first digit: 0.0025 has point -2
    // and becomes "0." + "00" + "25".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

}  // namespace kelvo_a2ui::json_text
