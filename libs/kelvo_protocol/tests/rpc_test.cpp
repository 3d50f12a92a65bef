/*
 * Checks the JSON-RPC envelope: what requests, responses and notifications accept, what they
 * refuse, and the exact text they write. The largest test concerns a notification whose params
 * hold a null at some path while the real value is shared separately. It builds the same
 * notification a second time with the value in place, and demands equal text from the compact,
 * direct, spilling, pretty and streaming writers. It also checks that writing leaves the shared
 * value where it was.
 */
#include "kelvo_protocol/rpc.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// Turns a refusal into its message. Only JsonError is caught, so any other exception escapes and
// fails the test by itself.
template <class T>
std::string read_error(const std::string& text) {
  try {
    (void)from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
  // Reached when the text was accepted; it matches no expected message, so the caller's comparison
  // fails.
  return "<no error>";
}

// A missing jsonrpc becomes "2.0" but another version is kept as given; a missing id or params is
// written as null. The id may be any JSON value, even an object.
TEST(JsonRpcRequest, ReadsAndWritesBackInTableOrder) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"no jsonrpc", R"({"id":1,"method":"m"})", R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})"},
      {"other version kept", R"({"jsonrpc":"1.0","method":"m"})",
       R"({"jsonrpc":"1.0","id":null,"method":"m","params":null})"},
      {"null params", R"({"method":"m","params":null,"id":"x"})",
       R"({"jsonrpc":"2.0","id":"x","method":"m","params":null})"},
      {"unknown key dropped", R"({"method":"m","extra":[1],"params":{"a":1}})",
       R"({"jsonrpc":"2.0","id":null,"method":"m","params":{"a":1}})"},
      {"object id", R"({"method":"m","id":{"k":[true]}})",
       R"({"jsonrpc":"2.0","id":{"k":[true]},"method":"m","params":null})"},
      {"float id", R"({"method":"m","id":1.5})", R"({"jsonrpc":"2.0","id":1.5,"method":"m","params":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_string(from_json_text<JsonRpcRequest>(c.in)), c.out) << c.name;
  }
}

// The answer to an id past 64 bits carries the same digits, through the
// tree writer and the direct one alike.
TEST(JsonRpcRequest, AnIdPastSixtyFourBitsIsAnsweredWithItsDigits) {
  // The id is 2 to the power of 70, beyond the u64 maximum of 18446744073709551615; going through
  // a double could change how its digits are written.
  const std::string line = R"({"jsonrpc":"2.0","id":1180591620717411303424,"method":"m","params":{"a":1}})";
  const JsonRpcRequest request = read_request_text(line);
  EXPECT_EQ(to_json_string(request), line);
  EXPECT_EQ(read_request_text(to_json_string(request)), request);
  JsonRpcResponse response;
  // The id is carried over as the value that was read, with no conversion to a number type in
  // between.
  response.id = request.id;
  response.result = kelvo_base::Json(true);
  const std::string expected = R"({"jsonrpc":"2.0","id":1180591620717411303424,"result":true})";
  EXPECT_EQ(to_json_string(response), expected);
  std::string direct;
  // This writer puts its output into the string it is given, which is why the string starts out
  // empty.
  kelvo_base::write_json_direct(direct, response);
  EXPECT_EQ(direct, expected);
}

TEST(JsonRpcEnvelope, RefusalsNameTheKeyOrRecord) {
  EXPECT_EQ(read_error<JsonRpcRequest>(R"({"method":"a","method":"b"})"), "duplicate field `method`");
  EXPECT_EQ(read_error<JsonRpcRequest>(R"({"id":1})"), "missing field `method`");
  EXPECT_EQ(read_error<JsonRpcRequest>(R"("hello")"),
            "invalid type: string \"hello\", expected struct JsonRpcRequest");
  // A request may omit jsonrpc and get a default, but a response without it is refused.
  EXPECT_EQ(read_error<JsonRpcResponse>(R"({"id":1,"result":1})"), "missing field `jsonrpc`");
  // The text lacks jsonrpc as well, yet only params is reported: for a notification the version is
  // optional, while params must be present, if only as null.
  EXPECT_EQ(read_error<JsonRpcNotification>(R"({"method":"m"})"), "missing field `params`");
}

