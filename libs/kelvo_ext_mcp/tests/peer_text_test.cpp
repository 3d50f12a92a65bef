// What a server sends, looked into without a full parse and made safe to
// show; the bounds on event-stream events.
#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_mcp/http_client.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"
#include "kelvo_ext_mcp/sse.hpp"

namespace {

using kelvo_ext_mcp::MessageScan;
using kelvo_ext_mcp::scan_message;

TEST(McpPeerText, ScanFindsTheTopLevelIdOfCutAndDeepMessages) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
    bool reply;
    std::size_t depth;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":[1,[2]]}})", 7, true, 4},
      {R"({"id": 12, "result": {"content": [{"type": "text", "text": "xxxx)", 12, true, 4},  // cut inside a string
      {R"({"result":{"id":5},"error":null})", std::nullopt, true, 2},                         // a nested id is no id
      {R"({"id":"7","result":1})", std::nullopt, true, 1},
      {R"({"id":1.5,"result":1})", std::nullopt, true, 1},
      {R"({"id":-3,"method":"ping"})", -3, false, 1},
      {R"({"id":4,"result":"a\"[[{"})", 4, true, 1},  // brackets and quotes inside a string
      {"{\"id\":9,\"result\":" + std::string(200, '[') + std::string(200, ']') + "}", 9, true, 201},
      {"not json", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    MessageScan scan = scan_message(c.text);
    EXPECT_EQ(scan.id, c.id) << c.text;
    EXPECT_EQ(scan.reply, c.reply) << c.text;
    EXPECT_EQ(scan.depth, c.depth) << c.text;
  }
}

TEST(McpPeerText, ScanningInPiecesFindsAnIdThatComesLast) {
  // The order a common server library writes: the result first, the id last.
  const std::string text = R"({"result":{"content":[{"type":"text","text":"a \"}\" b"}]},"jsonrpc":"2.0","id":42})";
  for (std::size_t piece : {1u, 3u, 7u, 1000u}) {
    kelvo_ext_mcp::MessageScanner scanner;
    for (std::size_t at = 0; at < text.size(); at += piece) scanner.feed(std::string_view(text).substr(at, piece));
    MessageScan scan = scanner.scan();
    EXPECT_EQ(scan.id, 42) << piece;
    EXPECT_TRUE(scan.reply) << piece;
    EXPECT_EQ(scan.depth, 4u) << piece;
  }
}

TEST(McpPeerText, ControlCharactersBecomeText) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\x07 del\x7f nul" + std::string(1, '\0'), "bell\\x07 del\\x7f nul\\x00"},
      {"tab\tstays, \xc3\xa9 too", "tab\tstays, \xc3\xa9 too"},
      {"csi \xc2\x9b" "2J", "csi \\u{9b}2J"},
      {"line\nbreak\r", "line\\x0abreak\\x0d"},
      {"stray \xff byte", "stray \xff byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvo_ext_mcp::escape_controls(c.raw), c.shown) << c.shown;
  EXPECT_EQ(kelvo_ext_mcp::escape_controls("one\n\x1b[2Jtwo", true), "one\n\\x1b[2Jtwo");
}

TEST(McpPeerText, AnEventStreamEventPastItsLimitOrTooDeepFailsAtOnce) {
  kelvo_ext_mcp::SseDecoder small(16);
  EXPECT_TRUE(small.feed("data: {\"id\":1}\n\n").size() == 1);
  // No blank line ever comes: the decoder gives up as soon as the event is too long.
  try {
    small.feed("data: " + std::string(20, 'x'));
    ADD_FAILURE() << "an endless event was held";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "an event of more than 16 bytes");
  }
  kelvo_ext_mcp::SseDecoder decoder;
  std::string deep = "data: {\"id\":2,\"result\":" + std::string(150, '[') + std::string(150, ']') + "}\n\n";
  try {
    decoder.feed(deep);
    ADD_FAILURE() << "a reply too deep to read was dropped";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "JSON nested 151 levels deep; at most 128 levels are read");
  }
}

// The event stream is read by the model providers' rules, in any chunking:
// every blank-line form ends an event, a carriage return alone ends no line,
// comments and other fields are passed over, data lines join with "\n", a
// leading byte-order mark goes, and a last event without its blank line
// still counts.
TEST(McpPeerText, EventStreamMessagesFollowTheSharedLineRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> messages;  // compact JSON
  };
  const Case cases[] = {
      {"each blank line", "data: 1\n\ndata: 2\r\n\r\ndata: 3\n\r\ndata: 4\r\n\ndata: 5", {"1", "2", "3", "4", "5"}},
      {"a carriage return alone", "data: [1,\r\r2]\n\n", {"[1,2]"}},
      {"comments, events and ids", ": hi\nevent: message\nid: 7\nretry: 5\ndata: {\"a\":1}\n\n", {R"({"a":1})"}},
      {"joined data lines", "data: {\"a\":\ndata: [1,\ndata:2]}\n\n", {R"({"a":[1,2]})"}},
      {"byte-order mark", "\xEF\xBB\xBF" "data: 1\n\n", {"1"}},
      {"not JSON, or empty", "data: nope\n\ndata:\n\ndata: 2\n\n", {"2"}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.body.size(), std::size_t{1}, std::size_t{3}}) {
      kelvo_ext_mcp::SseDecoder decoder;
      std::vector<std::string> got;
      auto keep = [&](std::vector<kelvo_base::Json> messages) {
        for (const auto& message : messages) got.push_back(kelvo_base::to_json_string(message));
      };
      for (std::size_t i = 0; i < c.body.size(); i += step) keep(decoder.feed(c.body.substr(i, step)));
      keep(decoder.finish());
      EXPECT_EQ(got, c.messages) << c.name << ", chunks of " << step;
    }
  }
}

TEST(McpPeerText, RenderingTakesTheTextOverWithTheSameResult) {
  const char* text = R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})";
  kelvo_base::Json result = kelvo_base::parse_json(text);
  std::string copied = kelvo_ext_mcp::render_content_text(result);
  EXPECT_EQ(copied, "a\n[unsupported MCP content type: image]\nb");
  EXPECT_EQ(kelvo_ext_mcp::render_content_text(std::move(result)), copied);
}

}  // namespace
