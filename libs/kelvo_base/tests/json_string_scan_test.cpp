#include "kelvo_base/json_string_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kelvo_base {
namespace {

using Byte = JsonStringScan::Byte;

char letter(Byte byte) {
  switch (byte) {
    case Byte::Outside:
      return '.';
    case Byte::Open:
      return '(';
    case Byte::Content:
      return 'c';
    case Byte::Close:
      return ')';
  }
  return '?';
}

// Each byte's class, the text fed in the pieces `cut` makes; inside a
// string the pieces' content is taken by content(), as the long-string
// readers take it, else a byte at a time.
std::string classes(std::string_view text, std::size_t cut, bool whole_contents) {
  JsonStringScan scan;
  std::string out;
  bool inside = false;
  for (std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
    while (!piece.empty()) {
      if (inside && whole_contents) {
        const std::size_t n = scan.content(piece);
        out.append(n, 'c');
        piece.remove_prefix(n);
        if (piece.empty()) break;
      }
      const Byte byte = scan.step(piece.front());
      piece.remove_prefix(1);
      out += letter(byte);
      inside = byte == Byte::Open || byte == Byte::Content;
    }
  }
  return out;
}

// Escapes of every kind, however the text is cut (inside an escape, before
// a closing quote): what each byte is stays the same.
TEST(JsonStringScanTest, EachByteIsClassedAcrossEscapesAndCuts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"(a"b"c)", ".(c)."},
      {R"({"k":"v"})", ".(c).(c)."},
      {R"("")", "()"},
      {R"("\"")", "(cc)"},              // an escaped quote does not close
      {R"("\\"x")", "(cc).("},          // an escaped backslash does not escape the quote after it
      {R"("\\\"")", "(cccc)"},          // nor does it hide the escape after it
      {R"("\u0022" ")", "(cccccc).("},  // a unicode escape is content, even of a quote
      {"\"\xC3\xA9\\n\"", "(cccc)"},    // bytes of several-byte characters are content
      {R"({"a":"unclosed)", ".(c).(cccccccc"},
      {R"(x\"y")", "..(c)"},  // a backslash outside escapes nothing
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(std::string(c.text) + " cut at " + std::to_string(cut));
      EXPECT_EQ(classes(c.text, cut, false), c.want);
      EXPECT_EQ(classes(c.text, cut, true), c.want);
    }
  }
}

// Long strings are taken several bytes at a time: a quote or backslash at
// any place in them, among bytes next to theirs in value, ends the run
// where step() would.
TEST(JsonStringScanTest, LongContentEndsWhereStepsEndIt) {
  const std::string filler = std::string("!#[]\x80\xff\x00 a\x21\x5d", 11);
  for (std::string_view special : {"\"", "\\\"", "\\\\", "\\"}) {
    for (std::size_t place = 0; place < 40; ++place) {
      std::string text = "\"";
      for (std::size_t i = 0; i < 40; ++i) text += i == place ? std::string(special) : filler.substr(i % 11, 1);
      text += "\" \"";
      text += filler;
      SCOPED_TRACE(std::string(special) + " at " + std::to_string(place));
      const std::string want = classes(text, 0, false);
      for (std::size_t cut : {std::size_t{0}, place, place + 1, place + 2, text.size()}) {
        EXPECT_EQ(classes(text, std::min(cut, text.size()), true), want) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo_base
