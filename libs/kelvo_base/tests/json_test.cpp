/*
 * Exercises the JSON value type, its parsers and writers, and the tables that map C++ types to
 * JSON. Small records, an enum and two tagged unions are declared first with their tables, and the
 * record, enum and variant tests read and write through them, pinning exact output and error text.
 * The value tests mostly compare two roads to one result: parse against write, whole text against
 * pieces, direct writing against writing a tree. The last tests cover the stream parser and
 * strings or trees shared between Json values, where a write through one holder must leave the
 * others unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_peek.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_base/json_string_pieces.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {
namespace {

// A small record exercising every field rule.
struct Sample {
  std::string name;                      // required
  std::optional<std::uint32_t> count;    // optional, left out when absent
  std::optional<std::string> note;       // optional, written as null
  std::vector<std::string> tags;         // defaulted, left out when empty
  bool enabled = true;                   // defaulted to the record's default
  Json extra;                            // JSON value: required, null is a value
  // Compares all fields, `extra` included, so the round trip in WritesByTheFieldTable notices a
  // loss in any of them.
  friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr auto json_record(JsonTag<Sample>) {
  // The order of the fields is part of the format: it sets the order of written keys and the
  // positions of the array form, where "name" is element 0 and "extra" element 5. Moving a line
  // changes both.
  return record<Sample>("Sample",
                        field("name", &Sample::name),
                        field("count", &Sample::count).skip_if_absent(),
                        field("note", &Sample::note),
                        field("tags", &Sample::tags).skip_if_empty().with_default(),
                        field("enabled", &Sample::enabled).with_default(),
                        field("extra", &Sample::extra));
}

struct Strict {
  std::string a;
  std::optional<std::string> b;
};
constexpr auto json_record(JsonTag<Strict>) {
  // `b` may be absent or null, yet an unlisted key is an error here, where Sample passes over it.
  return record<Strict>("Strict", field("a", &Strict::a), field("b", &Strict::b)).deny_unknown_fields();
}

enum class Mode { Default, AcceptAll, Plan };
constexpr auto json_enum(JsonTag<Mode>) {
  // The aliases are accepted on reading only. AcceptAll is written as "accept_all", and the error
  // for an unknown name lists the three main names without them.
  return enum_names<Mode>("Mode", {{Mode::Default, "default"}, {Mode::AcceptAll, "accept_all"}, {Mode::Plan, "plan"}})
      .with_aliases({{Mode::AcceptAll, "accept-edits"}, {Mode::AcceptAll, "accept_edits"}});
}

// Has no field table. As a union member it is written as the bare string "Unit", and read from
// that or from {"Unit":null}.
struct Unit {};
struct Text {
  std::string text;
};
// struct_variant() changes how the type is named in errors: a bare "Text" gives "expected struct
// variant", while Count, without it, gives "expected newtype variant".
constexpr auto json_record(JsonTag<Text>) { return record<Text>("Item::Text", field("text", &Text::text)).struct_variant(); }
struct Count {
  std::uint64_t n = 0;
};
constexpr auto json_record(JsonTag<Count>) { return record<Count>("Count", field("n", &Count::n)); }

using External = std::variant<Unit, Text, Count>;
constexpr auto json_variant(JsonTag<External>) {
  // The names go by position with the alternatives of External: "Unit" is index 0, "Text" 1,
  // "Count" 2. Reordering one list without the other would tie a name to the wrong type.
  return externally_tagged<External>("Item", {"Unit", "Text", "Count"});
}

}  // namespace

// An internally tagged union needs its own type: a distinct variant.
namespace internal_ns {
// Needs no table either: in the tagged form it is an object holding the tag alone,
// {"type":"empty"}.
struct Empty {};
struct Message {
  std::string text;
  std::optional<std::string> id;
};
constexpr auto json_record(JsonTag<Message>) {
  return record<Message>("Message", field("text", &Message::text), field("id", &Message::id).skip_if_absent());
}
struct Sized {
  std::uint8_t size = 0;
};
constexpr auto json_record(JsonTag<Sized>) { return record<Sized>("Sized", field("size", &Sized::size)).deny_unknown_fields(); }
using Item = std::variant<Empty, Message, Sized>;
}  // namespace internal_ns

namespace internal_ns {
// The names follow the order of Item's alternatives. The tag key "type" sits among the record's
// own keys, so no alternative may have a field of that name.
constexpr auto json_variant(JsonTag<Item>) { return internally_tagged<Item>("Item", "type", {"empty", "message", "sized"}); }
}  // namespace internal_ns

namespace {

TEST(JsonValue, KeepsKeyOrderThroughParseAndWrite) {
  const char* text = R"({"z":1,"a":{"y":[1,2,{"b":null,"a":true}],"x":"s"},"m":-3})";
  // The keys are out of alphabetical order at both levels, so a map that sorted them would fail
  // the comparison with the input.
  Json v = parse_json(text);
  EXPECT_EQ(to_json_string(v), text);
  Json built{{"z", 1}, {"a", 2}};
  built["b"] = "x";
  built["z"] = 3;  // replaced in place
  EXPECT_EQ(to_json_string(built), R"({"z":3,"a":2,"b":"x"})");
}

TEST(JsonValue, SwapRemoveMovesLastIntoPlace) {
  Json v = parse_json(R"({"a":1,"b":2,"c":3,"d":4})");
  // The last member "d" takes the place of "b", which gives a, d, c. The order of the rest is not
  // kept.
  EXPECT_TRUE(v.get_object().swap_remove("b"));
  EXPECT_EQ(to_json_string(v), R"({"a":1,"d":4,"c":3})");
  // shift_remove closes the gap instead: from a, d, c it leaves d, c in their order.
  EXPECT_TRUE(v.get_object().shift_remove("a"));
  EXPECT_EQ(to_json_string(v), R"({"d":4,"c":3})");
  EXPECT_FALSE(v.get_object().swap_remove("zz"));
}

TEST(JsonValue, LargeObjectsStayOrderedAndFindable) {
  JsonObject o;
  // Key k(199 - i) is stored at place i with value i, so names run against positions: k199 is
  // member 0, k5 member 194 and k0 member 199. The checks below rest on this.
  for (int i = 0; i < 200; ++i) o.insert_or_assign("k" + std::to_string(199 - i), i);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(o.find("k" + std::to_string(199 - i))->get_uint(), std::uint64_t(i));
  // Assigning to a key already present changes its value where it stands; the size stays 200 and
  // k5 stays at place 194.
  o.insert_or_assign("k5", Json("five"));
  EXPECT_EQ(o.size(), 200u);
  EXPECT_EQ(o.member(194).first, "k5");
  // Removing member 0 brings the last one, k0 with value 199, to the front. Lookup by name must
  // follow it there, and k199 must no longer be found.
  EXPECT_TRUE(o.swap_remove("k199"));
  EXPECT_EQ(o.member(0).first, "k0");
  EXPECT_EQ(o.find("k0")->get_uint(), 199u);
  EXPECT_EQ(o.find("k199"), nullptr);
  // The copy has to find its members by itself, after the removals and moves made in the original.
  JsonObject copy = o;
  EXPECT_EQ(copy, o);
  EXPECT_EQ(copy.find("k5")->get_string(), "five");
}

TEST(JsonValue, DuplicateKeysInFreeValuesReplaceInPlace) {
  Json v = parse_json(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(to_json_string(v), R"({"a":3,"b":2})");
}

TEST(JsonValue, NumberKinds) {
  struct Case {
    const char* text;
    Json::Kind kind;
    const char* written;
  };
  // A number with neither fraction nor exponent is Uint, or Int with a minus sign; either of the
  // two makes it Double, even for 1e0. Doubles are written in their shortest form that reads back
  // the same, with ".0" when whole. The rows also pin where the exponent form begins:
  // 1234567890123456.0 stays plain but 1e16 does not, and 0.00001 stays plain but 0.000001 becomes
  // 1e-6.
  const Case cases[] = {
      {"0", Json::Kind::Uint, "0"},
      {"18446744073709551615", Json::Kind::Uint, "18446744073709551615"},
      {"-9223372036854775808", Json::Kind::Int, "-9223372036854775808"},
      {"1.0", Json::Kind::Double, "1.0"},
      {"1e0", Json::Kind::Double, "1.0"},
      {"0.1", Json::Kind::Double, "0.1"},
      {"-0.0", Json::Kind::Double, "-0.0"},
      {"1e20", Json::Kind::Double, "1e20"},
      {"123456789012345680000.0", Json::Kind::Double, "1.2345678901234568e20"},
      {"1e16", Json::Kind::Double, "1e16"},
      {"1234567890123456.0", Json::Kind::Double, "1234567890123456.0"},
      {"0.00001", Json::Kind::Double, "0.00001"},
      {"0.000001", Json::Kind::Double, "1e-6"},
      {"0.0001", Json::Kind::Double, "0.0001"},
      {"1.5e-7", Json::Kind::Double, "1.5e-7"},
      {"2.5", Json::Kind::Double, "2.5"},
      {"0.30000000000000004", Json::Kind::Double, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    Json v = parse_json(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(to_json_string(v), c.written) << c.text;
    EXPECT_EQ(parse_json(to_json_string(v)), v) << c.text;
  }
  // Equality looks at the kind as well as the amount, so an integer never equals a double, while
  // integers built from different C++ types do compare equal.
  EXPECT_NE(parse_json("1"), parse_json("1.0"));
  EXPECT_EQ(Json(5), Json(std::uint8_t{5}));
  // A float is written with the digits a float needs, "0.9". Widened to double first, as on the
  // next line, it shows the digits of the nearest float instead.
  EXPECT_EQ(to_json_string(Json(0.9f)), "0.9");
  EXPECT_EQ(to_json_string(Json(static_cast<double>(0.7f))), "0.699999988079071");
  EXPECT_EQ(to_json_string(Json(1.0)), "1.0");
  EXPECT_EQ(to_json_string(Json(1)), "1");
}

// Only an envelope's top-level "id" keeps an integer past 64 bits, as its
// digits; it reads as the nearest double and equals only the same digits.
TEST(JsonValue, AWideIdKeepsItsDigits) {
  const Json request = parse_request_json(R"({"id":-1180591620717411303424,"method":"m"})");
  const Json& id = request.at("id");
  EXPECT_EQ(id.kind(), Json::Kind::Double);
  // The id is -(2^70), which a double holds exactly, so an exact comparison is sound here.
  EXPECT_EQ(id.as_f64(), -1180591620717411303424.0);
  EXPECT_EQ(to_json_string(request), R"({"id":-1180591620717411303424,"method":"m"})");
  EXPECT_EQ(id.describe(), "integer `-1180591620717411303424`");
  EXPECT_EQ(id, parse_request_json(R"({"id":-1180591620717411303424})").at("id"));
  // The double has the same amount but not the digits, and a wide id equals only another with the
  // same digits.
  EXPECT_NE(id, Json(-1180591620717411303424.0));
  // 2^64 and 2^64 + 1 round to the same double. If ids were compared as doubles, two different
  // requests would seem to have one id.
  EXPECT_NE(parse_request_json(R"({"id":18446744073709551616})").at("id"),
            parse_request_json(R"({"id":18446744073709551617})").at("id"));
  EXPECT_FALSE(id.is_string());
  // Though it came from an integer, the id does not fit 64 bits, so the unsigned reading is empty.
  EXPECT_FALSE(id.as_u64());
  // Each row breaks one part of the rule: the key must be "id", at the top level of an object,
  // with the number as its direct value and within a double's range. The last row is 1 followed by
  // 400 zeros, beyond the largest double of about 1.8e308.
  const std::string refused[] = {
      R"({"id":1,"n":18446744073709551616})",            // another key
      R"({"params":{"id":18446744073709551616}})",       // not at the top
      R"([{"id":18446744073709551616}])",                // inside an array
      R"({"id":[18446744073709551616]})",                // inside the id
      R"({"id":1)" + std::string(400, '0') + "}",        // past a double's range
  };
  for (const std::string& text : refused) EXPECT_THROW(parse_request_json(text), JsonError) << text;
  // The ordinary parser makes no exception for "id": the same text that parse_request_json accepts
  // is refused.
  EXPECT_THROW(parse_json(R"({"id":18446744073709551616})"), JsonError);
}

TEST(JsonValue, ParseFailures) {
  const char* bad[] = {
      "18446744073709551616",  // beyond 64 bits
      "-9223372036854775809",
      "\"\\ud800\"",           // lone leading surrogate
      "\"\\udc00x\"",          // lone trailing surrogate
      "\"\xff\"",              // invalid UTF-8
      "\"\xc0\xaf\"",          // overlong
      "{\"a\":1,}",
      "[1 2]",
      "",
      "{} x",
      "nul",
  };
  for (const char* text : bad) EXPECT_THROW(parse_json(text), JsonError) << text;
  // The two halves make one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four bytes in
  // UTF-8. Each half alone is refused above.
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"").get_string(), "\xf0\x9f\x98\x80");
  try {
    parse_json("{\n  \"a\": x}");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("at line 2 column"), std::string::npos) << e.what();
  }
}

TEST(JsonValue, DepthLimitIs128) {
  // The limit counts open brackets: 128 nested arrays are read and the 129th is refused, however
  // well the text is closed.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(parse_json(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_THROW(parse_json(deep), JsonError);
}

TEST(JsonValue, StringEscapes) {
  Json v(std::string("q\"b\\n\n\t\x01\x7f\xc3\xa9"));
  EXPECT_EQ(to_json_string(v), "\"q\\\"b\\\\n\\n\\t\\u0001\x7f\xc3\xa9\"");
  EXPECT_EQ(parse_json(to_json_string(v)), v);
  // Bytes that are not UTF-8 never make an unreadable document.
  struct Case {
    std::string in;
    std::string out;
  };
  // Each bad byte becomes one U+FFFD (ef bf bd), not each bad sequence: the three bytes ed a0 80
  // give three of them, and f0 9f cut short after a whole character gives two. The first literal
  // is split because "\xffb" would be read as one hex escape.
  const Case bad[] = {
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80\xf0\x9f", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : bad) {
    std::string text = to_json_string(Json(c.in));
    EXPECT_EQ(text, c.out);
    EXPECT_NO_THROW(parse_json(text));
  }
}

// Plain text is passed over in blocks: a byte that needs a look is found
// wherever it falls in or across them, and so is the string's end.
TEST(JsonValue, EscapesAreFoundAtEveryPositionOfAString) {
  // 0x7f, the space and the whole characters come out unchanged. They stand beside bytes that do
  // change, so a scan that stops for too much or too little shows up either way.
  const struct {
    std::string in;
    std::string out;
  } specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& special : specials) {
    // Lengths 0 to 40 with the special at each place, from before the first letter to after the
    // last, cover the starts and ends of the short blocks a scan may step by.
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string in = std::string(at, 'a') + special.in + std::string(length - at, 'b');
        // The leading "x" shows that the writer appends to what `out` already holds.
        std::string out = "x";
        write_json_string(out, in);
        ASSERT_EQ(out, "x\"" + std::string(at, 'a') + special.out + std::string(length - at, 'b') + "\"")
            << "special " << ::testing::PrintToString(special.in) << " at " << at << " of " << length;
      }
    }
  }
}

// A string whose every byte grows the most, at and around the length up to
// which strings are escaped into a room of fixed size before they join.
TEST(JsonValue, StringsOfEscapesOnlyAreWrittenWholeAtAnyLength) {
  // The growth per input byte differs: 0x01 goes from one byte to six, 0xff to three, a quote to
  // two, and "a" not at all. At 4096 bytes of 0x01 the literal holds 24576 bytes between its
  // quotes.
  const struct {
    std::string in;
    std::string out;
  } specials[] = {{"\x01", "\\u0001"}, {"\xff", "\xef\xbf\xbd"}, {"\"", "\\\""}, {"a", "a"}};
  for (const auto& special : specials) {
    for (const std::size_t length :
         {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{4095}, std::size_t{4096}}) {
      std::string in;
      std::string expected = "x\"";
      for (std::size_t i = 0; i < length; ++i) {
        in += special.in;
        expected += special.out;
      }
      std::string out = "x";
      write_json_string(out, in);
      ASSERT_EQ(out, expected + "\"") << ::testing::PrintToString(special.in) << " x " << length;
      // json_string_size counts the two quotes but knows nothing of the "x" already in `out`,
      // hence the - 1.
      EXPECT_EQ(json_string_size(in), out.size() - 1);
    }
  }
}

TEST(JsonValue, ALongStringIsWrittenInRoomOfItsOwnSize) {
  // A prompt of megabytes inside a record: the text must not grow to twice
  // the string's size for its closing quote and the record's last keys,
  // nor for its escapes (a line feed per line, quotes, control bytes).
  for (const std::string& unit : {std::string("a"), std::string("a \"quoted\" line\twith\\ a tab\x01 and an \xc3\xa9\n")}) {
    std::string big;
    std::string escaped;
    // The unit alone is short: it takes the ordinary road.
    const std::string quoted_unit = to_json_string(Json(unit));
    // Takes the quotes off, leaving the escaped form of one unit. Units hold whole characters, so
    // repeating this form gives the escaped form of the repeated text.
    const std::string escaped_unit = quoted_unit.substr(1, quoted_unit.size() - 2);
    // Grows to at least 4 MiB, so that room wasted in proportion to the string stands far above
    // the fixed allowance checked below.
    while (big.size() < (std::size_t{4} << 20)) {
      big += unit;
      escaped += escaped_unit;
    }
    std::string out = "{\"text\":";
    write_json_string(out, big);
    out += ",\"images\":[]}";
    EXPECT_EQ(out, "{\"text\":\"" + escaped + "\",\"images\":[]}");
    // The slack allowed is fixed at 8192 bytes, whatever the string's size. A buffer that doubled
    // while the last keys were added would end megabytes over it.
    EXPECT_LT(out.capacity(), escaped.size() + 2 * 4096);
    // Parsed back, the string (its escapes read in parts) keeps no growth
    // room.
    const Json parsed = parse_json(out);
    EXPECT_EQ(parsed.at("text").get_string(), big);
    EXPECT_LT(parsed.at("text").get_string().capacity(), big.size() + 4096);
  }
}

TEST(JsonValue, StringsWithAndWithoutEscapesReadTheSameWherever) {
  // Long strings with escapes are built in a buffer sized by looking ahead
  // for the closing quote; every kind of string, wherever it stands, reads
  // the same as through the stream parser (which never looks ahead).
  std::string lines;
  while (lines.size() < 300000) lines += "the quick brown fox jumps over the lazy dog \"quoted\" \\ back\n";
  std::string accents;
  while (accents.size() < 200000) accents += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 ";
  const std::string json_in_json = to_json_string(Json{{"path", "a.txt"}, {"content", lines}});
  // Covers empty and short strings, an escape at the very start or end, runs of backslashes, and
  // long text with and without escapes. An even run of backslashes before the closing quote is the
  // case where a careless look ahead would miss the end.
  const std::string strings[] = {
      "",
      "plain",
      "a\nb",
      "\n starts with an escape, and is short",
      std::string(5000, 'x') + "\n",
      "\n" + std::string(5000, 'x'),
      std::string(300, '\\'),
      std::string(299, 'y') + "\\",
      std::string(299, 'y') + "\"",
      lines,
      "\t" + lines,
      accents,
      "\n" + accents,
      json_in_json,
      std::string("nul \0 and \x01 control ") + std::string(400, 'z'),
  };
  auto through_stream = [](const std::string& text) {
    JsonStreamParser parser;
    // Pieces of seven bytes cut escapes and characters of several bytes in the middle. The last
    // substr is shorter when the length is no multiple of 7.
    for (std::size_t at = 0; at < text.size(); at += 7) parser.feed(std::string_view(text).substr(at, 7));
    return parser.finish();
  };
  for (const std::string& value : strings) {
    const std::string quoted = to_json_string(Json(value));
    // Raw text with escapes the writer never makes: "\/", "\u" forms.
    const std::string odd = "\"\\/\\u00e9\\ud83d\\ude42" + quoted.substr(1);
    const std::string odd_value = "/\xc3\xa9\xf0\x9f\x99\x82" + value;
    // The string stands alone, as a member, after spaces and a line feed, twice in an array,
    // nested, and as a key as well as a value, so each position that ends a string differently is
    // met.
    const std::string documents[] = {
        quoted,
        "{\"k\":" + quoted + "}",
        "{\"k\" :\n " + quoted + ", \"after\": 1}",
        "[" + quoted + "," + quoted + "]",
        "{\"a\":{\"b\":[" + quoted + "]},\"c\":" + quoted + "}",
        "{" + quoted + ":" + quoted + "}",
        "{\"k\":" + odd + "}",
        "[" + odd + "]",
    };
    for (const std::string& text : documents) {
      const Json parsed = parse_json(text);
      EXPECT_EQ(to_json_string(parsed), to_json_string(through_stream(text))) << text.substr(0, 80);
      std::vector<const std::string*> found;
      std::vector<const Json*> todo{&parsed};
      // Walks the tree with a stack of its own and gathers pointers into `parsed`, which stays
      // unchanged while they are used.
      while (!todo.empty()) {
        const Json* at = todo.back();
        todo.pop_back();
        if (const std::string* text_value = at->if_string()) found.push_back(text_value);
        if (const JsonArray* a = at->if_array()) {
          for (const Json& e : *a) todo.push_back(&e);
        }
        if (const JsonObject* o = at->if_object()) {
          for (const auto& [key, member] : *o) {
            // The names listed are the fixed keys of the documents above. Any other key is the
            // tested string itself and is checked like a value; a new fixed key in a document must
            // be added here.
            if (key != "k" && key != "a" && key != "b" && key != "c" && key != "after") found.push_back(&key);
            todo.push_back(&member);
          }
        }
      }
      ASSERT_FALSE(found.empty()) << text.substr(0, 80);
      for (const std::string* got : found) {
        EXPECT_TRUE(*got == value || *got == odd_value) << text.substr(0, 80);
        // No string keeps much room beyond its text.
        if (got->size() >= 256) {
          // The spare room may be an eighth of the text at most: a string of 5001 bytes may have a
          // capacity of up to 5626. Shorter strings are let off, as small allocations round up.
          EXPECT_LE(got->capacity(), got->size() + got->size() / 8) << text.substr(0, 80);
        }
      }
    }
    // Cut short, the document fails as before: no closing quote to find.
    const std::string cut = "{\"k\":" + quoted.substr(0, quoted.size() - 1);
    EXPECT_THROW(parse_json(cut), JsonError);
  }
}

TEST(JsonValue, PeekingFollowsKeysAsParsingWould) {
  struct Case {
    std::string text;
    std::vector<std::string_view> path;
    std::string expected;  // kind:size:text, or "none"
  };
  const std::string big = "{\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"output\":[" +
                          to_json_string(Json{{"text", std::string(100000, 'x') + "\n\"\\"}}) + ",{}]}}";
  // In `expected` the middle number is the element count of an array and 0 for other kinds,
  // objects included. Text is filled in for strings and booleans; for the double it stays empty.
  const Case cases[] = {
      {big, {"type"}, "string:0:response.completed"},
      {big, {"response", "output"}, "array:2:"},
      {big, {"response", "id"}, "string:0:r"},
      {big, {"response", "missing"}, "none"},
      {big, {"output"}, "none"},
      {big, {}, "object:0:"},
      // Not followed into arrays, nor into the target's own members.
      {R"({"a":[{"b":1}],"c":{"d":{"e":[]}}})", {"a", "b"}, "none"},
      {R"({"a":[{"b":1}],"c":{"d":{"e":[]}}})", {"c", "d", "e"}, "array:0:"},
      {R"({"a":{"a":{"a":7}}})", {"a", "a"}, "object:0:"},
      {R"({"k":{"x":[1]},"x":"top"})", {"x"}, "string:0:top"},
      // The later of repeated keys, as parse_json keeps it.
      {R"({"o":[1,2,3],"o":[]})", {"o"}, "array:0:"},
      {R"({"o":[1,2,3],"o":null})", {"o"}, "null:0:"},
      {R"({"r":{"o":[1]},"r":{"p":2}})", {"r", "o"}, "array:1:"},
      // Keys and texts with escapes.
      {R"({"t\u0079pe":"a\nb"})", {"type"}, "string:0:a\nb"},
      {R"({"n":-1,"u":2,"d":2.5,"b":false})", {"d"}, "double:0:"},
      {R"({"n":-1,"u":2,"d":2.5,"b":false})", {"b"}, "bool:0:false"},
      {R"({"s":true,"b":0})", {"s"}, "bool:0:true"},
      // What parse_json refuses gives nothing.
      {R"({"o":[1,2})", {"o"}, "none"},
      {R"({"o":[1]} x)", {"o"}, "none"},
      {"", {"o"}, "none"},
  };
  auto kind_name = [](Json::Kind k) {
    switch (k) {
      case Json::Kind::Null: return "null";
      case Json::Kind::Bool: return "bool";
      case Json::Kind::Uint: return "uint";
      case Json::Kind::Int: return "int";
      case Json::Kind::Double: return "double";
      case Json::Kind::String: return "string";
      case Json::Kind::Array: return "array";
      case Json::Kind::Object: return "object";
    }
    return "?";
  };
  for (const Case& c : cases) {
    std::optional<JsonPeek> got;
    // The keys are passed as a braced list, whose length is fixed where it is written, so each
    // path length needs a call of its own. A path of more than three keys would be cut to three by
    // the default branch.
    switch (c.path.size()) {
      case 0: got = peek_json(c.text, {}); break;
      case 1: got = peek_json(c.text, {c.path[0]}); break;
      case 2: got = peek_json(c.text, {c.path[0], c.path[1]}); break;
      default: got = peek_json(c.text, {c.path[0], c.path[1], c.path[2]}); break;
    }
    const std::string text = got ? std::string(kind_name(got->kind)) + ":" + std::to_string(got->size) + ":" + got->text
                                 : std::string("none");
    EXPECT_EQ(text, c.expected) << c.text.substr(0, 60);
  }
}

TEST(JsonValue, ASpilledWriterHandsOnTheSameTextInBoundedPieces) {
  // A stream's chunks (many small members) and a long text with escapes
  // and characters of several bytes, in a tree and in a record: the pieces
  // join to the whole text, and none holds more than about two pieces (one
  // piece of text grows with its escapes).
  JsonArray chunks;
  // 4000 small members test that text is handed on between members; the long string below tests
  // that it is also handed on within a single one.
  for (int i = 0; i < 4000; ++i) {
    chunks.push_back(Json{{"id", i}, {"delta", Json{{"content", "caf\xc3\xa9 \"x\"\n"}}}, {"f", 0.5}, {"n", nullptr}});
  }
  std::string text;
  while (text.size() < 300'000) text += "a \"quoted\" line\twith\\ \x01 and \xe2\x82\xac\n";
  const Json tree{{"chunks", Json(std::move(chunks))}, {"text", text}, {"empty", Json::object()}};
  Sample record;
  record.name = text;
  record.extra = tree;
  const auto spilled = [](const auto& value) {
    std::string joined;
    std::size_t largest = 0;
    std::string out;
    // Each piece is joined at once, since the view is only sure to be good during the call.
    const detail::JsonSpill spill = [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      joined += piece;
    };
    write_json_direct(out, value, spill);
    // What is still in `out` when the writer returns was never handed to the callback. It counts
    // towards the largest piece and has to be joined last, or the end of the text would be
    // missing.
    largest = std::max(largest, out.size());
    joined += out;
    EXPECT_LT(largest, 2 * detail::kJsonSpillPiece);
    return joined;
  };
  EXPECT_EQ(spilled(tree), to_json_string(tree));
  // The record holds the long text as a field and the whole tree as `extra`, so the spill must
  // reach through the field table into both.
  EXPECT_EQ(spilled(record), to_json_string(record));
}

// A string written a piece at a time (a request sending a huge text from
// its own buffer) is the literal write_json_string writes, between its
// quotes, whatever falls at a piece's end: an escape, a character of
// several bytes, bytes that are not UTF-8; its size is told unwritten.
TEST(JsonValue, AStringInPiecesIsTheWrittenLiteral) {
  const std::size_t piece = detail::kJsonSpillPiece;
  // Puts `middle` at byte `at`, with piece + 10 bytes after it, so that the text goes on past the
  // first cut and the end of the string does not hide a mistake there.
  const auto padded = [&](std::size_t at, std::string_view middle) {
    std::string s(at, 'a');
    s += middle;
    s.append(piece + 10, 'b');
    return s;
  };
  std::string escapes;
  while (escapes.size() < 3 * piece) escapes += "a \"quoted\" line\twith\\ \x01 and \xe2\x82\xac\n";
  const std::vector<std::string> cases = {
      "",
      "short \"one\"\n",
      std::string(piece, 'x'),
      escapes,
      padded(piece - 1, "\xe2\x82\xac"),      // a character across the cut
      padded(piece - 2, "\xf0\x9f\x98\x80"),  // four bytes across it
      padded(piece - 1, "\x80\x80\x80\x80\x80"),  // stray continuation bytes
      padded(piece - 1, "\xe2\x82 x"),        // a sequence cut short by its text
      padded(piece - 1, "\"\\\n"),
      padded(piece, "\xff\xfe"),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string literal;
    write_json_string(literal, cases[i]);
    // The pieces carry the inside of the literal without its quotes, so the test adds both itself.
    std::string joined = "\"";
    std::size_t parts = 0;
    write_json_string_pieces(cases[i], [&](std::string_view part) {
      EXPECT_FALSE(part.empty());
      EXPECT_LE(part.size(), 6 * (piece + 4));
      joined += part;
      ++parts;
    });
    joined += '"';
    EXPECT_EQ(joined, literal) << "case " << i;
    EXPECT_EQ(json_string_size(cases[i]), literal.size()) << "case " << i;
    // Rounds the division up: an empty string gives no part, one of exactly `piece` bytes gives
    // one, and piece + 1 would give two. Escapes do not count, since the cuts go by source bytes.
    EXPECT_EQ(parts, (cases[i].size() + piece - 1) / piece) << "case " << i;
  }
}

TEST(JsonValue, PrettyForm) {
  Json v = parse_json(R"({"a":[1,{"b":[]}],"c":{},"d":"x"})");
  // Two spaces for each level, and an empty array or object stays closed on one line, as "b" and
  // "c" show.
  EXPECT_EQ(to_json_pretty(v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": \"x\"\n}");
  EXPECT_EQ(parse_json(to_json_pretty(v)), v);
}

TEST(JsonRecord, WritesByTheFieldTable) {
  Sample s;
  s.name = "n";
  s.extra = nullptr;
  // Three ways an empty field is treated: count and tags are left out, note is written as null,
  // and enabled is written although it holds its default.
  EXPECT_EQ(to_json_string(s), R"({"name":"n","note":null,"enabled":true,"extra":null})");
  s.count = 3;
  s.tags = {"x"};
  s.note = "hi";
  EXPECT_EQ(to_json_string(s), R"({"name":"n","count":3,"note":"hi","tags":["x"],"enabled":true,"extra":null})");
  EXPECT_EQ(from_json_text<Sample>(to_json_string(s)), s);
  // Writing the record directly and writing it by way of a Json tree must give the same layout.
  EXPECT_EQ(to_json_pretty(s), to_json_pretty(to_json(s)));
}

TEST(JsonRecord, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // "invalid type" means the wrong sort of value, "invalid value" the right sort out of range: 2.5
  // is no integer, while -1 and 4294967296 (2^32, one past the largest u32) are. In the array
  // form, four elements leave "enabled" to its default and fail at "extra", the sixth, so the
  // message speaks of length 5.
  const Case cases[] = {
      {R"({"extra":1,"name":"n"})", nullptr},                          // any order
      {R"({"name":"n","extra":null,"unknown":5})", nullptr},           // unknown ignored; null is a value
      {R"({"name":"n","count":null,"note":null,"extra":0})", nullptr},  // optional accepts null
      {R"({"name":"n"})", "missing field `extra`"},
      {R"({"extra":1})", "missing field `name`"},
      {R"({"name":"n","extra":1,"name":"m"})", "duplicate field `name`"},
      {R"({"name":"n","extra":1,"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","extra":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":5,"extra":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","extra":1,"count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","extra":1,"count":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"n","extra":1,"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","extra":1,"count":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"name":"n","extra":1,"enabled":1.0})", "invalid type: floating point `1.0`, expected a boolean"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(["n",1,"x",["t"],false,{}])", nullptr},                      // array form
      {R"(["n",1,"x",["t"]])", "invalid length 5, expected struct Sample with 6 elements"},  // "enabled" defaults
      {R"(["n"])", "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["n",1,"x",["t"],false,{},7])", "invalid length 7, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      // Rows without a message only need to read; the values a missing key leaves behind are
      // checked after the loop.
      EXPECT_NO_THROW(from_json_text<Sample>(c.text)) << c.text;
      continue;
    }
    try {
      from_json_text<Sample>(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // Only the two required keys are given, in the reverse of the table's order. The rest must take
  // the record's own defaults, `enabled` being true.
  Sample s = from_json_text<Sample>(R"({"extra":{"k":[1]},"name":"n"})");
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_FALSE(s.count);
  EXPECT_EQ(to_json_string(s.extra), R"({"k":[1]})");
}

TEST(JsonRecord, DuplicatesInsideFreeValuesAreFine) {
  Sample s = from_json_text<Sample>(R"({"name":"n","extra":{"k":1,"k":2}})");
  // A repeated key in a free value keeps the later one, whereas a repeated field of the record
  // itself is an error, as ReaderRules shows for "name".
  EXPECT_EQ(to_json_string(s.extra), R"({"k":2})");
  // An unknown key given twice is not the record's business.
  EXPECT_NO_THROW(from_json_text<Sample>(R"({"name":"n","extra":1,"u":1,"u":2})"));
}

struct NullableRequired {
  std::optional<std::string> at;
};
constexpr auto json_record(JsonTag<NullableRequired>) {
  // Without required_key() a missing optional reads as empty, as Sample's `note` does. Here the
  // key must be there, and null is the way to say "none".
  return record<NullableRequired>("NullableRequired", field("at", &NullableRequired::at).required_key());
}

TEST(JsonRecord, RequiredKeyThatMayBeNull) {
  EXPECT_FALSE(from_json_text<NullableRequired>(R"({"at":null})").at);
  EXPECT_EQ(from_json_text<NullableRequired>(R"({"at":"x"})").at, "x");
  try {
    from_json_text<NullableRequired>("{}");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "missing field `at`");
  }
}

TEST(JsonRecord, RefusingUnknownFields) {
  EXPECT_NO_THROW(from_json_text<Strict>(R"({"a":"x","b":null})"));
  try {
    from_json_text<Strict>(R"({"a":"x","c":1})");
    FAIL();
  } catch (const JsonError& e) {
    // The message lists the accepted keys in table order. Two names are joined by "or"; longer
    // lists, as for the enum, use "one of".
    EXPECT_STREQ(e.what(), "unknown field `c`, expected `a` or `b`");
  }
}

TEST(JsonEnum, NamesAliasesAndErrors) {
  EXPECT_EQ(to_json_string(Mode::AcceptAll), "\"accept_all\"");
  EXPECT_EQ(from_json_text<Mode>("\"accept-edits\""), Mode::AcceptAll);
  // The map form is accepted too, with the name as its key. As the name carries no content, the
  // value must be null, and 1 is refused below.
  EXPECT_EQ(from_json_text<Mode>("{\"plan\":null}"), Mode::Plan);
  struct Case {
    const char* text;
    const char* error;
  };
  // Names match by exact case, so "Plan" is unknown although "plan" exists.
  const Case cases[] = {
      {"\"Plan\"", "unknown variant `Plan`, expected one of `default`, `accept_all`, `plan`"},
      {"{\"plan\":1}", "invalid type: integer `1`, expected unit"},
      {"5", "invalid type: integer `5`, expected string or map"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<Mode>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(JsonVariant, ExternallyTagged) {
  EXPECT_EQ(to_json_string(External{Unit{}}), "\"Unit\"");
  EXPECT_EQ(to_json_string(External{Text{"hi"}}), R"({"Text":{"text":"hi"}})");
  EXPECT_EQ(to_json_string(External{Count{4}}), R"({"Count":{"n":4}})");
  EXPECT_EQ(std::get<Text>(from_json_text<External>(R"({"Text":{"text":"hi"}})")).text, "hi");
  // Index 0 is Unit, the first alternative; the bare string and the map with null lead to the same
  // one.
  EXPECT_EQ(from_json_text<External>("\"Unit\"").index(), 0u);
  EXPECT_EQ(from_json_text<External>("{\"Unit\":null}").index(), 0u);
  struct Case {
    const char* text;
    const char* error;
  };
  // The outer object must have exactly one key, and the same name given twice counts as two. Once
  // the name is known, errors come from the alternative's own table, such as the missing `text`.
  // The array form holds inside as well: an empty one is one element short.
  const Case cases[] = {
      {R"({"text":{}})", "unknown variant `text`, expected one of `Unit`, `Text`, `Count`"},
      {R"({"Text":{"text":"a"},"Count":{"n":1}})", "invalid value: map, expected map with a single key"},
      {R"({"Text":{"text":"a"},"Text":{"text":"b"}})", "invalid value: map, expected map with a single key"},
      {R"("Text")", "invalid type: unit variant, expected struct variant"},
      {R"("Count")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Text":{}})", "missing field `text`"},
      {R"({"Text":5})", "invalid type: integer `5`, expected struct variant Item::Text"},
      {R"({"Text":[]})", "invalid length 0, expected struct variant Item::Text with 1 elements"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<External>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

TEST(JsonVariant, InternallyTagged) {
  using internal_ns::Item;
  EXPECT_EQ(to_json_string(Item{internal_ns::Empty{}}), R"({"type":"empty"})");
  EXPECT_EQ(to_json_string(Item{internal_ns::Message{"hi", "m1"}}), R"({"type":"message","text":"hi","id":"m1"})");
  // The tag comes after the content here. The reader cannot choose the record until it has seen
  // "type", so keys that came before it must not be lost.
  Item m = from_json_text<Item>(R"({"text":"x","type":"message"})");
  EXPECT_EQ(std::get<internal_ns::Message>(m).text, "x");
  // The tag is not an unknown key even for a record that refuses them.
  EXPECT_EQ(std::get<internal_ns::Sized>(from_json_text<Item>(R"({"size":3,"type":"sized"})")).size, 3);
  struct Case {
    const char* text;
    const char* error;
  };
  // The tag has to be there, once, and a string, before any field is judged. After that the chosen
  // record's rules hold: 300 is past the 255 of a u8, and Sized refuses `x`, naming only its own
  // field. An array is refused, having no key to carry the tag.
  const Case cases[] = {
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"Message","text":"x"})", "unknown variant `Message`, expected one of `empty`, `message`, `sized`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"message","type":"message","text":"x"})", "duplicate field `type`"},
      {R"({"type":"sized","size":300})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"sized","size":1,"x":1})", "unknown field `x`, expected `size`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Item"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text<Item>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvo_base

// Fed in pieces of any size, the stream parser gives what parse_json gives:
// the same value, or the same message at the same position.
TEST(JsonStreamParserTest, PiecesOfAnySizeGiveWhatParseJsonGives) {
  // One level past the depth limit of 128, so both parsers must stop at the same bracket with the
  // same message.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Characters of every length across many pieces, with and without an
  // escape before them.
  std::string characters;
  // One round is 2 + 3 + 4 = 9 bytes, 27000 in all. Steps of one byte cut each character at each
  // of its inner places.
  for (int i = 0; i < 3000; ++i) characters += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82";
  const std::string long_plain = "[\"" + characters + "\"]";
  const std::string long_escaped = "[\"\\n" + characters + "\"]";
  // Good and bad texts together. Some fail only at the end, such as "[1, 2", and others at a byte
  // in the middle, so the position in the message is compared as well as the words.
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,"x\u00e9y",true,null],"b":{"c":"long text with \"escapes\"\n"}})",
      "  [1, 2]\r\n",
      R"({"a":1,"a":2})",
      "[1, 2",
      "[1] x",
      "",
      "{\"a\":\"\xff\"}",
      "18446744073709551616",
      deep,
      long_plain,
      long_escaped,
      "[1]\xc3",
      "[1,\n 2,\n\n  x]",
  };
  for (const std::string& text : texts) {
    std::string expected;
    try {
      // The words "value " and "error " keep the two outcomes apart, so that written text can
      // never pass for a message.
      expected = "value " + kelvo_base::to_json_string(kelvo_base::parse_json(text));
    } catch (const kelvo_base::JsonError& error) {
      expected = std::string("error ") + error.what();
    }
    // A step of size + 1 feeds the whole text at once. The empty text is never fed at all, and its
    // error has to come from finish().
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, text.size() + 1}) {
      kelvo_base::JsonStreamParser parser;
      std::string got;
      // An error may come out of feed() or wait until finish(); both stand in this block, as
      // either is a right time for it.
      try {
        for (std::size_t at = 0; at < text.size(); at += step) parser.feed(std::string_view(text).substr(at, step));
        got = "value " + kelvo_base::to_json_string(parser.finish());
      } catch (const kelvo_base::JsonError& error) {
        got = std::string("error ") + error.what();
      }
      EXPECT_EQ(got, expected) << text << " in pieces of " << step;
    }
  }
  // A string past a megabyte, escaped, grows and is taken at its size,
  // whatever size the text is said to have (none, its own, less, more).
  std::string huge = "{\"a\":[\"\\n";
  while (huge.size() < (std::size_t{3} << 20)) huge += "a line of a long answer, \\\"quoted\\\"\\n";
  huge += "\"]}";
  const kelvo_base::Json whole = kelvo_base::parse_json(huge);
  for (std::size_t told : {std::size_t{0}, huge.size(), huge.size() / 2, huge.size() * 2}) {
    kelvo_base::JsonStreamParser parser;
    // The size is told before the first piece and is only a hint: a wrong one may not change the
    // value or leave the string with more spare room.
    parser.expect_size(told);
    for (std::size_t at = 0; at < huge.size(); at += 65536) parser.feed(std::string_view(huge).substr(at, 65536));
    const kelvo_base::Json pieces = parser.finish();
    EXPECT_TRUE(pieces == whole) << told;
    const std::string& text = pieces.at("a").at(std::size_t{0}).get_string();
    // Even when told twice the real size, the string may keep spare room of no more than an eighth
    // of its length.
    EXPECT_LE(text.capacity() - text.size(), text.size() / 8) << told;
  }
}

// A string that shares its buffer reads, writes and compares as any string;
// a write through one copy leaves the buffer and the other copies as they were.
TEST(JsonSharedStringTest, ReadsAsAStringAndCopiesBeforeAWrite) {
  using kelvo_base::Json;
  auto buffer = std::make_shared<const std::string>("say \"hi\"\n\xc3\xa9");
  // Holds the buffer itself, while `owned` below holds a copy of its text. The two must behave
  // alike in all that follows except for where their bytes lie.
  const Json shared(buffer);
  const Json owned(*buffer);
  EXPECT_TRUE(shared.is_string());
  EXPECT_EQ(shared.kind(), Json::Kind::String);
  // Compares addresses, not text: reading hands out the shared buffer itself, without a copy.
  EXPECT_EQ(shared.if_string(), buffer.get());
  EXPECT_EQ(&shared.get_string(), buffer.get());
  EXPECT_EQ(shared.as_str(), std::string_view(*buffer));
  EXPECT_EQ(shared.describe(), owned.describe());
  EXPECT_EQ(kelvo_base::to_json_string(shared), kelvo_base::to_json_string(owned));
  EXPECT_EQ(kelvo_base::json_text_estimate(shared), kelvo_base::json_text_estimate(owned));
  EXPECT_TRUE(shared == owned);
  EXPECT_TRUE(owned == shared);
  EXPECT_FALSE(shared == Json("say"));
  EXPECT_FALSE(shared == Json(nullptr));
  EXPECT_FALSE(Json(std::uint64_t{1}) == shared);

  const Json tree{{"text", shared}, {"list", Json::array({shared})}};
  const Json same{{"text", owned}, {"list", Json::array({owned})}};
  EXPECT_TRUE(tree == same);
  EXPECT_EQ(kelvo_base::to_json_pretty(tree), kelvo_base::to_json_pretty(same));
  Json copy = tree;
  // as_const picks the const overloads, so this check looks without asking for a string that may
  // be written.
  EXPECT_EQ(std::as_const(copy).at("text").if_string(), buffer.get());  // a copy shares it too

  // The append must first give `copy` a string of its own. The buffer is still held by `shared`
  // and `tree`, and the lines below check that neither sees the "!".
  copy.at("text").get_string() += "!";
  EXPECT_EQ(copy.at("text").get_string(), *buffer + "!");
  EXPECT_EQ(*buffer, "say \"hi\"\n\xc3\xa9");
  EXPECT_EQ(tree.at("text").if_string(), buffer.get());
  EXPECT_EQ(copy.at("text").if_shared_string(), nullptr);
  Json moved = tree.at("list").at(std::size_t{0});
  // Moving out of the mutable pointer empties the string it points to, so that string must belong
  // to `moved` alone and not be the shared buffer.
  std::string taken = std::move(*moved.if_string());
  EXPECT_EQ(taken, *buffer);
  EXPECT_EQ(*buffer, "say \"hi\"\n\xc3\xa9");

  // A null pointer reads as the empty string, not as a JSON null.
  EXPECT_TRUE(Json(std::shared_ptr<const std::string>()) == Json(""));
}

// A tree that copies share reads, writes and compares as the tree itself; a
// write through one holder (however it reaches in) leaves the tree and the
// other holders as they were.
TEST(JsonSharedTreeTest, ReadsAsTheTreeAndCopiesBeforeAWrite) {
  using kelvo_base::Json;
  const Json plain{{"chunks", Json::array({Json{{"id", "a"}, {"n", 1}}, Json{{"id", "b"}, {"x", 2.5}}})},
                   {"done", true}};
  auto tree = std::make_shared<const Json>(plain);
  const Json shared(tree);
  EXPECT_TRUE(shared.is_object());
  EXPECT_FALSE(shared.is_array());
  EXPECT_EQ(shared.kind(), Json::Kind::Object);
  // The same address shows that reading goes straight into the shared tree.
  EXPECT_EQ(shared.if_object(), tree->if_object());
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(&shared.at("chunks"), &tree->at("chunks"));
  EXPECT_EQ(shared.describe(), plain.describe());
  EXPECT_EQ(kelvo_base::to_json_string(shared), kelvo_base::to_json_string(plain));
  EXPECT_EQ(kelvo_base::to_json_pretty(Json{{"k", shared}}), kelvo_base::to_json_pretty(Json{{"k", plain}}));
  EXPECT_EQ(kelvo_base::json_text_estimate(shared), kelvo_base::json_text_estimate(plain));
  EXPECT_TRUE(shared == plain);
  EXPECT_TRUE(plain == shared);
  EXPECT_TRUE(shared == Json(tree));
  EXPECT_FALSE(shared == Json({{"done", true}}));
  EXPECT_FALSE(Json(nullptr) == shared);
  const Json array(std::make_shared<const Json>(plain.at("chunks")));
  EXPECT_TRUE(array.is_array());
  EXPECT_EQ(array.describe(), "sequence");
  EXPECT_EQ(array.at(std::size_t{1}).at("id").get_string(), "b");
  // Anything else is held as a copy of its own; nothing shared for null.
  EXPECT_EQ(Json(std::make_shared<const Json>("text")).if_shared_tree(), nullptr);
  EXPECT_TRUE(Json(std::make_shared<const Json>("text")) == Json("text"));
  EXPECT_TRUE(Json(std::shared_ptr<const Json>()).is_null());
  // Wrapping a Json that already shares a tree yields the inner pointer, so repeated wrapping
  // builds no chain.
  EXPECT_EQ(*Json(std::make_shared<const Json>(shared)).if_shared_tree(), tree);  // one level, not two

  // Every way a holder writes into it leaves the shared tree alone.
  using Write = void (*)(Json&);
  // The writes reach in by operator[], at(), find(), if_object() and the get_ functions, some of
  // them two levels further down. Each mutable way in has to copy first, so a new one belongs in
  // this list.
  const Write writes[] = {
      [](Json& j) { j["done"] = false; },
      [](Json& j) { j.at("chunks")[std::size_t{0}]["id"] = "changed"; },
      [](Json& j) { j.find("chunks")->push_back(Json(3)); },
      [](Json& j) { j.if_object()->swap_remove("done"); },
      [](Json& j) { j.get_object().insert_or_assign("more", Json(1)); },
      [](Json& j) { j.at("chunks").get_array().clear(); },
  };
  for (const Write& write : writes) {
    Json holder{{"value", shared}};
    // Copied before the write, so that both share the tree at the moment `holder` changes.
    Json copy = holder;
    write(holder.at("value"));
    EXPECT_FALSE(holder.at("value") == plain);
    // Once written to, the holder has let go of the shared tree; the untouched copy must still
    // point to it.
    EXPECT_EQ(holder.at("value").if_shared_tree(), nullptr);
    EXPECT_TRUE(*tree == plain);
    EXPECT_EQ(*copy.at("value").if_shared_tree(), tree);
    EXPECT_TRUE(copy == Json({{"value", plain}}));
  }
  // The last holder writing into it: its copy is made before the tree goes.
  {
    auto only = std::make_shared<const Json>(plain);
    // After the move no other pointer to the tree is left, so letting go of it would destroy the
    // members still to be copied.
    Json alone(std::move(only));
    alone["done"] = false;
    EXPECT_EQ(alone.at("chunks").size(), 2u);
    EXPECT_EQ(alone.at("done"), Json(false));
  }
}

// The stream parser, told the text streamed before, keeps an equal string as
// that buffer and builds any other string as ever, however the text is cut.
TEST(JsonStreamParserTest, AStringEqualToTheStreamedTextSharesIt) {
  using kelvo_base::Json;
  std::string streamed = "first line \"quoted\"\n\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82 ";
  while (streamed.size() < 5000) streamed += "more of the answer; ";
  streamed += "last";
  auto buffer = std::make_shared<const std::string>(streamed);
  // The writer's own escapes. The parser has to compare what they decode to, since the bytes in
  // the text differ from those in the buffer.
  const std::string json_form = kelvo_base::to_json_string(Json(streamed));
  std::string with_unicode_escapes = json_form;  // "é" written \u00e9
  // Puts six characters in place of the letter's two bytes, and only at its first occurrence. The
  // decoded text is unchanged, so this form must share as well.
  with_unicode_escapes.replace(with_unicode_escapes.find("\xc3\xa9"), 2, "\\u00e9");
  // The two variants keep the length and change one end, so neither the length nor a matching
  // beginning is enough to share. The last-byte one is found out only after thousands of equal
  // bytes.
  std::string first_differs = streamed;
  first_differs[0] = 'F';
  std::string last_differs = streamed;
  last_differs.back() = 'T';
  struct Case {
    const char* name;
    std::string text;
    int shared;  // how many of the parsed strings share the buffer
  };
  const Case cases[] = {
      {"equal", "{\"text\":" + json_form + "}", 1},
      {"equal, other escapes", "{\"text\":" + with_unicode_escapes + "}", 1},
      {"equal twice, beside others",
       "{\"a\":\"x\",\"item\":{\"text\":" + json_form + "},\"out\":[" + json_form + ",\"\"]}", 2},
      {"a key equal to it", "{" + json_form + ":1}", 0},
      {"first byte differs", "[" + kelvo_base::to_json_string(Json(first_differs)) + "]", 0},
      {"last byte differs", "[" + kelvo_base::to_json_string(Json(last_differs)) + "]", 0},
      {"shorter", "[" + kelvo_base::to_json_string(Json(streamed.substr(0, streamed.size() - 1))) + "]", 0},
      {"longer", "[" + kelvo_base::to_json_string(Json(streamed + "s")) + "]", 0},
      {"empty", "[\"\"]", 0},
  };
  // A std::function, because the lambda calls itself by name and needs a declared type for that.
  // It captures by reference and must not outlive this test.
  std::function<int(const Json&)> sharing = [&](const Json& v) {
    int n = 0;
    // A string sharing some other buffer adds 100, which no row expects, so it cannot pass for a
    // right count.
    if (auto* s = v.if_shared_string()) n += s->get() == buffer.get() ? 1 : 100;
    if (auto* a = v.if_array()) {
      for (const auto& e : *a) n += sharing(e);
    }
    if (auto* o = v.if_object()) {
      // Keys are left out, so the row whose key equals the text expects 0.
      for (const auto& [k, e] : *o) n += sharing(e);
    }
    return n;
  };
  for (const Case& c : cases) {
    const Json expected = kelvo_base::parse_json(c.text);
    // Steps from a single byte to the whole text move the cuts through escapes and through the
    // place where the texts part.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, c.text.size()}) {
      kelvo_base::JsonStreamParser parser;
      // The buffer must be known before the first piece, because strings are compared with it as
      // they arrive.
      parser.share_equal(buffer);
      for (std::size_t at = 0; at < c.text.size(); at += step) parser.feed(std::string_view(c.text).substr(at, step));
      const Json got = parser.finish();
      // Whether or not a string ends up shared, the value must be the one parse_json gives. The
      // next line then checks the sharing alone.
      EXPECT_EQ(kelvo_base::to_json_string(got), kelvo_base::to_json_string(expected)) << c.name << " / " << step;
      EXPECT_EQ(sharing(got), c.shared) << c.name << " / " << step;
    }
  }
  EXPECT_EQ(*buffer, streamed);
}
