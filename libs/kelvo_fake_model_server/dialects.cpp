// Scripted-response builders and the dialect replies.
#include <zstd.h>

#include <algorithm>

#include "kelvo_base/json_peek.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/aws_event_stream.hpp"

namespace kelvo_fake_model_server {

using kelvo_base::Json;

// Scans in arrival order, so of a repeated header the earliest wins; a header that is absent gives
// none, which differs from one sent with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (kelvo_base::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

// Without a '?' find returns npos, and substr then takes the whole target. "/v1/models?limit=5"
// gives "/v1/models".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

Json RecordedRequest::json() const { return kelvo_base::parse_json(body); }

ScriptedResponse ScriptedResponse::text(std::uint16_t status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.framing = Framing::ContentLength;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body.push_back(BodyStep{BodyStep::Kind::Bytes, std::move(body), {}});
  return r;
}

// Status and framing keep their defaults, 200 and chunked, so no total length has to be known.
ScriptedResponse ScriptedResponse::event_stream(std::vector<std::string> pieces) {
  ScriptedResponse r;
  r.headers.emplace_back("content-type", "text/event-stream");
  for (auto& p : pieces) r.body.push_back(BodyStep{BodyStep::Kind::Bytes, std::move(p), {}});
  return r;
}

// Even an empty list sets websocket_exchanges, and that is what marks the answer as an upgrade.
// responses_websocket_deltas relies on this: it passes no exchanges and puts its messages in
// websocket_every.
ScriptedResponse ScriptedResponse::websocket(std::vector<std::vector<std::string>> exchanges) {
  ScriptedResponse r;
  r.websocket_exchanges = std::move(exchanges);
  return r;
}

// Appends and never replaces, so a second call with the same name leaves both headers in the
// answer, in call order.
ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Each bytes step is cut by itself and never joined with its neighbour: steps of 5 and 2 bytes
// with n = 3 become 3, 2 and 2. Stalls and resets keep their place between the pieces.
ScriptedResponse& ScriptedResponse::split_every(std::size_t n) {
  // A step of zero would never advance the loop below, so the body is left as it was.
  if (n == 0) return *this;
  std::vector<BodyStep> out;
  for (auto& step : body) {
    if (step.kind != BodyStep::Kind::Bytes) {
      out.push_back(std::move(step));
      continue;
    }
    // The last piece may be shorter than n. An empty bytes step produces no piece and so drops
    // out.
    for (std::size_t i = 0; i < step.bytes.size(); i += n) {
      out.push_back(BodyStep{BodyStep::Kind::Bytes, step.bytes.substr(i, n), {}});
    }
  }
  body = std::move(out);
  return *this;
}

// Works on the joined bytes, so earlier cuts are lost. Stalls and resets all move behind the bytes
// in their old order, so a stall that stood between two frames comes after both.
ScriptedResponse& ScriptedResponse::split_at(std::size_t offset) {
  std::string all = body_bytes();
  std::vector<BodyStep> tail;
  for (auto& step : body) {
    if (step.kind != BodyStep::Kind::Bytes) tail.push_back(std::move(step));
  }
  body.clear();
  // substr throws for an offset past the end, so it is clamped. Ten bytes cut at 4 give steps of 4
  // and 6; cut at 0 or at 25 they give one step of 10, never an empty one.
  offset = std::min(offset, all.size());
  if (offset > 0) body.push_back(BodyStep{BodyStep::Kind::Bytes, all.substr(0, offset), {}});
  if (offset < all.size()) body.push_back(BodyStep{BodyStep::Kind::Bytes, all.substr(offset), {}});
  for (auto& step : tail) body.push_back(std::move(step));
  return *this;
}

// Steps play in order, so the stall follows only what has been added so far; bytes added later
// come after it.
ScriptedResponse& ScriptedResponse::then_stall(std::chrono::milliseconds duration) {
  body.push_back(BodyStep{BodyStep::Kind::Stall, {}, duration});
  return *this;
}

ScriptedResponse& ScriptedResponse::then_reset() {
  body.push_back(BodyStep{BodyStep::Kind::Reset, {}, {}});
  return *this;
}

std::string ScriptedResponse::body_bytes() const {
  std::string out;
  for (const auto& step : body) {
    if (step.kind == BodyStep::Kind::Bytes) out += step.bytes;
  }
  return out;
}

// Data "a\nb" becomes "data: a\ndata: b\n\n", which an SSE client joins again with a newline. The
// closing blank line is what makes the client dispatch the event.
std::string sse_frame(std::string_view data, std::optional<std::string_view> event) {
  std::string out;
  if (event) {
    out += "event: ";
    out += *event;
    out += '\n';
  }
  for (std::string_view line : kelvo_base::split(data, "\n")) {
    out += "data: ";
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

namespace {

std::string json_frame(const Json& value, std::optional<std::string_view> event = std::nullopt) {
  return sse_frame(kelvo_base::to_json_string(value), event);
}

// The size test comes first because the subtraction is unsigned and would wrap for a path shorter
// than the suffix.
bool ends_with_path(const std::string& path, std::string_view suffix) {
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The chunks keep a fixed order: the role with empty content, the whole text, an empty delta with
// the finish reason, the usage, then the end marker. A nullptr finish is sent as JSON null,
// meaning the answer goes on.
ScriptedResponse chat_completions_text(std::string_view text, std::string_view model) {
  std::vector<std::string> frames;
  auto chunk = [&](Json delta, Json finish) {
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
  };
  frames.push_back(json_frame(chunk(Json{{"role", "assistant"}, {"content", ""}}, nullptr)));
  frames.push_back(json_frame(chunk(Json{{"content", text}}, nullptr)));
  frames.push_back(json_frame(chunk(Json::object(), "stop")));
  // Usage comes in a chunk of its own with no choices, after the finish reason, so a client has to
  // read past "stop" and accept an empty choices array. The counts are fixed (5 + 4 = 9) and do
  // not follow the text.
  frames.push_back(json_frame(Json{{"id", "chatcmpl-fake"},
                                   {"object", "chat.completion.chunk"},
                                   {"model", model},
                                   {"choices", Json::array()},
                                   {"usage", Json{{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}}}}));
  // The marker is not JSON, so it goes through sse_frame directly; json_frame would put it in
  // quotes.
  frames.push_back(sse_frame("[DONE]"));
  return ScriptedResponse::event_stream(std::move(frames));
}

ScriptedResponse chat_completions_deltas(std::string_view text, std::size_t delta_bytes, std::string_view model) {
  std::vector<std::string> frames;
  auto chunk = [&](Json delta, Json finish) {
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
  };
  // A delta size of zero is raised to one, since the loop below would otherwise never advance.
  const std::size_t step = std::max<std::size_t>(delta_bytes, 1);
  frames.push_back(json_frame(chunk(Json{{"role", "assistant"}, {"content", ""}}, nullptr)));
  // "hello" in deltas of 2 gives "he", "ll" and "o". Empty text gives no content chunk here beyond
  // the opening empty one, unlike the dialects that use delta_pieces.
  for (std::size_t at = 0; at < text.size(); at += step) {
    frames.push_back(json_frame(chunk(Json{{"content", text.substr(at, step)}}, nullptr)));
  }
  frames.push_back(json_frame(chunk(Json::object(), "stop")));
  frames.push_back(sse_frame("[DONE]"));
  return ScriptedResponse::event_stream(std::move(frames));
}

ScriptedResponse chat_completions_tool_call(std::string_view id, std::string_view name, const Json& arguments,
                                            std::string_view model) {
  // The arguments travel as a string that holds JSON, not as a nested object, so they are
  // serialized here and again as part of the chunk. A client has to parse that string a second
  // time.
  Json call{{"index", 0},
            {"id", id},
            {"type", "function"},
            {"function", Json{{"name", name}, {"arguments", kelvo_base::to_json_string(arguments)}}}};
  auto chunk = [&](Json delta, Json finish) {
    return json_frame(Json{{"id", "chatcmpl-fake"},
                           {"object", "chat.completion.chunk"},
                           {"model", model},
                           {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}});
  };
  // The whole call comes in the first chunk, with id, name and complete arguments; the second only
  // gives the finish reason "tool_calls", and no usage is sent.
  return ScriptedResponse::event_stream({chunk(Json{{"role", "assistant"}, {"tool_calls", Json::array({call})}}, nullptr),
                                         chunk(Json::object(), "tool_calls"), sse_frame("[DONE]")});
}

namespace {

// `text` cut every `delta_bytes` bytes; at least one piece, so that an empty
// answer still streams its one (empty) delta.
std::vector<std::string_view> delta_pieces(std::string_view text, std::size_t delta_bytes) {
  const std::size_t step = std::max<std::size_t>(delta_bytes, 1);
  // The pieces are views into the caller's text, which must outlive them; the builders turn them
  // into JSON before they return.
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += step) pieces.push_back(text.substr(at, step));
  if (pieces.empty()) pieces.push_back(text);
  return pieces;
}

// The first and last events of every scripted Responses answer.
Json response_created(std::string_view model) {
  return Json{
      {"type", "response.created"},
      {"response", Json{{"id", "resp_fake"}, {"object", "response"}, {"status", "in_progress"}, {"model", model}}}};
}

Json response_completed(std::string_view model, Json output) {
  return Json{{"type", "response.completed"},
              {"response", Json{{"id", "resp_fake"},
                                {"object", "response"},
                                {"status", "completed"},
                                {"model", model},
                                {"output", std::move(output)},
                                {"usage", Json{{"input_tokens", 5}, {"output_tokens", 4}, {"total_tokens", 9}}}}}};
}

// Builds the one event sequence that both the SSE and the WebSocket answers send: created, item
// added, the text deltas, item done, completed. The id "msg_fake" and output index 0 tie the
// deltas to their item.
std::vector<Json> responses_events(std::string_view text, std::size_t delta_bytes, std::string_view model,
                                   bool list_output = true) {
  // The finished item with the whole text, used in the done event and, when listed, in the
  // completed response, so both agree with the joined deltas.
  Json message{{"type", "message"},
               {"id", "msg_fake"},
               {"status", "completed"},
               {"role", "assistant"},
               {"content", Json::array({Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
  std::vector<Json> events;
  events.push_back(response_created(model));
  // The item as first announced: same id as the finished one, but in progress and without content,
  // which the deltas then supply.
  Json added{{"type", "message"}, {"id", "msg_fake"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", Json::array()}};
  events.push_back(Json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}});
  for (std::string_view piece : delta_pieces(text, delta_bytes)) {
    events.push_back(Json{{"type", "response.output_text.delta"},
                          {"item_id", "msg_fake"},
                          {"output_index", 0},
                          {"content_index", 0},
                          {"delta", piece}});
  }
  events.push_back(Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}});
  events.push_back(response_completed(model, list_output ? Json::array({message}) : Json::array()));
  return events;
}

}  // namespace

// A delta size equal to the text's length sends it in one delta. For empty text the size is 0,
// which delta_pieces raises to 1 before it returns its single empty piece.
ScriptedResponse responses_text(std::string_view text, std::string_view model) {
  return responses_deltas(text, text.size(), model);
}

ScriptedResponse responses_deltas(std::string_view text, std::size_t delta_bytes, std::string_view model,
                                  bool list_output) {
  std::vector<std::string> frames;
  // The SSE event name repeats the event's own "type". The result of find is used without a null
  // check, so each event that responses_events builds must carry a string "type".
  for (const auto& e : responses_events(text, delta_bytes, model, list_output))
    frames.push_back(json_frame(e, e.find("type")->get_string()));
  return ScriptedResponse::event_stream(std::move(frames));
}

ScriptedResponse responses_websocket_text(std::string_view text, std::string_view model) {
  return responses_websocket_deltas(text, text.size(), model);
}

ScriptedResponse responses_websocket_deltas(std::string_view text, std::size_t delta_bytes, std::string_view model,
                                            bool list_output) {
  // With no exchanges to use up, the first message received is already answered from
  // websocket_every, and so is each one after it.
  ScriptedResponse r = ScriptedResponse::websocket({});
  std::vector<std::string> messages;
  for (const auto& e : responses_events(text, delta_bytes, model, list_output)) {
    // A WebSocket message is the bare JSON; the event name and "data:" lines belong to SSE only.
    messages.push_back(kelvo_base::to_json_string(e));
  }
  r.websocket_every = std::move(messages);
  return r;
}

namespace {

// The item and the call have different ids: id "call_1" gives the item id "fc_call_1" and the
// call_id "call_1". Argument deltas refer to the item id, while a client sends its result back
// under the call_id.
std::vector<Json> responses_tool_call_events(std::string_view id, std::string_view name, const Json& arguments,
                                             std::string_view model, std::optional<std::size_t> delta_bytes) {
  const std::string item_id = "fc_" + std::string(id);
  // Serialized once, so the deltas, their done event and the finished item carry the same bytes.
  const std::string text = kelvo_base::to_json_string(arguments);
  Json item{{"type", "function_call"}, {"id", item_id}, {"status", "completed"},
            {"call_id", id},           {"name", name},  {"arguments", text}};
  // The announced item already names the function but has empty arguments.
  Json added{{"type", "function_call"}, {"id", item_id}, {"status", "in_progress"},
             {"call_id", id},           {"name", name},  {"arguments", ""}};
  std::vector<Json> events;
  events.push_back(response_created(model));
  events.push_back(Json{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", std::move(added)}});
  // Without a delta size a client sees the arguments only in the finished item, in its done event
  // and the completed response. A size of 0 counts as 1, and {} in deltas of 1 gives "{" and "}".
  if (delta_bytes) {
    const std::size_t step = std::max<std::size_t>(*delta_bytes, 1);
    for (std::size_t at = 0; at < text.size(); at += step) {
      events.push_back(Json{{"type", "response.function_call_arguments.delta"},
                            {"item_id", item_id},
                            {"output_index", 0},
                            {"delta", text.substr(at, step)}});
    }
    events.push_back(Json{{"type", "response.function_call_arguments.done"},
                          {"item_id", item_id},
                          {"output_index", 0},
                          {"arguments", text}});
  }
  events.push_back(Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  events.push_back(response_completed(model, Json::array({item})));
  return events;
}

}  // namespace

ScriptedResponse responses_tool_call(std::string_view id, std::string_view name, const Json& arguments,
                                     std::string_view model, std::optional<std::size_t> delta_bytes) {
  std::vector<std::string> frames;
  for (const auto& e : responses_tool_call_events(id, name, arguments, model, delta_bytes)) {
    frames.push_back(json_frame(e, e.find("type")->get_string()));
  }
  return ScriptedResponse::event_stream(std::move(frames));
}

ScriptedResponse responses_websocket_tool_call(std::string_view id, std::string_view name, const Json& arguments,
                                               std::string_view model, std::optional<std::size_t> delta_bytes) {
  std::vector<std::string> call;
  for (const auto& e : responses_tool_call_events(id, name, arguments, model, delta_bytes)) {
    call.push_back(kelvo_base::to_json_string(e));
  }
  // A single exchange: the first message received gets the whole call as a list of events.
  ScriptedResponse r = ScriptedResponse::websocket({std::move(call)});
  // The call's result comes back on the same connection: answered, not called again.
  std::vector<std::string> done;
  // "done" is four bytes long, so a delta size of 4 sends it as one delta.
  for (const auto& e : responses_events("done", 4, model)) done.push_back(kelvo_base::to_json_string(e));
  r.websocket_every = std::move(done);
  return r;
}

namespace {

// The frame every Anthropic stream opens with.
std::string anthropic_message_start(std::string_view model) {
  // The stop reason is still null and the output count only 1; the later message_delta brings the
  // real reason and the final count of 4, which replaces this one and is not added to it.
  return json_frame(Json{{"type", "message_start"},
                         {"message", Json{{"id", "msg_fake"},
                                          {"type", "message"},
                                          {"role", "assistant"},
                                          {"model", model},
                                          {"content", Json::array()},
                                          {"stop_reason", nullptr},
                                          {"usage", Json{{"input_tokens", 5}, {"output_tokens", 1}}}}}},
                    "message_start");
}

}  // namespace

ScriptedResponse anthropic_text(std::string_view text, std::string_view model) {
  return anthropic_deltas(text, text.size(), model);
}

// The block's start, deltas and stop share index 0 and must come in that order, between the
// message's start and its closing message_delta and message_stop. Each frame's event name equals
// its "type".
ScriptedResponse anthropic_deltas(std::string_view text, std::size_t delta_bytes, std::string_view model) {
  std::vector<std::string> frames;
  frames.push_back(anthropic_message_start(model));
  frames.push_back(json_frame(
      Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", Json{{"type", "text"}, {"text", ""}}}},
      "content_block_start"));
  for (std::string_view piece : delta_pieces(text, delta_bytes)) {
    frames.push_back(json_frame(
        Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", Json{{"type", "text_delta"}, {"text", piece}}}},
        "content_block_delta"));
  }
  frames.push_back(json_frame(Json{{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop"));
  // The stop reason comes here, after the block has closed, so a client cannot take it from the
  // opening frame.
  frames.push_back(json_frame(Json{{"type", "message_delta"},
                                   {"delta", Json{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                   {"usage", Json{{"output_tokens", 4}}}},
                              "message_delta"));
  frames.push_back(json_frame(Json{{"type", "message_stop"}}, "message_stop"));
  return ScriptedResponse::event_stream(std::move(frames));
}

// Same frame order as anthropic_deltas, but the block is a tool_use and the stop reason
// "tool_use", which tells the client to run the tool and send its result.
ScriptedResponse anthropic_tool_use(std::string_view id, std::string_view name, const Json& arguments,
                                    std::string_view model) {
  std::vector<std::string> frames;
  frames.push_back(anthropic_message_start(model));
  // The input opens as an empty object that only holds the place; the arguments follow in the
  // delta.
  frames.push_back(json_frame(Json{{"type", "content_block_start"},
                                   {"index", 0},
                                   {"content_block", Json{{"type", "tool_use"},
                                                          {"id", id},
                                                          {"name", name},
                                                          {"input", Json::object()}}}},
                              "content_block_start"));
  // partial_json is a string of JSON text. A client joins such pieces and parses them once the
  // block stops, even when, as here, there is just one.
  frames.push_back(json_frame(Json{{"type", "content_block_delta"},
                                   {"index", 0},
                                   {"delta", Json{{"type", "input_json_delta"},
                                                  {"partial_json", kelvo_base::to_json_string(arguments)}}}},
                              "content_block_delta"));
  frames.push_back(json_frame(Json{{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop"));
  frames.push_back(json_frame(Json{{"type", "message_delta"},
                                   {"delta", Json{{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                                   {"usage", Json{{"output_tokens", 4}}}},
                              "message_delta"));
  frames.push_back(json_frame(Json{{"type", "message_stop"}}, "message_stop"));
  return ScriptedResponse::event_stream(std::move(frames));
}

ScriptedResponse gemini_text(std::string_view text) { return gemini_deltas(text, text.size()); }

// This stream has no end marker frame: the finish reason in the last chunk is what tells the
// client that the answer is complete.
ScriptedResponse gemini_deltas(std::string_view text, std::size_t delta_bytes) {
  const std::vector<std::string_view> pieces = delta_pieces(text, delta_bytes);
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json candidate{{"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", pieces[i]}}})}}}};
    // The last piece of text shares its chunk with the finish reason and the usage. "hello" in
    // deltas of 2 gives three chunks, the third with "o", STOP and the counts. delta_pieces never
    // returns an empty list, so there is always a last chunk.
    const bool last = i + 1 == pieces.size();
    if (last) candidate["finishReason"] = "STOP";
    // The candidate is moved into the chunk, so its finish reason has to be set before this line.
    Json chunk{{"candidates", Json::array({std::move(candidate)})}};
    if (last) chunk["usageMetadata"] = Json{{"promptTokenCount", 5}, {"candidatesTokenCount", 4}, {"totalTokenCount", 9}};
    chunk["responseId"] = "resp-gemini-fake";
    frames.push_back(json_frame(chunk));
  }
  return ScriptedResponse::event_stream(std::move(frames));
}

ScriptedResponse gemini_function_call(std::string_view text, std::size_t delta_bytes, std::string_view id,
                                      std::string_view name, const Json& arguments) {
  std::vector<std::string> frames;
  // delta_pieces would turn empty text into one empty piece, so the test is needed to send no text
  // chunk at all.
  if (!text.empty()) {
    for (std::string_view piece : delta_pieces(text, delta_bytes)) {
      Json candidate{{"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", piece}}})}}}};
      frames.push_back(
          json_frame(Json{{"candidates", Json::array({std::move(candidate)})}, {"responseId", "resp-gemini-fake"}}));
    }
  }
  // The arguments go in as a JSON value, not as a string of JSON as in the Chat Completions and
  // Responses calls, and the call is never split over chunks.
  Json call{{"functionCall", Json{{"id", id}, {"name", name}, {"args", arguments}}}};
  // The finish reason is STOP for a call as well, so a client has to recognize the call by its
  // functionCall part.
  Json candidate{{"content", Json{{"role", "model"}, {"parts", Json::array({std::move(call)})}}},
                 {"finishReason", "STOP"}};
  frames.push_back(json_frame(
      Json{{"candidates", Json::array({std::move(candidate)})},
           {"usageMetadata", Json{{"promptTokenCount", 5}, {"candidatesTokenCount", 4}, {"totalTokenCount", 9}}},
           {"responseId", "resp-gemini-fake"}}));
  return ScriptedResponse::event_stream(std::move(frames));
}

std::string event_stream_message(const std::vector<std::pair<std::string, std::string>>& string_headers,
                                 std::string_view payload) {
  return kelvo_http_kit::encode_event_stream_message(string_headers, payload);
}

// The body is a run of binary messages instead of SSE text. Each message names its event in the
// ":event-type" header, so the JSON payload has no type field, and the usage comes last, after
// messageStop.
ScriptedResponse bedrock_text(std::string_view text) {
  auto event = [](std::string type, const Json& payload) {
    return event_stream_message({{":event-type", std::move(type)}, {":content-type", "application/json"}, {":message-type", "event"}},
                                kelvo_base::to_json_string(payload));
  };
  ScriptedResponse r;
  r.headers.emplace_back("content-type", "application/vnd.amazon.eventstream");
  // The elements of an initializer list are const, so piece is a copy, and that copy is what the
  // move below hands to the step.
  for (auto piece : {event("messageStart", Json{{"role", "assistant"}}),
                     event("contentBlockDelta", Json{{"contentBlockIndex", 0}, {"delta", Json{{"text", text}}}}),
                     event("contentBlockStop", Json{{"contentBlockIndex", 0}}), event("messageStop", Json{{"stopReason", "end_turn"}}),
                     event("metadata", Json{{"usage", Json{{"inputTokens", 5}, {"outputTokens", 4}, {"totalTokens", 9}}}})}) {
    r.body.push_back(BodyStep{BodyStep::Kind::Bytes, std::move(piece), {}});
  }
  return r;
}

ScriptedResponse model_list(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back(Json{{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
  return ScriptedResponse::text(200, kelvo_base::to_json_string(Json{{"object", "list"}, {"data", std::move(data)}}));
}

namespace {

// Read without a tree of the body: a long thread's body is large, and this
// server's own cost should not grow with it. A body that is not JSON asks
// for the default, a stream.
bool asks_no_stream(const RecordedRequest& request) {
  // Only the JSON literal false counts. A missing "stream", a null or the string "false" all leave
  // the answer a stream.
  const auto stream = kelvo_base::peek_json(request.body, {"stream"});
  return stream && stream->kind == Json::Kind::Bool && stream->text == "false";
}

// A 1x1 transparent PNG.
constexpr std::string_view kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

}  // namespace

// Messages with the roles user, assistant, tool, assistant, user give 2. An assistant message that
// only calls a tool counts like any other, so a script can give one answer per round.
std::size_t conversation_round(const RecordedRequest& request) {
  Json body;
  try {
    body = request.json();
  } catch (const std::exception&) {
    // Not JSON, so not such a request: 0.
    return 0;
  }
  // messages points into body, so body must stay alive and unchanged while the loop runs.
  const Json* messages = body.is_object() ? body.find("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return 0;
  std::size_t answers = 0;
  for (const Json& message : messages->get_array()) {
    const Json* role = message.is_object() ? message.find("role") : nullptr;
    if (role != nullptr && role->as_str() == std::optional<std::string_view>("assistant")) ++answers;
  }
  return answers;
}

// Routes are tried from top to bottom and the first match wins. Matching uses the path without its
// query, so "?alt=sse" does not hide a suffix, and suffixes allow any prefix before the route.
ScriptedResponse default_reply(const RecordedRequest& request, std::string_view text) {
  std::string path = request.path();
  if (ends_with_path(path, "/api/v1/inference_tokens")) {
    return ScriptedResponse::text(200, R"({"token":"fake-inference-token","expires_in":3600})");
  }
  // Must stand before the streaming "/responses" route below, which would otherwise take these
  // requests too. The body is looked at only when the path matches, and an upgrade request with an
  // empty body falls through to that route.
  if (ends_with_path(path, "/responses") && asks_no_stream(request)) {
    // The hosted kelvo-cloud form: one JSON answer.
    return ScriptedResponse::text(200, kelvo_base::to_json_string(Json{{"id", "resp_fake"},
                                                                     {"status", "completed"},
                                                                     {"output_text", text},
                                                                     {"usage", Json{{"input_tokens", 5}, {"output_tokens", 4}}}}));
  }
  if (ends_with_path(path, "/images/generations") || ends_with_path(path, "/images/edits")) {
    // The reply text goes into revised_prompt, so a test can still find it in an image answer.
    return ScriptedResponse::text(200, kelvo_base::to_json_string(Json{
                                           {"created", 0},
                                           {"data", Json::array({Json{{"b64_json", kPixelPng}, {"revised_prompt", text}}})},
                                           {"output_format", "png"},
                                           {"size", "1x1"}}));
  }
  // The match is case-sensitive and includes the colon, so ":streamGenerateContent" does not match
  // here and reaches its own route below.
  if (path.find(":generateContent") != std::string::npos) {
    Json part{{"inlineData", Json{{"mimeType", "image/png"}, {"data", kPixelPng}}}};
    return ScriptedResponse::text(
        200, kelvo_base::to_json_string(Json{
                 {"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({part})}}}, {"finishReason", "STOP"}}})},
                 {"responseId", "resp_fake"}}));
  }
  if (ends_with_path(path, "/chat/completions")) return chat_completions_text(text);
  if (ends_with_path(path, "/responses")) {
    // Without an "upgrade" header, or with one that names another protocol, the answer is the SSE
    // stream.
    auto upgrade = request.header("upgrade");
    bool websocket = upgrade && kelvo_base::equals_ignore_ascii_case(*upgrade, "websocket");
    return websocket ? responses_websocket_text(text) : responses_text(text);
  }
  if (ends_with_path(path, "/messages")) return anthropic_text(text);
  if (path.find(":streamGenerateContent") != std::string::npos) return gemini_text(text);
  if (ends_with_path(path, "/converse-stream")) return bedrock_text(text);
  if (ends_with_path(path, "/models")) return model_list({"fake-model"});
  return ScriptedResponse::text(404, R"({"error":{"message":"no such route","type":"not_found"}})");
}

Json recorded_request_json(const RecordedRequest& request) {
  // Pairs in an array keep the arrival order and repeated names, both of which an object keyed by
  // name could lose.
  Json headers = Json::array();
  for (const auto& [n, v] : request.headers) headers.push_back(Json::array({Json(n), Json(v)}));
  // The body may hold arbitrary bytes while JSON strings must be valid Unicode, so the conversion
  // is lossy and the record is not a byte-exact copy.
  return Json{{"method", request.method},
              {"target", request.target},
              {"headers", std::move(headers)},
              {"body", kelvo_base::from_utf8_lossy(request.body)}};
}

// Decodes a zstd frame (a request body sent with "content-encoding: zstd");
// none when it is not one.
std::optional<std::string> zstd_decode(std::string_view data) {
  // A raw handle, so each return after this point must come after a ZSTD_freeDStream.
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return std::nullopt;
  ZSTD_initDStream(stream);
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  // Starts as "not finished", so empty input, for which the loop never runs, gives none instead of
  // an empty string.
  std::size_t last = 1;
  // Each call consumes some input and fills at most one buffer, with in.pos recording the
  // progress. A frame that expands beyond the buffer takes several rounds, and frames placed one
  // after another are decoded into the same output.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(stream, &o, &in);
    if (ZSTD_isError(last)) {
      ZSTD_freeDStream(stream);
      return std::nullopt;
    }
    out.append(buffer.data(), o.pos);
  }
  ZSTD_freeDStream(stream);
  // ZSTD_decompressStream returns 0 only when a frame is complete and fully written out. A frame
  // cut short leaves another value here, so the caller gets none and not the partial text.
  if (last != 0) return std::nullopt;
  return out;
}

}  // namespace kelvo_fake_model_server