TEST(JsonRpcEnvelope, ResponsesAndErrorsLeaveOutAbsentMembers) {
  auto response = from_json_text<JsonRpcResponse>(R"({"jsonrpc":"2.0","id":3,"result":null})");
  // A null result reads as no result, so writing the response back drops the key. Null params of a
  // notification, by contrast, are kept.
  EXPECT_FALSE(response.result.has_value());
  EXPECT_EQ(to_json_string(response), R"({"jsonrpc":"2.0","id":3})");
  EXPECT_EQ(to_json_string(JsonRpcError{-32601, "Method not found", std::nullopt}),
            R"({"code":-32601,"message":"Method not found"})");
  auto note = from_json_text<JsonRpcNotification>(R"({"method":"m","params":null})");
  EXPECT_EQ(to_json_string(note), R"({"jsonrpc":"2.0","method":"m","params":null})");
  // The id is null because a text that failed to parse gives no id to answer with. The detail is
  // appended to the fixed "Parse error: " prefix.
  EXPECT_EQ(to_json_string(parse_error_response("bad")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: bad"}})");
}

// A notification sharing a long value reads, compares and writes as the
// notification holding it, through every writer.
TEST(JsonRpcNotification, ASharedValueStandsInItsPlaceForEveryWriter) {
  using kelvo_base::Json;
  // Mixes characters that need escaping, multi-byte characters and a control byte around 200 KiB
  // of filler, so the writers must both escape and split. The space after \x01 ends the hex
  // escape, which would otherwise swallow the "e" of "end".
  const std::string long_text = "a\"b\\c\n\u00e9\u4e2d" + std::string(200 * 1024, 'x') + "\x01 end";
  Json chunks = Json::object();
  chunks["chunks"] = Json::array({Json(long_text), kelvo_base::parse_json(R"({"k":"v"})"), Json(1.5), Json(true)});
  struct Case {
    const char* name;
    Json params;  // with null at `at`
    // Keys leading from params down to the shared value. An empty path means the value replaces
    // params as a whole.
    std::vector<std::string> at;
    Json value;
    bool text = false;  // shared as a text, not a tree
  } cases[] = {
      {"nested",
       kelvo_base::parse_json(R"({"threadId":"t","event":{"type":"itemCompleted",)"
                              R"("item":{"id":"i","payload":{"Tag":null},"status":"done"}}})"),
       {"event", "item", "payload", "Tag"}, chunks},
      {"top level", kelvo_base::parse_json(R"({"a":1,"b":null,"c":"z"})"), {"b"}, Json(long_text)},
      {"null value", kelvo_base::parse_json(R"({"b":null})"), {"b"}, Json()},
      {"whole params", Json(), {}, kelvo_base::parse_json(R"({"x":[],"y":{}})")},
      {"an answer's text",
       kelvo_base::parse_json(R"({"threadId":"t","event":{"type":"itemCompleted",)"
                              R"("item":{"id":"i","type":"agentMessage","text":null,"phase":null}}})"),
       {"event", "item", "text"}, Json(long_text + std::string(3 * kelvo_base::detail::kJsonSpillPiece, '\n')), true},
      {"short text", kelvo_base::parse_json(R"({"b":null,"c":2})"), {"b"}, Json("hi \"there\""), true},
      {"empty text", kelvo_base::parse_json(R"({"b":null})"), {"b"}, Json(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers are held here so that the end of the loop can check that the notification still
    // refers to these very objects.
    auto tree = std::make_shared<const Json>(c.value);
    auto text = std::make_shared<const std::string>(c.text ? c.value.get_string() : std::string());
    SharedParamsValue value{c.at, kelvo_base::SharedJson(tree)};
    if (c.text) value.value = kelvo_base::SharedText(text);
    JsonRpcNotification shared{"2.0", "item/completed", c.params, value};
    Json whole = c.params;
    // Walks a full copy of params to the null and puts the value there. With an empty path the
    // loop does nothing, so the assignment replaces the root.
    Json* slot = &whole;
    for (const auto& key : c.at) slot = slot->find(key);
    ASSERT_NE(slot, nullptr);
    *slot = c.value;
    const JsonRpcNotification held{"2.0", "item/completed", whole};
    // The notification that holds its value sets the reference text for the writers below.
    const std::string expected = to_json_string(held);
    EXPECT_EQ(whole_params(shared), whole);
    EXPECT_EQ(shared, held);
    EXPECT_EQ(notification_text(shared), expected);
    EXPECT_EQ(notification_text(held), expected);
    EXPECT_EQ(to_json_string(shared), expected);
    std::string direct;
    kelvo_base::write_json_direct(direct, shared);
    EXPECT_EQ(direct, expected);
    std::string spilled;
    std::size_t pieces = 0;
    std::size_t longest = 0;
    std::string out;
    // The callback gets pieces while writing goes on, and out keeps what was not handed over. The
    // complete text is therefore the pieces followed by out, in that order.
    kelvo_base::write_json_direct(out, shared, [&](std::string_view piece) {
      spilled += piece;
      ++pieces;
      longest = std::max(longest, piece.size());
    });
    EXPECT_EQ(spilled + out, expected);
    // Bounds the size of a single piece, so a long shared value cannot reach the callback as one
    // block.
    EXPECT_LE(longest, 2 * kelvo_base::detail::kJsonSpillPiece);
    std::string pretty;
    std::string pretty_held;
    kelvo_base::write_json_pretty_direct(pretty, shared);
    kelvo_base::write_json_pretty_direct(pretty_held, held);
    EXPECT_EQ(pretty, pretty_held);
    std::string streamed;
    kelvo_base::write_json_pretty_streamed(shared, [&](std::string_view piece) { streamed += piece; });
    EXPECT_EQ(streamed, pretty_held);
    // Only a text longer than two pieces has to be split; the short rows may stay entirely in out.
    if (expected.size() > 2 * kelvo_base::detail::kJsonSpillPiece) {
      EXPECT_GT(pieces, 1u);
    }
    EXPECT_EQ(from_json_text<JsonRpcNotification>(expected), held);
    // The shared value is written from where it is, never changed.
    if (c.text) {
      // Compares addresses, not content: the function must return the SharedText inside the
      // notification, and below it the same string object as at the start.
      EXPECT_EQ(shared_text_at(shared, c.at), &std::get<kelvo_base::SharedText>(shared.shared->value));
      EXPECT_EQ(shared_text_at(shared, c.at)->shared(), text);
      EXPECT_EQ(*text, c.value.get_string());
    } else {
      // A value shared as a tree is not reported as a text, even when it is a JSON string, as in
      // the top level row.
      EXPECT_EQ(shared_text_at(shared, c.at), nullptr);
      EXPECT_EQ(&std::get<kelvo_base::SharedJson>(shared.shared->value).get(), tree.get());
      EXPECT_EQ(*tree, c.value);
    }
    // make_params_whole changes its argument, so it works on a copy and leaves the original for
    // the checks that follow. Afterwards the value sits in params and the shared part is empty.
    JsonRpcNotification other = shared;
    make_params_whole(other);
    EXPECT_FALSE(other.shared.has_value());
    EXPECT_EQ(other.params, whole);
    JsonRpcNotification changed = shared;
    // Equality has to look into the shared value: params and path are unchanged here, so only the
    // new value can make the two differ. It is tried both as a tree and as a text.
    changed.shared->value = kelvo_base::SharedJson(Json("other"));
    EXPECT_NE(changed, held);
    changed.shared->value = kelvo_base::SharedText("other");
    EXPECT_NE(changed, held);
  }
}

}  // namespace
}  // namespace kelvo_protocol
