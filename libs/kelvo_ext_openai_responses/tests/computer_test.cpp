/*
 * Covers the native computer tool from the incoming stream to the outgoing request. Finished call
 * items are checked for their shape, and a bad one becomes a failure event that also marks the
 * stream state. Stored calls and results are then replayed as computer items, with screenshots and
 * notes taken from the result's payload. The last test checks which requests are refused,
 * including calls that appear late in a thread whose beginning was already examined.
 */
#include <gtest/gtest.h>

#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"

namespace {

using namespace kelvo_ext_openai_responses;
using kelvo_base::Json;
namespace tr = kelvo_api::transcript;

// Passing nullopt leaves the actions key out altogether, which the checks treat differently from
// an empty array.
Json call(Json status, Json call_id, std::optional<Json> actions) {
  Json item{{"type", "computer_call"}, {"status", std::move(status)}, {"call_id", std::move(call_id)}};
  if (actions) item.get_object().insert_or_assign("actions", std::move(*actions));
  return item;
}

TEST(Computer, ProtocolChecksDoneItemsOnly) {
  auto done = [](Json item) { return computer_protocol_error("response.output_item.done", Json{{"item", std::move(item)}}); };
  // A finished item passes with status "completed", a non-empty call_id and an array of actions,
  // even an empty one. The four lines after it break one of these at a time: the status, the id,
  // the type of actions and their presence.
  EXPECT_FALSE(done(call("completed", "c1", Json::array())));
  EXPECT_TRUE(done(call("in_progress", "c1", Json::array())));
  EXPECT_TRUE(done(call("completed", "", Json::array())));
  EXPECT_TRUE(done(call("completed", "c1", Json::object())));
  EXPECT_TRUE(done(call("completed", "c1", std::nullopt)));
  // An item that was merely added is still being filled in, so the same gaps are no error there.
  EXPECT_FALSE(computer_protocol_error("response.output_item.added", Json{{"item", call("in_progress", "c", std::nullopt)}}));
  // The conversion itself does not check the item: missing actions turn into null in the
  // arguments, so the protocol check has to come first.
  EXPECT_EQ(computer_call(call("completed", "c1", std::nullopt))->arguments, R"({"actions":null})");

  ResponsesStreamState state;
  // The same check seen through the stream: an empty call_id gives a single failure event in place
  // of a tool call, and protocol_error stays set in the state for whoever handles the rest of the
  // stream.
  auto events = events_from_sse_event({std::nullopt, Json{{"type", "response.output_item.done"}, {"item", call("completed", "", Json::array())}}}, state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::InferenceFailure>(events[0]));
  EXPECT_TRUE(state.protocol_error);
}

tr::ToolResultRecord result(std::string id, std::optional<Json> payload, bool error = false, std::string text = "done") {
  return tr::ToolResultRecord{std::move(id), std::string("computer"), std::move(text), std::move(payload), error};
}

TEST(Computer, OutputsNotesAndReplay) {
  // The first note mixes a zero-width space (the three escaped bytes), a double space, a newline
  // and a tab; the second is blank.
  Json shot{{"__view_image", Json{{"image_url", "data:image/png;base64,aGk="}, {"detail", "low"}}},
            {"computer_notes", Json::array({"a\xE2\x80\x8B  b\nc\td", "   "})}};
  auto r = result("c1", shot);
  // The screenshot goes out with detail "original" although the payload asked for "low".
  EXPECT_EQ(kelvo_base::to_json_string(*computer_output(r)),
            R"({"type":"computer_call_output","call_id":"c1","output":{"type":"computer_screenshot","image_url":"data:image/png;base64,aGk=","detail":"original"}})");
  auto notes = computer_notes_message(r);
  ASSERT_TRUE(notes);
  // Runs of white space and the zero-width character shrink to single spaces, so the first note
  // becomes "a b c d" on one line. The blank note adds no bullet.
  EXPECT_EQ(notes->find("content")->get_array()[0].find("text")->get_string(), std::string(kComputerNotesHeader) + "\n- a b c d");
  // When no note has text there is no message at all, not one holding just the header.
  EXPECT_FALSE(computer_notes_message(result("c1", Json{{"computer_notes", Json::array({" "})}})));

  AgentInferenceRequest request;
  request.model.provider = "openai";
  request.model.model = "m";
  request.tools.push_back({"computer", "drive", Json::object()});
  request.transcript = {tr::ToolCallRecord{"c1", "computer", R"({"actions":[{"type":"click"}]})"}, r};
  Json all = Json::array();
  for (auto& i : response_input_items(request, {}, *static_dialect("openai"), true)) all.push_back(std::move(i));
  auto text = kelvo_base::to_json_string(all);
  // The record stores its actions as JSON text, and replay unpacks them into a real array. The
  // item id is made from the call id: c1 gives cu_c1.
  EXPECT_NE(text.find(R"({"type":"computer_call","id":"cu_c1","call_id":"c1","actions":[{"type":"click"}],"status":"completed"})"), std::string::npos) << text;
  EXPECT_NE(text.find("computer_call_output"), std::string::npos);
  auto body = map_request_with_options(request, {static_dialect("openai"), std::nullopt}).body;
  // The tool's description and parameters are not sent, as the native tool is named by its type
  // alone. Its presence also turns parallel calls off.
  EXPECT_EQ(kelvo_base::to_json_string(*body.find("tools")), R"([{"type":"computer"}])");
  EXPECT_EQ(body.find("parallel_tool_calls")->get_bool(), false);
}

TEST(Computer, RequestValidation) {
  AgentInferenceRequest request;
  request.model.provider = "openai";
  request.tools.push_back({"computer", "drive", Json::object()});
  EXPECT_NO_THROW(validate_computer_request(request, *static_dialect("openai")));
  // Gives the refusal's text, or an empty string when the request passes. The dialect follows the
  // second argument and not r.model.provider, so one request can be tried against several
  // providers.
  auto message = [&](const AgentInferenceRequest& r, std::string provider) -> std::string {
    try {
      validate_computer_request(r, *static_dialect(provider));
      return "";
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(message(request, "xai"), "native computer requires an OpenAI Responses provider; it cannot be sent as a function tool");
  auto codex = request;
  codex.model.provider = "codex";
  EXPECT_EQ(message(codex, "codex"),
            "native computer is supported by the OpenAI API provider; the signed-in Codex endpoint does not support this tool");
  // No computer tool is offered here; the transcript alone triggers the check. Its result has no
  // payload and so no screenshot, and the error quotes the call id and the result's text.
  AgentInferenceRequest used;
  used.model.provider = "openai";
  used.transcript = {tr::ToolCallRecord{"c9", "computer", "{}"}, result("c9", std::nullopt, false, "lost")};
  EXPECT_EQ(message(used, "openai"),
            "native computer call c9 has no screenshot: lost; restore its browser session and capture an observation before continuing");

  // A thread's beginning found to hold no computer call is not read again,
  // but a call after it still is, from a raw item as from a record.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw item" : "record");
    // The id also goes into the first user message, so the two passes do not share a beginning and
    // neither can profit from what was remembered about the other.
    const std::string id = raw ? "c_raw" : "c_rec";
    tr::SharedItems thread;
    thread.push_back(tr::UserMessage{"look " + id, {}});
    thread.push_back(tr::AssistantMessage{"nothing to see", std::nullopt});
    thread.push_back(tr::UserMessage{"look again", {}});
    AgentInferenceRequest plain;
    plain.model.provider = "openai";
    plain.transcript = thread;
    // This pass reads the three items so far and finds no computer call. The checks below would
    // wrongly pass if that finding were applied to the items appended later.
    EXPECT_EQ(message(plain, "xai"), "");
    plain.transcript = {};  // the thread's buffer grows in place, as a turn's does
    if (raw) {
      // In this pass the call exists solely inside the provider's raw output, with no call record
      // beside it, so a search through records alone would miss it.
      Json call{{"type", "computer_call"}, {"call_id", id}, {"status", "completed"}, {"actions", Json::array()}};
      thread.push_back(tr::ProviderMetadata{Json{{"output", Json::array({std::move(call)})}}});
    } else {
      thread.push_back(tr::ToolCallRecord{id, "computer", "{}"});
    }
    thread.push_back(result(id, std::nullopt, false, "gone"));
    plain.transcript = thread;
    // Under xai the provider refusal comes before the missing screenshot; under openai the
    // provider is fine and the screenshot error shows.
    EXPECT_EQ(message(plain, "xai"), "native computer requires an OpenAI Responses provider; it cannot be sent as a function tool");
    EXPECT_EQ(message(plain, "openai"), "native computer call " + id +
                                            " has no screenshot: gone; restore its browser session and capture an observation "
                                            "before continuing");
  }
}

}  // namespace
