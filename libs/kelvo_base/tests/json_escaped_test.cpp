/*
 * Checks that a parse which keeps long strings as their escaped source bytes gives the same
 * results as an ordinary parse. Each test builds JSON text, parses it through
 * parse_json_keeping_escaped or shared_parse, and holds the outcome against parse_json or the
 * plain content: equality, compact and pretty writing, size estimates, decoding in pieces and
 * error messages. The low limits passed (8 and 4) let short literals take the kept road.
 */
#include "kelvo_base/json_escaped.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_base {
namespace {

std::shared_ptr<const std::string> text_of(std::string text) { return std::make_shared<const std::string>(text); }

// Every string of `value` kept as its escaped bytes, in order.
void kept_strings(const Json& value, std::vector<const JsonEscapedString*>& out) {
  // The pointer is borrowed from the node that holds it, so `value` must stay alive and unwritten
  // for as long as `out` is used.
  if (const auto* escaped = value.if_escaped_string()) out.push_back(escaped->get());
  if (const auto* array = value.if_array()) {
    for (const Json& element : *array) kept_strings(element, out);
  }
  if (const auto* object = value.if_object()) {
    // Only the member's value is visited. A key adds nothing to the count, whatever form it is
    // held in.
    for (const auto& [key, member] : *object) kept_strings(member, out);
  }
}

std::string decoded_in_pieces(const JsonEscapedString& escaped) {
  std::string out;
  escaped.decode([&](std::string_view piece) { out.append(piece); });
  return out;
}

TEST(JsonEscapedTest, ALongStringKeptAsItsBytesReadsAndWritesAsTheParsedOne) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;  // strings kept as their bytes
  };
  const std::string long_plain(200, 'a');
  const std::vector<Case> cases = {
      {"plain", R"({"path":"a.txt","content":"hello there"})", 1},
      {"every short escape", R"({"content":"q\" b\\ \b\f\n\r\t end"})", 1},
      {"control characters",
       R"({"content":"nul \u0000 one \u0001 us \u001f del )"
       "\x7f"
       R"("})",
       1},
      {"characters of two, three and four bytes",
       "{\"content\":\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80!\"}", 1},
      {"in arrays and nested objects, with spaces", " [ \"first one\" , {\"k\" : [\"second one\"]} ] ", 2},
      {"a solidus escaped", R"({"content":"a\/b and more"})", 0},
      {"a letter as \\u", R"({"content":"caf\u00e9 and more"})", 0},
      {"a line feed as \\u", R"({"content":"one\u000atwo three"})", 0},
      {"upper case hex", R"({"content":"one \u001F two three"})", 0},
      {"a surrogate pair", R"({"content":"smile \ud83d\ude00 please"})", 0},
      {"a long key", "{\"" + long_plain + "\":1}", 0},
      {"the marker in the text", R"({"a":"kelvo-escaped-string-0","b":"long enough text"})", 0},
      {"a kept value a later key replaces", R"({"content":"long enough text","content":"another text"})", 0},
      {"short strings beside", R"({"a":"x","content":"long enough text","n":[1,2.5,true,null]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json expected = parse_json(c.text);
    const auto source = text_of(c.text);
    const Json tree = detail::parse_json_keeping_escaped(source, 8);
    std::vector<const JsonEscapedString*> kept;
    kept_strings(tree, kept);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(to_json_string(tree), to_json_string(expected));
    EXPECT_EQ(to_json_pretty(tree), to_json_pretty(expected));
    EXPECT_EQ(json_text_estimate(tree), json_text_estimate(expected));
    for (const JsonEscapedString* escaped : kept) {
      const std::string& decoded = *escaped->decoded();
      EXPECT_EQ(decoded.size(), escaped->decoded_size());
      EXPECT_EQ(decoded_in_pieces(*escaped), decoded);
      // escaped() comes without its quotes, so they are put back to make a JSON string the
      // ordinary parser can read.
      EXPECT_EQ(Json(decoded), parse_json("\"" + std::string(escaped->escaped()) + "\""));
    }
  }
}

