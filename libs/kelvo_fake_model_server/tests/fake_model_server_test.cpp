/*
 * Checks the fake server end to end, over loopback connections made with the project's own HTTP
 * client, and checks the reply builders directly on the bytes they produce. The server tests
 * script or configure an answer, run fetch() on a runtime and then look at the reply or at what
 * the server recorded. The builder tests need no server: they decode body_bytes() as SSE and
 * compare the frames with the text or arguments that went in.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <optional>
#include <tuple>

#include "kelvo_api/sse.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace {

using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using namespace std::chrono_literals;

// Sends one POST and returns the status with the whole body. The strings are taken by value so
// that they live in the coroutine, which may outlast the caller's temporaries when it is spawned.
// Each call creates its own client.
kelvo_base::Task<std::pair<std::uint16_t, std::string>> fetch(std::string url, std::string body, std::string encoding) {
  kelvo_http_kit::HttpClientOptions options;
  // A proxy set in the environment could otherwise divert requests meant for the local server.
  options.use_env_proxy = false;
  auto client = kelvo_http_kit::HttpClient::create(options);
  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  // Only labels the body; the caller must already have compressed it.
  if (!encoding.empty()) request.headers.add("content-encoding", encoding);
  request.body = std::move(body);
  auto response = co_await client->send(std::move(request));
  auto status = response.status();
  co_return std::pair{status, co_await response.read_all()};
}

// Nothing is queued and no fallback is set, so each answer here comes from default_reply(), chosen
// by path and, for /v1/responses, also by the request body.
TEST(FakeModelServer, AnswersEachDialectByPath) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "hi there";
  FakeModelServer server(options);
  for (std::string path : {"/v1/chat/completions", "/v1/responses", "/v1/messages"}) {
    auto [status, body] = runtime.block_on(fetch(server.base_url() + path, "{}", ""));
    EXPECT_EQ(status, 200) << path;
    kelvo_api::sse::SseDecoder decoder;
    auto frames = decoder.push(body);
    // At least one complete frame must decode, which shows that the default answer is an event
    // stream and not plain JSON.
    ASSERT_FALSE(frames.empty()) << path;
    EXPECT_NE(body.find("hi there"), std::string::npos) << path;
  }
  EXPECT_EQ(runtime.block_on(fetch(server.base_url() + "/v1/models", "", "")).second,
            R"({"object":"list","data":[{"id":"fake-model","object":"model","owned_by":"fake"}]})");
  EXPECT_EQ(runtime.block_on(fetch(server.base_url() + "/nowhere", "", "")).first, 404);
  // The JSON answers of the hosted service, its token exchange and the image APIs.
  struct Case {
    const char* path;
    const char* body;
    // A fragment the reply must contain; the rest of the JSON is not compared.
    const char* member;
  };
  // The first case asks the same path as above for "stream":false and so expects plain JSON in
  // place of frames.
  const Case cases[] = {
      {"/v1/responses", R"({"stream":false,"input":"x"})", R"("output_text":"hi there")"},
      {"/api/v1/inference_tokens", "", R"("token":"fake-inference-token")"},
      {"/v1/images/generations", "{}", R"("b64_json":")"},
      {"/v1beta/models/gemini-image:generateContent", "{}", R"("inlineData":{"mimeType":"image/png")"},
  };
  for (const auto& c : cases) {
    auto [status, body] = runtime.block_on(fetch(server.base_url() + c.path, c.body, ""));
    EXPECT_EQ(status, 200) << c.path;
    EXPECT_NE(body.find(c.member), std::string::npos) << c.path << ": " << body;
  }
}

TEST(FakeModelServer, RecordsZstdBodiesDecoded) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  FakeModelServer server;
  std::string plain = R"({"model":"m","input":[]})";
  // Sized for the worst case first, then cut to the length that was really written, so that no
  // padding is sent.
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  server.enqueue(ScriptedResponse::text(200, "{}"));
  runtime.block_on(fetch(server.base_url() + "/responses", packed, "zstd"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, plain);
  // The bytes as sent stay available beside the decoded body.
  EXPECT_EQ(requests[0].raw_body, packed);
}

TEST(FakeModelServer, KeepingNoBodiesStillCountsRequestsAndHandsTheObserverThemWhole) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeServerOptions options;
  options.keep_request_bodies = false;
  FakeModelServer server(options);
  std::vector<std::string> observed;
  // Runs on the server thread. Reading the vector after fetch() is in order, because the observer
  // returns before the answer is written.
  server.on_request([&](const kelvo_fake_model_server::RecordedRequest& request) { observed.push_back(request.body); });
  const std::string body = R"({"model":"m","messages":[]})";
  EXPECT_EQ(runtime.block_on(fetch(server.base_url() + "/v1/chat/completions", body, "")).first, 200);
  ASSERT_EQ(server.request_count(), 1u);
  const auto requests = server.requests();
  // The target is kept even though the body is dropped.
  EXPECT_EQ(requests[0].path(), "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(observed, std::vector<std::string>{body});
}

TEST(ScriptedResponse, SplittingKeepsTheBytes) {
  auto r = kelvo_fake_model_server::chat_completions_text("abc");
  std::string all = r.body_bytes();
  auto split = r;
  // Cuts one step into two at byte 7: the joined bytes stay the same and only the number of writes
  // changes.
  split.split_at(7);
  EXPECT_EQ(split.body_bytes(), all);
  EXPECT_EQ(split.body.size(), 2u);
  EXPECT_EQ(split.body[0].bytes.size(), 7u);
  auto bytes = r;
  bytes.split_every(1).then_stall(5ms);
  // One step for each byte, plus the stall at the end.
  EXPECT_EQ(bytes.body.size(), all.size() + 1);
  // A line break in the data starts a second data line, as SSE requires.
  EXPECT_EQ(kelvo_fake_model_server::sse_frame("a\nb", "e"), "event: e\ndata: a\ndata: b\n\n");
}

// A frame's text in each dialect; none for a frame that carries no delta.
std::optional<std::string> responses_piece(const kelvo_base::Json& j) {
  if (j.at("type").get_string() != "response.output_text.delta") return std::nullopt;
  return j.at("delta").get_string();
}
std::optional<std::string> anthropic_piece(const kelvo_base::Json& j) {
  if (j.at("type").get_string() != "content_block_delta") return std::nullopt;
  return j.at("delta").at("text").get_string();
}
std::optional<std::string> gemini_piece(const kelvo_base::Json& j) {
  // Has no frame type to test, so each Gemini frame counts as a piece.
  return j.at("candidates").at(0).at("content").at("parts").at(0).at("text").get_string();
}

// Each dialect's answer in deltas carries the text whole, one piece per
// delta (an empty answer still one), and ends as its whole-text form does.
TEST(ScriptedResponse, DeltaAnswersCarryTheWholeText) {
  struct Case {
    const char* label;
    // Takes the text and the size of a delta.
    ScriptedResponse (*make)(std::string_view, std::size_t);
    std::optional<std::string> (*piece)(const kelvo_base::Json&);
    // Text that the final frame must contain, to show that the stream was finished and not just
    // cut off.
    const char* last_frame_holds;
  };
  // The lambdas give the first two builders the two-argument shape of make; gemini_deltas already
  // has it.
  const Case cases[] = {
      {"responses", [](std::string_view t, std::size_t d) { return kelvo_fake_model_server::responses_deltas(t, d); },
       responses_piece, "response.completed"},
      {"anthropic", [](std::string_view t, std::size_t d) { return kelvo_fake_model_server::anthropic_deltas(t, d); },
       anthropic_piece, "message_stop"},
      {"gemini", kelvo_fake_model_server::gemini_deltas, gemini_piece, "\"finishReason\":\"STOP\""},
  };
  // Text, delta size and expected pieces: ten characters in fours make 4 + 4 + 2, so three; a
  // delta as long as the text makes one; empty text still makes one.
  const std::tuple<std::string, std::size_t, std::size_t> answers[] = {{"abcdefghij", 4, 3}, {"abcdefghij", 10, 1}, {"", 4, 1}};
  for (const auto& c : cases) {
    for (const auto& [text, delta, pieces] : answers) {
      kelvo_api::sse::SseDecoder decoder;
      auto frames = decoder.push(c.make(text, delta).body_bytes());
      ASSERT_FALSE(frames.empty()) << c.label;
      std::string joined;
      std::size_t seen = 0;
      for (const auto& f : frames) {
        if (auto piece = c.piece(kelvo_base::parse_json(f.data))) {
          joined += *piece;
          // Counted as well as joined, since a single delta holding the whole text would join
          // correctly too.
          ++seen;
        }
      }
      EXPECT_EQ(joined, text) << c.label << " " << delta;
      EXPECT_EQ(seen, pieces) << c.label << " " << delta;
      EXPECT_NE(frames.back().data.find(c.last_frame_holds), std::string::npos) << c.label << " " << delta;
    }
  }
  // Only the last Gemini chunk finishes the answer.
  auto gemini = kelvo_api::sse::SseDecoder().push(kelvo_fake_model_server::gemini_deltas("abcdefghij", 4).body_bytes());
  // Three pieces make exactly three frames, so the finish reason travels with the last text and
  // has no frame of its own.
  ASSERT_EQ(gemini.size(), 3u);
  EXPECT_EQ(gemini[0].data.find("finishReason"), std::string::npos);
}

// A Responses call streamed in deltas joins to its arguments, which its own
// done event, its item's and the completed response repeat; without deltas
// only the item and the response carry them.
TEST(ScriptedResponse, AResponsesCallInDeltasRepeatsItsArgumentsWhole) {
  const kelvo_base::Json arguments{{"path", "a.txt"}, {"content", "abcdefghij"}};
  // The arguments are compared as serialized text, so the builder must write them exactly as
  // to_json_string does.
  const std::string text = kelvo_base::to_json_string(arguments);
  // Runs once without deltas and once with deltas of size 4.
  for (const std::optional<std::size_t> delta : {std::optional<std::size_t>(), std::optional<std::size_t>(4)}) {
    auto frames = kelvo_api::sse::SseDecoder().push(
        kelvo_fake_model_server::responses_tool_call("call_1", "write_file", arguments, "fake-model", delta)
            .body_bytes());
    std::string joined;
    std::vector<std::string> whole;  // the types of the events that carry the arguments whole
    for (const auto& f : frames) {
      const kelvo_base::Json j = kelvo_base::parse_json(f.data);
      const std::string type = j.at("type").get_string();
      if (type == "response.function_call_arguments.delta") joined += j.at("delta").get_string();
      const kelvo_base::Json* item = j.find("item");
      // A completed response holds the call inside its output, so the first output entry stands in
      // for the item; a response with no output is passed over.
      if (const kelvo_base::Json* response = j.find("response"); response && response->find("output") &&
                                                                 !response->at("output").empty()) {
        item = &response->at("output").at(0);
      }
      // The arguments sit in the item where there is one, and otherwise at the top level of the
      // event, as in the arguments' own done event.
      const kelvo_base::Json* full = item != nullptr ? item->find("arguments") : j.find("arguments");
      if (full != nullptr && full->get_string() == text) whole.push_back(type);
    }
    EXPECT_EQ(joined, delta ? text : "");
    std::vector<std::string> expected = {"response.output_item.done", "response.completed"};
    // Goes first because the comparison includes order: the arguments finish before their item,
    // and the item before the response.
    if (delta) expected.insert(expected.begin(), "response.function_call_arguments.done");
    EXPECT_EQ(whole, expected);
  }
}

TEST(FakeModelServer, ConversationRoundCountsTheAnswersARequestHolds) {
  struct Case {
    const char* body;
    // How many assistant messages the "messages" list holds; a body with "input" instead, or one
    // that is not JSON, gives 0.
    std::size_t round;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})", 0},
      // A tool call and its result, then a second turn: two answers so far.
      {R"({"messages":[{"role":"user","content":"u"},{"role":"assistant","tool_calls":[]},)"
       R"({"role":"tool","content":"r"},{"role":"assistant","content":"done"},{"role":"user","content":"v"}]})",
       2},
      {R"({"input":[{"role":"assistant"}]})", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    kelvo_fake_model_server::RecordedRequest request;
    // Only the body is filled in, as the count depends on nothing else here.
    request.body = c.body;
    EXPECT_EQ(kelvo_fake_model_server::conversation_round(request), c.round) << c.body;
  }
}

TEST(FakeModelServer, StopEndsStallsAndConnections) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  // Held by pointer so that the test can destroy the server while a request is still open.
  auto server = std::make_unique<FakeModelServer>();
  ScriptedResponse silent;
  silent.stall_before_headers = true;
  server->enqueue(silent);
  auto url = server->base_url() + "/";
  // Spawned and not awaited, because this answer never comes and the test thread has to go on to
  // the shutdown.
  auto pending = kelvo_base::spawn(runtime, fetch(url, "", ""));
  // Makes sure the request has reached the server first; otherwise the server could be gone before
  // the client connects, and no open request would be tested.
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must not hang on the stalled answer
  // The connection closes with no answer sent, which the client must report as an error and not as
  // an empty reply.
  EXPECT_THROW(pending.join_blocking(), kelvo_http_kit::HttpError);
}

}  // namespace
