// Answers and notifications as the transports queue them: the codec's bytes,
// whole or made, and a made one costs about what it holds while it waits.
#include "kelvo_protocol/outgoing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {
namespace {

using kelvo_base::Json;

std::string made(kelvo_base::OutgoingText& message) {
  std::string whole;
  std::string rest;
  message.make(rest, [&](std::string_view piece) { whole.append(piece); });
  return whole + rest;
}

// A long id, error or result makes the answer long, and each counts: a peer
// that sends requests quoting megabyte ids, or asks for huge results,
// without reading the answers is held back by what those answers hold.
TEST(OutgoingResponse, IsTheCodecsBytesAndALongOneCountsWhatItHolds) {
  const std::string long_text(300 * 1024, 'x');
  struct Case {
    const char* name;
    JsonRpcResponse response;
    bool long_one;
  };
  JsonRpcResponse small;
  small.id = Json(1);
  small.result = Json{{"ok", true}};
  JsonRpcResponse long_id;
  long_id.id = Json(long_text);
  long_id.error = JsonRpcError{-32601, "Method not found", std::nullopt};
  JsonRpcResponse long_result;
  long_result.id = Json(2);
  long_result.result = Json{{"text", long_text + "\"\u00e9\n"}};
  JsonRpcResponse long_error;
  long_error.id = Json(3);
  long_error.error = JsonRpcError{-32000, long_text, Json{{"details", long_text}}};
  const Case cases[] = {
      {"short", small, false},
      {"long id", long_id, true},
      {"long result", long_result, true},
      {"long error", long_error, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = kelvo_base::to_json_string(c.response);
    kelvo_base::OutgoingText message = outgoing_response(c.response);
    ASSERT_EQ(message.is_made(), c.long_one);
    if (!c.long_one) {
      EXPECT_EQ(message.text, expected);
      continue;
    }
    EXPECT_GE(message.cost(), long_text.size());
    EXPECT_LE(message.cost(), 2 * expected.size());
    EXPECT_EQ(made(message), expected);
  }
}

// A long notification is the codec's bytes; it costs nothing while it waits
// where its long values are shared and held anyway, about its text where the
// queue bounds notifications by their bytes.
TEST(OutgoingNotification, IsTheCodecsBytesAndCountsItsTextWhereAsked) {
  const std::string long_text(300 * 1024, 'y');
  const JsonRpcNotification tree{"2.0", "item/completed", Json{{"item", Json{{"text", long_text}}}}};
  const JsonRpcNotification shared{
      "2.0", "item/completed", kelvo_base::parse_json(R"({"item":{"text":null}})"),
      SharedParamsValue{{"item", "text"}, kelvo_base::SharedText(long_text)}};
  const JsonRpcNotification small{"2.0", "turn/started", Json::object()};
  for (const JsonRpcNotification* note : {&tree, &shared}) {
    for (const WaitingCost cost : {WaitingCost::Shared, WaitingCost::Text}) {
      kelvo_base::OutgoingText message = outgoing_notification(*note, cost);
      ASSERT_TRUE(message.is_made());
      if (cost == WaitingCost::Shared) {
        EXPECT_EQ(message.cost(), 0u);
      } else {
        EXPECT_GE(message.cost(), long_text.size());
      }
      EXPECT_EQ(made(message), kelvo_base::to_json_string(*note));
    }
  }
  kelvo_base::OutgoingText whole = outgoing_notification(small, WaitingCost::Text);
  EXPECT_FALSE(whole.is_made());
  EXPECT_EQ(whole.text, kelvo_base::to_json_string(small));
}

}  // namespace
}  // namespace kelvo_protocol