TEST(JsonEscapedTest, TextsThatAreNotJsonFailAsTheyAlwaysDid) {
  for (const std::string& text : {
           std::string(R"({"content":"lone \ud800 surrogate text"})"),
           std::string("{\"content\":\"bad \xc3( byte, long enough\"}"),
           std::string("{\"content\":\"raw \x01 control, long enough\"}"),
           std::string(R"({"content":"cut short, long enough)"),
           std::string(R"({"content":"long enough text"} trailing)"),
           std::string(R"({"content":"long enough text",})"),
           std::string(R"({"content":"bad \x escape, long enough"})"),
       }) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      (void)parse_json(text);
    } catch (const JsonError& e) {
      expected = e.what();
    }
    // An empty message would mean parse_json accepted the text, leaving nothing to hold the second
    // parser's error against.
    ASSERT_FALSE(expected.empty());
    try {
      (void)detail::parse_json_keeping_escaped(text_of(text), 8);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(JsonEscapedTest, ALongTextDecodesInPiecesAndAWriterChangesOnlyItsOwnCopy) {
  // Escapes and characters of several bytes on every side of each piece's end.
  std::string content;
  while (content.size() < 300000) content += "line \"q\" \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 \\ \x01\n";
  std::string arguments = R"({"path":"big.txt","content":)";
  write_json_string(arguments, content);
  arguments += "}";
  const SharedText text(arguments);
  const auto tree = shared_parse(text);
  const Json& kept = tree->at("content");
  // This must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(kept.if_escaped_string(), nullptr);
  const JsonEscapedString& escaped = **kept.if_escaped_string();
  std::size_t pieces = 0;
  std::string joined;
  escaped.decode([&](std::string_view piece) {
    EXPECT_LE(piece.size(), 64u * 1024);
    EXPECT_TRUE(is_valid_utf8(piece));
    ++pieces;
    joined.append(piece);
  });
  // 300012 bytes in pieces of at most 65536 need at least five, so a count of 4 or fewer would
  // mean lost text or a piece over the limit.
  EXPECT_GT(pieces, 4u);
  EXPECT_EQ(joined, content);
  EXPECT_EQ(kept, Json(content));
  EXPECT_EQ(Json(content), kept);
  EXPECT_FALSE(kept == Json(content + "x"));
  EXPECT_EQ(to_json_string(*tree), arguments);

  // A copy written to is a string of its own; the tree, the text shown for
  // it and any other copy keep what the model sent.
  Json copy = kept;
  Json other = kept;
  // The mutable get_string() turns this copy into an owned string before the append. `other` was
  // copied beforehand and must still equal the content afterwards.
  copy.get_string() += "changed";
  const KeptText shown(*kept.if_escaped_string());
  EXPECT_EQ(copy.if_escaped_string(), nullptr);
  EXPECT_EQ(copy.get_string(), content + "changed");
  EXPECT_EQ(other, Json(content));
  EXPECT_EQ(tree->at("content"), Json(content));
  EXPECT_EQ(shown.size(), content.size());
  EXPECT_EQ(shown.str(), content);
}

TEST(JsonEscapedTest, AKeptTextIsWrittenAsItsBytesAndReadBackAsText) {
  const std::string content = "one\ntwo \"three\" caf\xc3\xa9";
  std::string arguments = R"({"content":)";
  write_json_string(arguments, content);
  arguments += "}";
  const Json tree = detail::parse_json_keeping_escaped(text_of(arguments), 4);
  const KeptText escaped(*tree.at("content").if_escaped_string());
  const KeptText plain{std::string(content)};
  EXPECT_TRUE(escaped == plain);
  EXPECT_EQ(escaped.size(), content.size());
  EXPECT_FALSE(escaped.empty());
  for (const KeptText* text : {&escaped, &plain}) {
    std::string direct;
    detail::DirectJsonWriter<false>(direct).value(*text);
    std::string expected;
    write_json_string(expected, content);
    EXPECT_EQ(direct, expected);
    // The second road goes through a Json tree. It must end in the same literal as the direct
    // writer, for the kept text and the plain one alike.
    EXPECT_EQ(to_json_string(json_write(*text)), expected);
    EXPECT_EQ(json_read(JsonTag<KeptText>{}, parse_json(expected)).str(), content);
  }
}

}  // namespace
}  // namespace kelvo_base
