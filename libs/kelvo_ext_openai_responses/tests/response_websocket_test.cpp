/*
 * Checks how Responses API requests travel over a WebSocket, first by calling the helper functions
 * directly and then by running turns against a scripted fake server. In the turn tests a request
 * goes through an engine, scripted frames come back, and the asserts look at three places: the
 * events of the turn, the messages and handshakes the server recorded, and the pooled session with
 * its socket, last response and cool-down. Sessions are found by URL, thread, key and headers, so
 * they carry state from one engine to the next. A script has to be queued before the turn that
 * connects, and a cool-down left by a failed turn has to be cleared before the socket can be
 * expected again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_openai_responses;
using namespace kelvo_ext_openai_responses::response_websocket;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace tr = kelvo_api::transcript;

using kelvo_base::testing::ScopedEnv;

// The setting is matched by its exact spelling: "websocket" turns the socket on even for a
// loopback URL, while "WebSocket" gives true for one host and false for another, so there the URL
// decides. With no setting an unparsable URL simply yields false.
TEST(ResponsesWebSocket, TransportChoice) {
  struct Case {
    const char* env;
    const char* url;
    bool expected;
  };
  const Case cases[] = {
      {"websocket", "http://127.0.0.1:9/v1", true},
      {"http", "https://api.openai.com/v1", false},
      {"WebSocket", "https://api.openai.com/v1", true},
      {"WebSocket", "http://127.0.0.1:9/v1", false},
      {nullptr, "https://chatgpt.com/backend-api/codex", true},
      {nullptr, "https://openrouter.ai/api/v1", false},
      {nullptr, "not a url", false},
  };
  for (const auto& c : cases) {
    // A null env becomes nullopt, not an empty string, so the rows without a setting stay distinct
    // from rows that set one.
    ScopedEnv env("KELVO_RESPONSES_TRANSPORT", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    EXPECT_EQ(websocket_requested(c.url), c.expected) << (c.env ? c.env : "-") << " " << c.url;
  }
  // The base URL may end in a slash: it is folded into the joined path, so "/v1/" gives
  // "/v1/responses" and not "/v1//responses". The scheme keeps its security level, http to ws and
  // https to wss.
  EXPECT_EQ(websocket_url("http://127.0.0.1:9/v1/"), "ws://127.0.0.1:9/v1/responses");
  EXPECT_EQ(websocket_url("https://api.openai.com/v1"), "wss://api.openai.com/v1/responses");
}

// Content is a plain string here, unlike the list of input_text parts the engine sends. That is
// enough because incremental_request is only asked to compare and copy these items.
Json user(std::string_view text) { return Json{{"type", "message"}, {"role", "user"}, {"content", std::string(text)}}; }

// A request may be shortened only if its input starts with the previous request's input followed
// by the previous response's output, and the model is unchanged too.
TEST(ResponsesWebSocket, IncrementalRequests) {
  Json first{{"model", "gpt-5"}, {"input", Json::array({user("a")})}, {"stream", true}};
  // The last response carries its output items, its id and the request that led to it. All three
  // are needed: the request and items form the prefix to match, and the id stands in for that
  // prefix.
  LastResponse previous{Json::array({Json{{"type", "message"}, {"role", "assistant"}, {"id", "m1"}}}), "resp_1", first};
  Json continued = first;
  // Four items: "a" was the earlier input and m1 the earlier output, so the first two are cut and
  // only "b" and "c" remain to be sent.
  continued.get_object().insert_or_assign("input", Json::array({user("a"), previous.items()[0], user("b"), user("c")}));

  // The comparison is on exact text, so it also fixes the member order: input is replaced in its
  // place, and previous_response_id and type are added at the end.
  EXPECT_EQ(kelvo_base::to_json_string(incremental_request(continued, previous)),
            R"({"model":"gpt-5","input":[{"type":"message","role":"user","content":"b"},)"
            R"({"type":"message","role":"user","content":"c"}],"stream":true,)"
            R"("previous_response_id":"resp_1","type":"response.create"})");
  // The boundary case: the input is exactly the known prefix, so the cut leaves an empty array.
  Json same = first;
  same.get_object().insert_or_assign("input", Json::array({user("a"), previous.items()[0]}));
  EXPECT_EQ(kelvo_base::to_json_string(*incremental_request(same, previous).find("input")), "[]");

  Json other_model = continued;
  other_model.get_object().insert_or_assign("model", "gpt-4.1");
  Json diverged = continued;
  diverged.get_object().insert_or_assign("input", Json::array({user("x"), previous.items()[0], user("b")}));
  // Three ways to miss the prefix: another model, a first item that differs, and an input of one
  // item where the prefix has two. In each the input must go out untouched and without an id, or
  // the server would continue from a conversation that is not this one.
  for (const Json* body : {&other_model, &diverged, &first}) {
    Json message = incremental_request(*body, previous);
    EXPECT_FALSE(message.contains("previous_response_id")) << kelvo_base::to_json_string(*body);
    EXPECT_EQ(*message.find("input"), *body->find("input"));
  }
  EXPECT_EQ(kelvo_base::to_json_string(incremental_request(first, std::nullopt)),
            R"({"model":"gpt-5","input":[{"type":"message","role":"user","content":"a"}],"stream":true,"type":"response.create"})");
}

// Either the error code or the message can mark the error as stale, at the top level or inside a
// failed response. The message match ignores case but wants the words together: "was" between
// "response" and "not found" is enough to make it false.
TEST(ResponsesWebSocket, StalePreviousResponseErrors) {
  struct Case {
    const char* event;
    bool stale;
  };
  const Case cases[] = {
      {R"({"type":"error","error":{"code":"previous_response_not_found","message":"whatever"}})", true},
      {R"({"type":"response.failed","response":{"error":{"code":"previous_response_not_found"}}})", true},
      {R"({"type":"error","error":{"message":"Previous Response NOT FOUND: resp_1"}})", true},
      {R"({"type":"error","error":{"message":"Unknown previous_response_id 'resp_1'"}})", true},
      {R"({"type":"error","error":{"message":"previous response was not found"}})", false},
      {R"({"type":"error","error":{"code":"rate_limit_exceeded","message":"slow down"}})", false},
      {R"({"type":"response.completed"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_previous_response_error(kelvo_base::parse_json(c.event)), c.stale) << c.event;
}

TEST(ResponsesWebSocket, PoolPrunesIdleSessionsAt64) {
  // Sessions of other tests may be in the pool: fill it past the mark first.
  std::vector<std::shared_ptr<Session>> held;
  // The returned pointer is dropped at once, so no one in this test keeps these sessions alive and
  // they may be pruned.
  for (int i = 0; i < 70; ++i) session(SessionKey{"http://prune", "idle-" + std::to_string(i), "k", {}});
  // Keeping this pointer is what marks the session as in use through the second round of
  // insertions.
  held.push_back(session(SessionKey{"http://prune", "held", "k", {}}));
  for (int i = 0; i < 70; ++i) session(SessionKey{"http://prune", "idle2-" + std::to_string(i), "k", {}});
  // 141 different keys have been asked for by now, so a size below 70 can only come from pruning.
  ASSERT_LT(session_pool_size(), 70u);
  // The same pointer shows that the held session outlived the pruning. Had it been dropped from
  // the pool, the lookup would have made a new one, and the holder and the next turn would no
  // longer share a socket.
  auto again = session(SessionKey{"http://prune", "held", "k", {}});
  EXPECT_EQ(again, held[0]);
  // Headers are part of the key: with the same URL, thread and API key, one extra header is enough
  // to get a separate session.
  EXPECT_NE(session(SessionKey{"http://prune", "held", "k", {{"x", "1"}}}), held[0]);
}

// --- turns through the fake server ---------------------------------------------------

using Outcome = kelvo_fake_model_server::TurnOutcome;

// The id given here is what a later incremental request must name as previous_response_id.
std::string created(std::string_view id) {
  return kelvo_base::to_json_string(Json{{"type", "response.created"}, {"response", Json{{"id", std::string(id)}}}});
}
std::string delta(std::string_view text) {
  return kelvo_base::to_json_string(
      Json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", std::string(text)}});
}
// The output is empty even when deltas were sent before it. A turn that follows such a response
// therefore has only the earlier input as its prefix, with no assistant item to replay.
std::string completed(std::string_view id) {
  return kelvo_base::to_json_string(Json{
      {"type", "response.completed"}, {"response", Json{{"id", std::string(id)}, {"status", "completed"}, {"output", Json::array()}}}});
}

// Gives each test its own server, and takes the thread id from the test's name, so a session left
// in the pool by one test is not picked up by another.
class ResponsesWebSocketTurns : public ::testing::Test {
 protected:
  // The texts count up from "say 0", so request(2) begins with all of request(1) and is a true
  // continuation of it. Tests rely on this to get incremental requests.
  AgentInferenceRequest request(int user_messages = 1) {
    AgentInferenceRequest r;
    r.model.provider = "openai";
    r.model.model = "gpt-5";
    for (int i = 0; i < user_messages; ++i) r.transcript.emplace_back(tr::UserMessage::from_text("say " + std::to_string(i)));
    return r;
  }
  Outcome run(AgentInferenceRequest r, bool compact = false, const std::string& suffix = "") {
    // A new engine on every call, so a connection reused between two runs must have come from the
    // session pool and not from the engine. The trailing slash in the URL is deliberate input:
    // this_session looks the session up without it.
    auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1/");
    std::string thread = ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
    kelvo_api::inference_engine::InferenceTurnContext context;
    context.thread_id = thread;
    if (!compact) return runtime.block_on(kelvo_fake_model_server::run_turn(engine, std::move(r), std::move(context)));
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame while it is suspended. On this path an exception ends up as text in
    // error alone; failure is not filled in.
    return runtime.block_on([](auto engine, AgentInferenceRequest r, auto context) -> kelvo_base::Task<Outcome> {
      Outcome out;
      try {
        auto stream = std::move(*co_await engine->compact_turn(std::move(context), std::move(r)));
        while (auto e = co_await stream->next()) out.events.push_back(kelvo_fake_model_server::event_json(*e));
      } catch (const std::exception& e) {
        out.error = e.what();
      }
      co_return out;
    }(engine, std::move(r), std::move(context)));
  }
  // The key has to equal the one the engine builds, with the slash trimmed and no extra headers,
  // or the pool would hand out a fresh session and the asserts would look at the wrong one. Runs
  // given a suffix use another thread and are not found here.
  std::shared_ptr<Session> this_session() {
    std::string thread = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return session(SessionKey{server.base_url() + "/v1", thread, "sk-test-key", {}});
  }
  // The list grows over the life of the server, across connections, so a test that loops has to
  // count from where it stood before.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const auto& m : server.websocket_messages()) out.push_back(kelvo_base::parse_json(m));
    return out;
  }

  // Set for the whole fixture so that the transport depends neither on the server's address nor on
  // the environment the tests are started in. Members are destroyed in reverse order, so the
  // server goes first and this setting last.
  ScopedEnv transport{"KELVO_RESPONSES_TRANSPORT", "websocket"};
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeModelServer server;
};

// Cut off right after the colon: a test appends the rest, such as true,"incremental":true}}, to
// state both flags of the expected event.
constexpr const char* kMeta = R"({"ProviderMetadata":{"type":"responses_transport","transport":"websocket","connection_reused":)";

TEST_F(ResponsesWebSocketTurns, ReusesTheConnectionAndSendsOnlyNewInput) {
  // The outer list is one connection and each inner list answers one message of the client, so two
  // turns can be served only if the second stays on the same socket.
  auto ws = ScriptedResponse::websocket({{created("r1"), delta("hel"), delta("lo"), completed("r1")},
                                         {created("r2"), completed("r2")}});
  ws.header("x-request-id", "req-ws");
  server.enqueue(ws);
  auto first = run(request(1));
  ASSERT_EQ(first.error, "");
  ASSERT_GE(first.events.size(), 4u);
  // The transport event comes before any text. The first turn had to connect and had nothing to
  // continue from, so both flags are false.
  EXPECT_EQ(first.events[0], std::string(kMeta) + R"(false,"incremental":false}})");
  EXPECT_EQ(first.events[1], R"({"MessageDelta":{"text":"hel"}})");
  EXPECT_EQ(first.events.back(), R"({"Completed":{"stop_reason":"completed","provider_response_id":"r1"}})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(requests[0].header("openai-beta"), "responses_websockets=2026-02-06");
  EXPECT_EQ(requests[0].header("session_id"), "ReusesTheConnectionAndSendsOnlyNewInput");
  // The id comes from a header of the handshake response, which is kept on the session.
  EXPECT_EQ(this_session()->provider_request_id, "req-ws");

  // The new input is "say 0", "say 1". The first request sent "say 0" and r1 had no output items,
  // so the known prefix is one item long and only "say 1" is left to send.
  auto second = run(request(2));
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.events[0], std::string(kMeta) + R"(true,"incremental":true}})");
  EXPECT_EQ(server.requests().size(), 1u);  // no new handshake
  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("type")->get_string(), "response.create");
  EXPECT_FALSE(messages[0].contains("previous_response_id"));
  EXPECT_EQ(messages[1].find("previous_response_id")->get_string(), "r1");
  ASSERT_EQ(messages[1].find("input")->size(), 1u);
  EXPECT_EQ(kelvo_base::to_json_string(messages[1].find("input")->get_array()[0].at("content")),
            R"([{"type":"input_text","text":"say 1"}])");
}

// A request that begins with input an earlier one kept goes whole over a new
// socket as the same bytes as its tree's: the kept part as its kept text,
// the type after it. (Each request keeps its input up to its last prompt,
// so even the first sends its beginning as kept text: its bytes are checked
// against the message's own tree written anew.)
TEST_F(ResponsesWebSocketTurns, AKeptInputIsSentWholeAsItsTreeIsWritten) {
  std::vector<std::string> bodies;
  // The suffix gives each run a thread, and so a session, of its own. Without it the second run
  // could reuse the first one's socket and last response instead of sending its input whole.
  for (const char* suffix : {"-fresh", "-kept", "-kept-again"}) {
    server.enqueue(ScriptedResponse::websocket({{created("r1"), completed("r1")}}));
    auto r = request(1);
    // The quotes need escaping in JSON, so a kept text that was escaped twice or not at all would
    // change the bytes.
    r.transcript.emplace_back(tr::AssistantMessage{kelvo_base::SharedText("between, with \"quotes\""), std::nullopt});
    r.transcript.emplace_back(tr::UserMessage::from_text("say 1"));
    r.transcript.emplace_back(tr::UserMessage::from_text("say 2"));
    ASSERT_EQ(run(std::move(r), false, suffix).error, "");
    // The conversation's own name (its session and cache key) aside.
    std::string body = server.websocket_messages().back();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(suffix);
    // The names differ in length and content between runs, so they are masked before comparing.
    // The search goes on from the replaced spot and ends, since "T" cannot contain the name.
    for (auto at = body.find(name); at != std::string::npos; at = body.find(name, at)) body.replace(at, name.size(), "T");
    bodies.push_back(std::move(body));
  }
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(bodies[2], bodies[0]);
  const Json parsed = kelvo_base::parse_json(bodies[1]);
  // Parsing and writing again must give the same bytes, which ties the spliced text to the form
  // the JSON writer itself produces. The four input items are three prompts and the assistant
  // message.
  EXPECT_EQ(kelvo_base::to_json_string(parsed), bodies[1]);
  EXPECT_EQ(parsed.find("type")->get_string(), "response.create");
  EXPECT_EQ(parsed.find("input")->size(), 4u);
}

TEST_F(ResponsesWebSocketTurns, ExtraHeadersReplaceFixedOnesOfTheSameName) {
  server.enqueue(ScriptedResponse::websocket({{created("r1"), completed("r1")}}));
  // The name is written in another case than the fixed header, so the replacement has to ignore
  // case. The engine is built here because run() has no way to pass extra headers.
  auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1", {},
                                                       {{"Session_ID", "mine"}, {"x-extra", "1"}});
  kelvo_api::inference_engine::InferenceTurnContext context;
  context.thread_id = "th-extra";
  auto out = runtime.block_on(kelvo_fake_model_server::run_turn(engine, request(1), std::move(context)));
  ASSERT_EQ(out.error, "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> session_ids;
  // The raw list is walked, not looked up by name, so that a fixed session_id sent next to the
  // extra one would show up as a second value.
  for (const auto& [name, value] : requests[0].headers) {
    if (kelvo_base::equals_ignore_ascii_case(name, "session_id")) session_ids.push_back(value);
  }
  EXPECT_EQ(session_ids, std::vector<std::string>{"mine"});
  EXPECT_EQ(requests[0].header("x-extra"), "1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-key");
}

// A 426 to the handshake makes the same turn go on over SSE, while a 401 fails the turn, since the
// same key would be refused there too.
TEST_F(ResponsesWebSocketTurns, RefusalsFallBackOrFail) {
  // Both answers are used up by one turn: the first refuses the upgrade, the second serves the SSE
  // request that follows.
  server.enqueue(ScriptedResponse::text(426, "upgrade required", "text/plain"));
  server.enqueue(kelvo_fake_model_server::responses_text("over sse"));
  auto out = run(request());
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"over sse"}})");
  // The pooled object itself, not a copy: its cool-down is read here and cleared below to steer
  // later turns.
  auto s = this_session();
  ASSERT_TRUE(s->disabled_until);
  EXPECT_GT(*s->disabled_until, std::chrono::steady_clock::now() + std::chrono::seconds(290));
  // Within the cool-down the next turn goes straight to SSE.
  server.enqueue(kelvo_fake_model_server::responses_text("again"));
  ASSERT_EQ(run(request()).error, "");
  auto requests = server.requests();
  // One refused upgrade, its SSE fallback, and one direct SSE request. A fourth would mean the
  // cool-down was ignored and the socket tried again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("upgrade"), "websocket");
  EXPECT_FALSE(requests[1].header("upgrade"));
  EXPECT_FALSE(requests[2].header("upgrade"));

  // Without this the next turn would go to SSE and never meet the handshake refusal it is meant to
  // test.
  s->disabled_until.reset();
  server.enqueue(ScriptedResponse::text(401, R"({"error":{"message":"bad key sk-test-key"}})"));
  auto denied = run(request());
  ASSERT_TRUE(denied.failure);
  EXPECT_EQ(denied.failure->kind, pe::ProviderFailureKind::Authentication);
  // The server's text repeats the API key, and it must be gone from the message that reaches the
  // caller. A refused key also starts no cool-down, as the last check shows.
  EXPECT_EQ(denied.failure->message.find("sk-test-key"), std::string::npos);
  EXPECT_FALSE(s->disabled_until);
}

TEST_F(ResponsesWebSocketTurns, BrokenSocketsFailAndCoolDown) {
  // Long enough that a loaded machine still delivers the two frames before the silence counts.
  ScopedEnv idle("KELVO_RESPONSES_STREAM_IDLE_TIMEOUT_MS", "500");
  server.enqueue(ScriptedResponse::websocket({{created("r1"), delta("partial")}}));  // then silence
  auto out = run(request());
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
  EXPECT_EQ(out.failure->message, "Responses WebSocket idle timeout");
  // The id from response.created is kept with the failure although the response never completed,
  // and the text received so far has already been handed on.
  EXPECT_EQ(out.failure->response_id, "r1");
  EXPECT_EQ(out.events.back(), R"({"MessageDelta":{"text":"partial"}})");
  auto s = this_session();
  EXPECT_TRUE(s->disabled_until);
  // A socket that went silent must not return to use: late frames of r1 could be read as the
  // answer to the next request.
  EXPECT_FALSE(s->socket);

  struct Case {
    std::vector<std::string> replies;
    pe::ProviderFailureKind kind;
    std::string message;
  };
  // Messages are compared only up to the expected length, because the invalid event's message goes
  // on with details after the colon.
  const Case cases[] = {
      {{created("r2"), std::string(kelvo_fake_model_server::kWebSocketClose)},
       pe::ProviderFailureKind::StreamInterrupted,
       "Responses WebSocket closed before response.completed"},
      {{"not json"}, pe::ProviderFailureKind::Protocol, "invalid Responses WebSocket event: "},
  };
  for (const auto& c : cases) {
    // The failure before this one set the cool-down, which would send the turn to SSE and past the
    // scripted socket.
    s->disabled_until.reset();
    server.enqueue(ScriptedResponse::websocket({c.replies}));
    auto broken = run(request());
    ASSERT_TRUE(broken.failure) << c.message;
    EXPECT_EQ(broken.failure->kind, c.kind);
    EXPECT_EQ(broken.failure->message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(ResponsesWebSocketTurns, StalePreviousResponseIsResentInFull) {
  std::string stale = R"({"type":"error","error":{"code":"previous_response_not_found","message":"gone"}})";
  // Three replies on one connection for two turns: the second turn uses up both the stale error
  // and the answer to its resent request.
  server.enqueue(ScriptedResponse::websocket({{created("r1"), completed("r1")},
                                              {stale},
                                              {created("r2"), delta("ok"), completed("r2")}}));
  ASSERT_EQ(run(request(1)).error, "");
  auto out = run(request(2));
  ASSERT_EQ(out.error, "");
  // Both attempts are visible as transport events. The connection stays reused while incremental
  // changes from true to false, and the stale error itself does not reach the caller as a failure.
  EXPECT_EQ(out.events[0], std::string(kMeta) + R"(true,"incremental":true}})");
  EXPECT_EQ(out.events[1], std::string(kMeta) + R"(true,"incremental":false}})");
  EXPECT_EQ(out.events[2], R"({"MessageDelta":{"text":"ok"}})");
  auto messages = sent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[1].contains("previous_response_id"));
  EXPECT_FALSE(messages[2].contains("previous_response_id"));
  // The resend carries both prompts again, since the server no longer knows the first.
  EXPECT_EQ(messages[2].find("input")->size(), 2u);
}

TEST_F(ResponsesWebSocketTurns, FailedResponsesAndCompactionOverTheSocket) {
  std::string failed = R"({"type":"response.failed","response":{"id":"r1","error":{"code":"server_error","message":"oops"}}})";
  Json boundary{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "xyz"}};
  // The compaction item comes twice, in its done event and in the completed output, on the same
  // connection that just carried a failed response.
  server.enqueue(ScriptedResponse::websocket(
      {{created("r1"), failed},
       {kelvo_base::to_json_string(Json{{"type", "response.output_item.done"}, {"item", boundary}}),
        kelvo_base::to_json_string(
            Json{{"type", "response.completed"}, {"response", Json{{"id", "c1"}, {"output", Json::array({boundary})}}}})}}));
  auto out = run(request());
  ASSERT_EQ(out.error, "");  // a failed response is an event, not an error
  EXPECT_NE(out.events.back().find("oops"), std::string::npos);
  // The failure belongs to the response, not to the connection: the socket is kept, and r1 is
  // recorded as the last response.
  EXPECT_TRUE(this_session()->socket);
  EXPECT_EQ(this_session()->last_response->response_id, "r1");

  auto compacted = run(request(2), true);
  ASSERT_EQ(compacted.error, "");
  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  auto& input = messages[1].find("input")->get_array();
  // Compaction is asked for with a closing input item, so the trigger has to be the last one. The
  // single handshake shows that it shared the socket of the failed turn.
  EXPECT_EQ(input.back().find("type")->get_string(), "compaction_trigger");
  EXPECT_EQ(server.requests().size(), 1u);
}

// One run leads to two requests: the engine answers the server's search call itself and continues
// within the same turn, so the caller sees a single Completed event, that of r2.
TEST_F(ResponsesWebSocketTurns, ClientToolSearchContinuesOnTheSameSocket) {
  Json call{{"type", "tool_search_call"}, {"id", "ts1"},         {"call_id", "s1"},
            {"execution", "client"},      {"status", "completed"}, {"arguments", Json{{"query", "grep"}}}};
  server.enqueue(ScriptedResponse::websocket(
      {{kelvo_base::to_json_string(Json{{"type", "response.output_item.done"}, {"item", call}}),
        kelvo_base::to_json_string(Json{{"type", "response.completed"},
                                        {"response", Json{{"id", "r1"}, {"status", "completed"}, {"output", Json::array({call})}}}})},
       {created("r2"), delta("found it"), completed("r2")}}));
  auto r = request();
  r.model.model = "gpt-5.4";
  r.runtime.tool_search.mode = kelvo_api::inference_request::ToolSearchMode::Auto;
  r.tools = {{"grep", "search file contents", kelvo_base::parse_json(R"({"type":"object"})")}};
  auto out = run(r);
  ASSERT_EQ(out.error, "");
  std::vector<std::string> metas;
  for (const auto& e : out.events) {
    // Stripping the common prefix leaves just the two flags, so the whole history of the turn can
    // be compared as a short list.
    if (e.starts_with(kMeta)) metas.push_back(e.substr(std::string_view(kMeta).size()));
  }
  EXPECT_EQ(metas, (std::vector<std::string>{R"(false,"incremental":false}})", R"(true,"incremental":true}})"}));
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"completed","provider_response_id":"r2"}})");
  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].find("previous_response_id")->get_string(), "r1");
  // The search call is part of r1's output and so already known to the server; only its result is
  // new.
  ASSERT_EQ(messages[1].find("input")->size(), 1u);
  EXPECT_EQ(messages[1].find("input")->get_array()[0].find("type")->get_string(), "tool_search_output");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The done events and the completed response repeat the whole answer: past
// the message bound they still complete, while any other message over it is
// refused.
TEST_F(ResponsesWebSocketTurns, AnAnswerPast16MiBCompletesAndOtherLongMessagesAreRefused) {
  // The line is 37 bytes and the loop stops at 17825823, just past 17 MiB. Quotes, newlines and a
  // two-byte character make the escaped text differ from the raw one, so offsets into one do not
  // fit the other.
  std::string text;
  while (text.size() < (std::size_t{17} << 20)) text += "a line of a long answer, \"quoted\" \xc3\xa9\n";
  const Json message{
      {"type", "message"},
      {"id", "msg_1"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content", Json::array({Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
  // The expected record is the same in all cases. When the completed response lists no output, the
  // item from the done event has to fill it.
  const std::string record =
      kelvo_base::to_json_string(Json{{"id", "r1"}, {"status", "completed"}, {"output", Json::array({message})}});
  std::vector<std::string> replies{created("r1")};
  // Eighteen deltas, the last of 31 bytes. Each 1 MiB step moves the cut back 4 bytes within the
  // 37-byte line, and none of the 17 cuts falls inside the two-byte character. Changing the line
  // or the step may split it and make a delta invalid UTF-8.
  for (std::size_t at = 0; at < text.size(); at += std::size_t{1} << 20) {
    replies.push_back(delta(text.substr(at, std::size_t{1} << 20)));
  }
  replies.push_back(kelvo_base::to_json_string(
      Json{{"type", "response.output_text.done"}, {"item_id", "msg_1"}, {"output_index", 0}, {"text", text}}));
  replies.push_back(kelvo_base::to_json_string(Json{{"type", "response.output_item.done"}, {"item", message}}));
  auto s = this_session();
  // In frames of a few kilobytes or each message in one frame; the completed
  // response listing its output, or not (the done event's item stands).
  struct Case {
    bool whole_frames;
    bool listed;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.whole_frames ? "whole frames" : "fragments") + (c.listed ? ", listed" : ", not listed"));
    std::vector<std::string> answer = replies;
    answer.push_back(kelvo_base::to_json_string(Json{
        {"type", "response.completed"},
        {"response",
         Json{{"id", "r1"}, {"status", "completed"}, {"output", c.listed ? Json::array({message}) : Json::array()}}}}));
    ScriptedResponse ws = ScriptedResponse::websocket({std::move(answer)});
    ws.websocket_whole_frames = c.whole_frames;
    server.enqueue(std::move(ws));
    // Each case needs a new connection to reach its own script, and a request sent whole. A socket
    // left from the case before has no replies left.
    s->socket.reset();
    s->last_response.reset();
    s->disabled_until.reset();
    auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1/");
    kelvo_api::inference_engine::InferenceTurnContext context;
    context.thread_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string streamed;
    auto out = runtime.block_on(
        kelvo_fake_model_server::run_turn(engine, request(), std::move(context), [&](const InferenceEvent& e) {
          // Transport events are ProviderMetadata as well; only the response record has an output
          // member, which tells the two apart.
          if (const auto* m = std::get_if<ev::ProviderMetadata>(&e); m && m->value.get().find("output")) {
            return "record " + kelvo_base::to_json_string(m->value.get());
          }
          if (const auto* d = std::get_if<ev::MessageDelta>(&e)) streamed += d->text;
          if (const auto* c = std::get_if<ev::CompletionMetadata>(&e))
            return "completed " + c->provider_response_id.value_or("");
          // Spelled as a std::string so that all returns of the lambda deduce the same type.
          return std::string("other");
        }));
    ASSERT_EQ(out.error, "");
    // Compared inside EXPECT_TRUE so that a mismatch prints sizes and not two texts of 17 MiB.
    EXPECT_TRUE(streamed == text) << streamed.size() << " bytes streamed";
    std::vector<std::string> records;
    for (auto& e : out.events) {
      if (e.starts_with("record ")) records.push_back(e.substr(7));
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0] == record) << records[0].size() << " bytes, not " << record.size();
    EXPECT_EQ(out.events.back(), "completed r1");
    ASSERT_TRUE(s->last_response);
    ASSERT_EQ(s->last_response->items().size(), 1u);
    // The session must hold the full item even when only the done event brought it, or the next
    // request could not be matched against it.
    EXPECT_TRUE(s->last_response->items()[0] == message);
    EXPECT_TRUE(s->socket);
  }

  // A delta, a message that names no type, and a done event whose type is
  // not its first member hold no repeated answer: held, and refused.
  const std::string long_text((std::size_t{17} << 20), 'x');
  const std::string runaways[] = {
      delta(long_text),
      kelvo_base::to_json_string(Json{{"item_id", "msg_1"}, {"delta", long_text}}),
      kelvo_base::to_json_string(
          Json{{"item_id", "msg_1"}, {"type", "response.output_text.done"}, {"text", long_text}}),
  };
  s->socket.reset();  // each answer below comes on a connection of its own
  for (const auto& runaway : runaways) {
    for (const bool whole_frames : {false, true}) {
      // Only the cool-down is cleared here, so the loop relies on each refusal to have dropped the
      // socket; otherwise the next request would not reach its own script.
      s->disabled_until.reset();
      ScriptedResponse ws = ScriptedResponse::websocket({{created("r2"), runaway}});
      ws.websocket_whole_frames = whole_frames;
      server.enqueue(std::move(ws));
      auto refused = run(request());
      ASSERT_TRUE(refused.failure) << runaway.substr(0, 60);
      EXPECT_EQ(refused.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
      EXPECT_EQ(refused.failure->message,
                "WebSocket read failed: The WebSocket message exceeded the locally configured limit");
      EXPECT_TRUE(s->disabled_until);
    }
  }
}

// A long answer's items are what the next turn's request is compared with:
// kept once, in the record and for the comparison alike, however they came
// (a done event, the completed response alone, or both).
TEST_F(ResponsesWebSocketTurns, TheNextTurnContinuesALongAnswer) {
  // 1572864 bytes, or 1.5 MiB: long for one item, yet well below the message bound tested above.
  const std::string text(std::size_t{3} << 19, 'a');  // past the size at which a done item is kept as text
  // The items have just the members that a replayed assistant message can supply, the phase among
  // them, so they can compare equal to what the next request writes.
  auto answer = [](std::string_view phase, std::string_view said) {
    return Json{{"type", "message"},
                {"role", "assistant"},
                {"phase", std::string(phase)},
                {"content", Json::array({Json{{"type", "output_text"}, {"text", std::string(said)}}})}};
  };
  const Json note = answer("commentary", "looking");
  const Json message = answer("final_answer", text);
  auto done = [](const Json& item) {
    return kelvo_base::to_json_string(Json{{"type", "response.output_item.done"}, {"item", item}});
  };
  auto completed_with = [](Json output) {
    return kelvo_base::to_json_string(Json{
        {"type", "response.completed"}, {"response", Json{{"id", "r1"}, {"status", "completed"}, {"output", output}}}});
  };
  struct Case {
    const char* name;
    std::vector<std::string> replies;
  };
  const Json both = Json::array({note, message});
  // The short note and the long message take different routes: both by done events and listed,
  // both by done events alone, or the long one only in the completed response. The same record
  // must come out each time.
  const Case cases[] = {
      {"done events, listed", {created("r1"), done(note), delta(text), done(message), completed_with(both)}},
      {"done events, not listed",
       {created("r1"), done(note), delta(text), done(message), completed_with(Json::array())}},
      {"the long item listed alone", {created("r1"), done(note), delta(text), completed_with(both)}},
  };
  auto s = this_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->socket.reset();
    s->last_response.reset();
    server.enqueue(ScriptedResponse::websocket({c.replies, {created("r2"), completed("r2")}}));
    // Messages of earlier cases are still in the server's list, so this case's two are counted
    // from here.
    const std::size_t before = sent().size();
    auto engine = OpenAiResponsesEngine::new_with_config("sk-test-key", "openai", server.base_url() + "/v1/");
    auto turn = [&](AgentInferenceRequest r) {
      kelvo_api::inference_engine::InferenceTurnContext context;
      context.thread_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      return runtime.block_on(
          kelvo_fake_model_server::run_turn(engine, std::move(r), std::move(context), [](const InferenceEvent& e) {
            if (const auto* m = std::get_if<ev::ProviderMetadata>(&e); m && m->value.get().find("output")) {
              return "record " + kelvo_base::to_json_string(*m->value.get().find("output"));
            }
            return kelvo_fake_model_server::event_json(e);
          }));
    };
    auto first = turn(request(1));
    ASSERT_EQ(first.error, "");
    std::vector<std::string> records;
    for (const auto& e : first.events) {
      if (e.starts_with("record ")) records.push_back(e.substr(7));
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0] == kelvo_base::to_json_string(both)) << records[0].size() << " bytes";
    ASSERT_TRUE(s->last_response);
    EXPECT_TRUE(s->last_response->output.get() == both);

    // The transcript replays the prompt and both answers with their phases, then adds one prompt.
    // One input item and two output items match the prefix, which leaves only "say 1" to send.
    AgentInferenceRequest next = request(1);
    next.transcript.emplace_back(tr::AssistantMessage{"looking", std::string("commentary")});
    next.transcript.emplace_back(tr::AssistantMessage{text, std::string("final_answer")});
    next.transcript.emplace_back(tr::UserMessage::from_text("say 1"));
    auto second = turn(std::move(next));
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.events.at(0), std::string(kMeta) + R"(true,"incremental":true}})");
    auto messages = sent();
    ASSERT_EQ(messages.size(), before + 2);
    EXPECT_EQ(messages.back().find("previous_response_id")->get_string(), "r1");
    ASSERT_EQ(messages.back().find("input")->size(), 1u);
    EXPECT_EQ(kelvo_base::to_json_string(messages.back().find("input")->get_array()[0].at("content")),
              R"([{"type":"input_text","text":"say 1"}])");
  }
}

// Nothing is queued, so the server's built-in reply is used for both turns. The text is the second
// event because the transport event comes first.
TEST_F(ResponsesWebSocketTurns, TheFakeServerAnswersOverTheSocketByDefault) {
  for (int turn = 1; turn <= 2; ++turn) {
    auto out = run(request(turn));
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.events.at(1), R"({"MessageDelta":{"text":"hello from kelvo"}})");
    EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"completed","provider_response_id":"resp_fake"}})");
  }
  EXPECT_EQ(server.requests().size(), 1u);  // one handshake, two turns
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
