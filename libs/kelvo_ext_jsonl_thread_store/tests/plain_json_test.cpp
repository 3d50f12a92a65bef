#include "kelvo_ext_jsonl_thread_store/store/plain_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kelvo_base/text.hpp"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kelvo_ext_jsonl_thread_store::store {
namespace {

bool scans(std::string_view text) {
  PlainScan scan(text, 0);
  scan.space();
  if (!scan.value(0)) return false;
  scan.space();
  return scan.at_end();
}

bool holds_fraction(const boost::json::value& value) {
  if (value.is_double()) return true;
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (holds_fraction(member.value())) return true;
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      if (holds_fraction(item)) return true;
    }
  }
  return false;
}

// What the line readers' parser takes and reads without a fraction (a
// reader that scans a value leaves every fraction to the parser).
bool parser_takes(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec, {}, options);
  return !ec && !holds_fraction(value);
}

// The scan takes a value only where the parser takes it; the plain shapes
// of a log's lines are taken.
TEST(PlainScanTest, WhatTheScanTakesTheParserTakes) {
  struct Case {
    std::string text;
    bool scanned;
  };
  const std::vector<Case> cases = {
      {R"({"a":"b","n":[1,-2,0,123456789012345678],"t":true,"f":false,"z":null,"o":{}})", true},
      {R"( { "a" : [ ] , "b" :	"c"
 } )", true},
      {R"({"e":"\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \u0000"})", true},
      {"{\"u\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"}", true},
      {"{\"k\xc3\xa9\":1}", true},
      {"\"a lone string\"", true},
      {std::string(64, '[') + std::string(64, ']'), true},
      // Left to the parser.
      {std::string(65, '[') + std::string(65, ']'), false},
      {R"({"n":1.5})", false},
      {R"({"n":1e5})", false},
      {R"({"n":1E5})", false},
      {R"({"n":1234567890123456789})", false},
      {R"({"n":-0})", false},
      {R"({"n":01})", false},
      {R"({"n":-})", false},
      {R"({"n":+1})", false},
      {R"({"s":"\ud83d\ude00"})", false},
      {R"({"s":"\ud800"})", false},
      {R"({"s":"\x"})", false},
      {R"({"s":"\u12"})", false},
      {R"({"s":"\u12g4"})", false},
      {"{\"s\":\"\x01\"}", false},
      {"{\"s\":\"\x7f\"}", true},
      {"{\"s\":\"\xc0\x80\"}", false},          // overlong
      {"{\"s\":\"\xe0\x80\xaf\"}", false},      // overlong
      {"{\"s\":\"\xed\xa0\x80\"}", false},      // an encoded surrogate
      {"{\"s\":\"\xf4\x90\x80\x80\"}", false},  // beyond U+10FFFF
      {"{\"s\":\"\xc3\"}", false},              // cut
      {"{\"s\":\"\xc3(\"}", false},
      {"{\"s\":\"\xff\"}", false},
      {"{\"s\":\"\x80\"}", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"({"a":1)", false},
      {R"({"a":"b)", false},
      {R"({"a":tru})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1 /* no */})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scans(c.text), c.scanned);
    if (c.scanned) {
      EXPECT_TRUE(parser_takes(c.text));
    }
  }
}

// A run of plain bytes ends at the first byte a string cannot hold as it
// is, wherever that byte falls in the sixteen-byte steps.
TEST(PlainScanTest, ARunEndsAtTheFirstByteThatIsNotPlain) {
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string plain(length, 'a');
    EXPECT_EQ(plain_run(plain.data(), plain.data() + plain.size()), length);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char odd : {'\0', '\x1f', '"', '\\', '\x80', '\xff', '\xc3'}) {
        std::string text = plain;
        text[at] = odd;
        if (at + 1 < length) text[length - 1] = '"';  // a later odd byte changes nothing
        EXPECT_EQ(plain_run(text.data(), text.data() + text.size()), at) << length << " " << at << " " << int(odd);
      }
      std::string text = plain;
      text[at] = '\x7f';
      EXPECT_EQ(plain_run(text.data(), text.data() + text.size()), length);
    }
  }
}

// The scans' UTF-8 check takes a character exactly where the library's
// decoder calls it valid, with the same length: every lead byte with every
// second byte, the later bytes from each edge of the continuation range,
// and each sequence cut short.
// Two runs of bytes are the same exactly where memcmp finds them so, for
// every length the key comparisons meet and a difference at every place.
TEST(PlainScanTest, BytesCompareAsMemcmpComparesThem) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123";
  for (std::size_t size = 0; size <= 24; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      std::string other = base;
      if (at < size) other[at] = '_';
      SCOPED_TRACE(std::to_string(size) + " bytes, differing at " + std::to_string(at));
      EXPECT_EQ(same_bytes(base.data(), other.data(), size), std::memcmp(base.data(), other.data(), size) == 0);
    }
  }
}

TEST(PlainScanTest, ACharacterIsTakenExactlyWhereTheDecoderCallsItValid) {
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    for (int second = 0; second <= 0xff; ++second) {
      for (const int later : {0x00, 0x7f, 0x80, 0xbf, 0xc0}) {
        const std::string text{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(later),
                               static_cast<char>(later)};
        for (std::size_t size = 1; size <= text.size(); ++size) {
          const std::string_view cut(text.data(), size);
          const kelvo_base::Utf8Char read = kelvo_base::decode_utf8(cut, 0);
          EXPECT_EQ(utf8_length(cut.data(), cut.data() + cut.size()), read.valid ? read.length : 0u)
              << std::hex << lead << " " << second << " " << later << " " << size;
        }
      }
    }
  }
}

// Lines of a log damaged byte by byte: whatever the scan takes, the parser
// takes.
TEST(PlainScanTest, DamagedLinesAreTakenOnlyWhereTheParserTakesThem) {
  const std::vector<std::string> lines = {
      R"({"seq":2,"eventId":"ef9a2e2e","event":{"type":"itemCompleted","item":{"type":"raw","id":"u-item-1",)"
      R"("payload":{"ProviderMetadata":{"chunks":[{"id":"chatcmpl-fake","choices":[{"index":0,"delta":{"role":)"
      R"("assistant","tool_calls":[{"index":0,"function":{"name":"shell","arguments":"{\"command\":\"cat\"}"}}]},)"
      R"("finish_reason":null}]}]}},"status":"completed"}}})",
      "{\"text\":\"caf\xc3\xa9 \xe2\x82\xac\\n\\u00e9\",\"list\":[true,false,null,-12,[],{}]}",
  };
  const std::string odd_bytes = std::string("\"\\{}[]:,.eE-+0123456789tfnu \x01\x7f\x80\xbf\xc3\xe2\xed\xf4\xff", 32) +
                                std::string(1, '\0');
  std::mt19937 random(90);
  int scanned = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = lines[static_cast<std::size_t>(round) % lines.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char byte = odd_bytes[random() % odd_bytes.size()];
      switch (random() % 3) {
        case 0: text[at] = byte; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, byte); break;
      }
    }
    if (!scans(text)) continue;
    ++scanned;
    EXPECT_TRUE(parser_takes(text)) << text;
  }
  EXPECT_GT(scanned, 100);  // the damage often leaves a line plain
}

}  // namespace
}  // namespace kelvo_ext_jsonl_thread_store::store
