#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_ext_anthropic/kelvo_ext_anthropic.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_anthropic;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_fake_model_server::sse_frame;
namespace tr = kelvo_api::transcript;
namespace tc = kelvo_api::tools::tool_choice;
namespace pe = kelvo_api::provider_error;
using namespace std::chrono_literals;

kelvo_api::tools::ToolSpec tool(std::string name) {
  return {std::move(name), "d", kelvo_base::parse_json(R"({"type":"object"})")};
}

AgentInferenceRequest request(std::string model = "claude-sonnet-4-5") {
  AgentInferenceRequest r;
  r.model.provider = "anthropic";
  r.model.model = std::move(model);
  r.transcript.push_back(tr::UserMessage{"hi", {}});
  return r;
}

std::string body(const AgentInferenceRequest& r) { return kelvo_base::to_json_string(build_anthropic_request(r)); }

TEST(AnthropicRequest, KeysAndCacheMarkers) {
  auto r = request();
  r.instructions.system = "sys";
  r.instructions.developer_context = "  ctx  ";
  r.output.temperature = 0.7f;
  r.reasoning = {true, "minimal"};
  r.runtime.auto_compact_token_limit = 20000;
  EXPECT_EQ(body(r),
            R"({"model":"claude-sonnet-4-5","max_tokens":4096,"stream":true,"cache_control":{"type":"ephemeral"},)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
            R"("system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}},{"type":"text","text":"ctx"}],)"
            R"("temperature":0.699999988079071,"output_config":{"effort":"low"},)"
            R"("context_management":{"edits":[{"type":"compact_20260112","trigger":{"type":"input_tokens","value":50000}}]}})");
  EXPECT_EQ(anthropic_betas(r), (std::vector<std::string>{"compact-2026-01-12"}));

  auto mid = request("claude-opus-4-8");
  mid.instructions.developer_context = "ctx";
  mid.output.temperature = 0.5f;
  EXPECT_EQ(body(mid),
            R"({"model":"claude-opus-4-8","max_tokens":4096,"stream":true,)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]},)"
            R"({"role":"system","content":[{"type":"text","text":"ctx"}]}]})");
  EXPECT_EQ(anthropic_betas(mid), (std::vector<std::string>{"mid-conversation-system-2026-04-07"}));
}

TEST(AnthropicRequest, UserImagesGoAsImageBlocks) {
  auto r = request();
  r.transcript = {tr::UserMessage{"look", {{"data:image/jpeg;base64,/9j/AA=="},
                                           {"https://example.com/a.png"},
                                           {"data:image/png;base64,"},
                                           {"file:///etc/passwd"}}}};
  EXPECT_NE(body(r).find(R"("messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
                         R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/AA=="}},)"
                         R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}]}])"),
            std::string::npos)
      << body(r);
}

// The API takes only names matching ^[a-zA-Z0-9_-]{1,64}$ and refuses the
// whole request otherwise: longer or odd names (an MCP server's) are offered,
// called and replayed under names it takes, and map back to their tools.
TEST(AnthropicRequest, ToolNamesTheApiRefusesAreOfferedUnderNamesItTakes) {
  const std::string long_a = "mcp__deploy__fetch_the_complete_deployment_protection_settings_of_the_project_now";
  const std::string long_b = "mcp__deploy__fetch_the_complete_deployment_protection_settings_of_the_project_again";
  const std::string odd = "mcp__files__read/dir:all";
  const std::string plain = "mcp.read";
  auto r = request();
  r.tools = {tool(long_a), tool(long_b), tool(odd), tool(plain)};
  r.transcript = {tr::UserMessage{"go", {}}, tr::ToolCallRecord{"t1", long_b, "{}"},
                  tr::ToolResultRecord{"t1", std::nullopt, "ok", std::nullopt, false}};
  const Json sent = kelvo_base::parse_json(body(r));
  std::vector<std::string> names;
  for (const Json& t : sent.at("tools").get_array()) names.push_back(t.at("name").get_string());
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), 64u) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << name;
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(names[3], "mcp__read");  // a name the API takes is left as it is
  EXPECT_EQ(sent.at("messages")[1].at("content")[0].at("name").get_string(), names[1]);
  EXPECT_EQ(canonical_tool_name(names[0], r.tools), long_a);
  EXPECT_EQ(canonical_tool_name(names[1], r.tools), long_b);
  EXPECT_EQ(canonical_tool_name(names[2], r.tools), odd);
  EXPECT_EQ(anthropic_tool_name(long_a), names[0]) << "the same in every request";
}

TEST(AnthropicRequest, ToolsNamesAndResults) {
  auto r = request();
  r.transcript = {tr::UserMessage{"old", {}}, tr::ContextCompactionRecord{"S"},
                  tr::ToolCallRecord{"t1", "mcp.read", "[1]"},
                  tr::ToolResultRecord{"t1", std::nullopt, "ok", std::nullopt, false},
                  tr::ToolCallRecord{"t2", "mcp.read", "{}"}};
  r.tools = {tool("mcp.read"), tool("mcp__read")};
  r.tool_choice = tc::Specific{"mcp__read"};
  EXPECT_EQ(body(r),
            R"({"model":"claude-sonnet-4-5","max_tokens":4096,"stream":true,"cache_control":{"type":"ephemeral"},"messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"Context summary:\nS"}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"mcp__read","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"mcp__read","input":{}}]},)"
            R"x({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"(no tool result was recorded for this call)","is_error":true}]}],)x"
            R"("tools":[{"name":"mcp__read","description":"d","input_schema":)" +
                kelvo_base::to_json_string(tool("x").normalized_for_model().parameters) +
                R"(},{"name":"mcp__read_2","description":"d","input_schema":)" +
                kelvo_base::to_json_string(tool("x").normalized_for_model().parameters) +
                R"(}],"tool_choice":{"type":"tool","name":"mcp__read_2"}})");
  EXPECT_EQ(canonical_tool_name("mcp__read", r.tools), "mcp.read");
  EXPECT_EQ(canonical_tool_name("mcp__read_2", r.tools), "mcp__read");
  EXPECT_EQ(canonical_tool_name("other", r.tools), "other");

  auto fable = request("claude-fable-5-1");
  fable.tools = {tool("a")};
  fable.tool_choice = tc::Any{};
  EXPECT_NE(body(fable).find(R"("tool_choice":{"type":"auto"})"), std::string::npos);
  Json payload{{"__view_image", Json{{"image_url", "data:image/png;base64,aGk="}}}};
  EXPECT_EQ(kelvo_base::to_json_string(tool_result_content(tr::ToolResultRecord{"x", std::nullopt, "", payload, false})),
            R"([{"type":"text","text":""},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGk="}}])");
}

// A conversation whose requests share their turn's transcript, as a
// thread's rounds do: each request's body, written from the messages kept
// of the earlier ones, is the body written whole.
struct Conversation {
  AgentInferenceRequest base = request();
  tr::SharedItems items;

  explicit Conversation(std::string model = "claude-sonnet-4-5") : base(request(std::move(model))) {
    base.transcript = tr::SharedItems();
    base.tools = {tool("mcp.read"), tool("shell")};
  }
  // The request of the transcript as it stands: its body as written whole.
  std::string send() {
    AgentInferenceRequest q = base;
    q.transcript = items;
    const std::string whole = body(q);
    EXPECT_EQ(write_anthropic_request(q), whole);
    return whole;
  }
  // A turn: its prompt, a call answered in a second round, and the answer.
  void turn(const std::string& tag, bool answered = true) {
    items.push_back(tr::UserMessage::from_text("ask-" + tag));
    send();
    items.push_back(tr::ToolCallRecord{"call-" + tag, "mcp.read", R"({"path":")" + tag + R"("})"});
    if (answered) {
      items.push_back(tr::ToolResultRecord{"call-" + tag, std::nullopt, "read " + tag, std::nullopt, false});
    }
    send();
    items.push_back(tr::AssistantMessage{"answer-" + tag, {}});
  }
};

// Each case changes the conversation after a few turns in a way that the
// messages kept of the earlier requests must not outlive; the next requests
// are still the bodies written whole, and show the change.
TEST(AnthropicRequest, KeptMessagesStandOnlyWhileTheyBeginTheRequest) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> change;
    const char* shown;  // in the next request's body
  };
  const std::vector<Case> cases = {
      {"an item below the kept ones edited in place",
       [](Conversation& c) { c.items.edit()[2] = tr::AssistantMessage{"changed-answer", {}}; }, "changed-answer"},
      {"an item removed",
       [](Conversation& c) {
         auto& items = c.items.edit();
         items.erase(items.begin() + 3);  // the first turn's result: its call goes unanswered
       },
       R"x("tool_use_id":"call-0","content":"(no tool result was recorded for this call)")x"},
      {"the same items in a buffer of their own, one changed",
       [](Conversation& c) {
         std::vector<tr::TranscriptItem> copy(c.items.begin(), c.items.end());
         copy[0] = tr::UserMessage::from_text("ask-rewritten");
         c.items = tr::SharedItems(std::move(copy));
       },
       "ask-rewritten"},
      {"a compaction", [](Conversation& c) { c.items.push_back(tr::ContextCompactionRecord{"the summary"}); },
       R"(Context summary:\nthe summary)"},
      {"a call written unanswered answered later",
       [](Conversation& c) {
         c.items.push_back(tr::ToolResultRecord{"call-open", std::nullopt, "late result", std::nullopt, false});
       },
       "late result"},
      {"the tools renamed", [](Conversation& c) { c.base.tools = {tool("mcp__read"), tool("mcp.read")}; },
       R"("id":"call-0","name":"mcp__read_2")"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Conversation c;
    c.items.push_back(tr::UserMessage::from_text(std::string("context for ") + test.name));
    c.turn("0");
    c.items.push_back(tr::UserMessage::from_text("ask-open"));
    c.items.push_back(tr::ToolCallRecord{"call-open", "shell", "{}"});
    c.items.push_back(tr::AssistantMessage{"gave up", {}});
    c.turn("1");
    c.turn("2");
    test.change(c);
    c.items.push_back(tr::UserMessage::from_text("ask-after"));
    const std::string next = c.send();
    EXPECT_NE(next.find(test.shown), std::string::npos) << next;
    c.turn("3");
  }
}

// A thread of many turns, with the developer context the newer models take
// as the last message, and a second conversation between its requests.
TEST(AnthropicRequest, KeptMessagesOfTwoConversationsWriteEachWhole) {
  Conversation a("claude-opus-4-8");
  a.base.instructions.developer_context = "ctx";
  Conversation b;
  for (int n = 0; n < 12; ++n) {
    a.turn("a" + std::to_string(n), n % 3 != 0);
    b.turn("b" + std::to_string(n));
  }
  a.items.push_back(tr::UserMessage::from_text("ask-last"));
  const std::string last = a.send();
  EXPECT_NE(last.find(R"("text":"ask-last","cache_control":{"type":"ephemeral"}}]},{"role":"system")"),
            std::string::npos)
      << last;
}

std::string event_text(const InferenceEvent& e) { return kelvo_base::to_json_string(kelvo_base::to_json(e)); }

std::string af(const Json& data) { return sse_frame(kelvo_base::to_json_string(data), data.find("type")->get_string()); }

std::string sample_stream() {
  return af(Json{{"type", "message_start"},
                 {"message", Json{{"id", "msg_1"}, {"usage", Json{{"input_tokens", 10}, {"cache_read_input_tokens", 30}, {"output_tokens", 1}}}}}}) +
         af(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", Json{{"type", "text"}, {"text", ""}}}}) +
         af(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", Json{{"type", "text_delta"}, {"text", "a"}}}}) +
         af(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", Json{{"type", "text_delta"}, {"text", "b"}}}}) +
         af(Json{{"type", "content_block_stop"}, {"index", 0}}) +
         af(Json{{"type", "content_block_start"}, {"index", 1}, {"content_block", Json{{"type", "tool_use"}, {"id", "tu"}, {"name", "mcp__read"}}}}) +
         af(Json{{"type", "content_block_delta"}, {"index", 1}, {"delta", Json{{"type", "input_json_delta"}, {"partial_json", "[1,"}}}}) +
         af(Json{{"type", "message_delta"}, {"delta", Json{{"stop_reason", "tool_use"}}}, {"usage", Json{{"output_tokens", 5}}}}) +
         af(Json{{"type", "message_stop"}}) + af(Json{{"type", "message_stop"}});
}

TEST(AnthropicStream, EventsAtEverySplit) {
  std::string stream = sample_stream();
  const std::vector<std::string> expected = {
      R"({"MessageDelta":{"text":"a"}})",
      R"({"MessageDelta":{"text":"b"}})",
      R"({"ToolCallStarted":{"id":"tu","name":"mcp.read"}})",
      R"({"ToolCallDelta":{"id":"tu","arguments_delta":"[1,"}})",
      R"({"ToolCallCompleted":{"id":"tu","name":"mcp.read","arguments":"{}"}})",
      R"({"Usage":{"prompt_tokens":40,"completion_tokens":5,"total_tokens":45,"cached_prompt_tokens":30,"cache_creation_prompt_tokens":0,"reasoning_tokens":0,"cache_hit_rate":0.75}})",
      R"({"ProviderMetadata":{"id":"msg_1","usage":{"input_tokens":10,"cache_read_input_tokens":30,"output_tokens":5},"content":[{"type":"text","text":"ab"},{"type":"tool_use","id":"tu","name":"mcp__read","input":{}}],"stop_reason":"tool_use"}})",
      R"({"Completed":{"stop_reason":"tool_use","provider_response_id":"msg_1"}})",
  };
  for (std::size_t split = 0; split <= stream.size(); split += 3) {
    AnthropicStreamState state({tool("mcp.read")});
    kelvo_api::sse::SseDecoder decoder;
    std::vector<std::string> got;
    for (auto part : {std::string_view(stream).substr(0, split), std::string_view(stream).substr(split)}) {
      for (auto& f : decoder.push(part)) {
        for (auto& e : state.push_event_data(f.event, f.data)) got.push_back(event_text(e));
      }
    }
    ASSERT_EQ(got, expected) << split;
    EXPECT_TRUE(state.is_done());
  }
  AnthropicStreamState errors({});
  auto failed = errors.apply("error", Json{{"error", Json{{"type", "overloaded_error"}, {"message", "busy"}}}});
  EXPECT_EQ(event_text(failed.at(0)), R"({"Failed":{"message":"Anthropic stream error (overloaded_error): busy"}})");
  EXPECT_THROW(errors.push_event_data(std::nullopt, "{bad"), pe::ProviderFailureError);
}

// The message record holds each block whole when the stream ends: a
// thinking block with its signature, and a text past a megabyte (its room
// grows page by page) with its citation. A block that starts after the
// stop makes no second record.
TEST(AnthropicStream, TheRecordHoldsEveryBlockWhole) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{3} << 20); ++i) text += "piece " + std::to_string(i) + " of the answer\n";
  AnthropicStreamState state({});
  std::vector<InferenceEvent> events;
  auto apply = [&](const Json& data) {
    for (auto& e : state.apply(data.find("type")->get_string(), data)) events.push_back(std::move(e));
  };
  auto delta = [](int index, Json body) { return Json{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(body)}}; };
  apply(Json{{"type", "message_start"}, {"message", Json{{"id", "msg_2"}}}});
  apply(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", Json{{"type", "thinking"}, {"thinking", "hm"}}}});
  apply(delta(0, Json{{"type", "thinking_delta"}, {"thinking", "m, yes"}}));
  apply(delta(0, Json{{"type", "signature_delta"}, {"signature", "sig"}}));
  apply(Json{{"type", "content_block_stop"}, {"index", 0}});
  apply(Json{{"type", "content_block_start"}, {"index", 1}, {"content_block", Json{{"type", "text"}, {"text", ""}}}});
  for (std::size_t at = 0; at < text.size(); at += 4093) {
    apply(delta(1, Json{{"type", "text_delta"}, {"text", text.substr(at, 4093)}}));
  }
  apply(delta(1, Json{{"type", "citations_delta"}, {"citation", Json{{"cited_text", "c"}}}}));
  apply(Json{{"type", "message_stop"}});
  apply(Json{{"type", "content_block_start"}, {"index", 2}, {"content_block", Json{{"type", "text"}, {"text", "late"}}}});
  apply(Json{{"type", "message_stop"}});
  std::vector<const Json*> records;
  std::string streamed;
  for (const auto& e : events) {
    if (const auto* m = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&e)) records.push_back(&m->value.get());
    if (const auto* d = std::get_if<kelvo_api::inference_events::MessageDelta>(&e)) streamed += d->text;
  }
  EXPECT_EQ(streamed, text + "late");
  ASSERT_EQ(records.size(), 1u);
  const Json expected{{"id", "msg_2"},
                      {"content", Json::array({Json{{"type", "thinking"}, {"thinking", "hmm, yes"}, {"signature", "sig"}},
                                               Json{{"type", "text"}, {"text", text}, {"citations", Json::array({Json{{"cited_text", "c"}}})}}})}};
  EXPECT_TRUE(*records[0] == expected) << kelvo_base::to_json_string(*records[0]).substr(0, 300);
}

using Outcome = kelvo_fake_model_server::TurnOutcome;

kelvo_base::Task<Outcome> run(std::shared_ptr<AnthropicEngine> engine, AgentInferenceRequest r) {
  return kelvo_fake_model_server::run_turn(std::move(engine), std::move(r), {}, event_text);
}

class AnthropicEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnthropicEngine> engine(std::optional<std::string> key = "sk-ant-1") {
    AnthropicEngineOptions o;
    o.base_url = server.base_url();
    o.read_environment = false;
    o.client = kelvo_fake_model_server::direct_client();
    o.sleep = [this](std::chrono::milliseconds d) -> kelvo_base::Task<void> {
      waits.push_back(d);
      co_return;
    };
    return std::make_shared<AnthropicEngine>(std::move(key), std::move(o));
  }
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeModelServer server;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(AnthropicEngineTest, SendsTheExactRequestAndStreams) {
  server.enqueue(kelvo_fake_model_server::anthropic_text("hello from kelvo"));
  auto r = request();
  r.runtime.auto_compact_token_limit = 60000;
  auto out = runtime.block_on(run(engine("  sk-ant-1  "), r));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"hello from kelvo"}})");
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"end_turn","provider_response_id":"msg_fake"}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"x-api-key", "sk-ant-1"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "compact-2026-01-12"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(requests[0].body.size())},
  };
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[0].body, body(r));
}

TEST_F(AnthropicEngineTest, RetriesBeforeTheFirstEventOnly) {
  server.enqueue(ScriptedResponse::event_stream({}));  // an empty body
  server.enqueue(kelvo_fake_model_server::anthropic_text("second"));
  auto out = runtime.block_on(run(engine(), request()));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events[0],
            R"({"ProviderMetadata":{"kind":"reliability_retry_attempt","errorClass":"provider_error","decision":"retry","attempt":1,"delayMs":1000,"cause":"empty_provider_body"}})");
  EXPECT_EQ(out.events[1], R"({"MessageDelta":{"text":"second"}})");
  EXPECT_EQ(server.request_count(), 2u);

  // After the first event a broken stream is not sent again.
  auto cut = kelvo_fake_model_server::anthropic_text("partial");
  cut.body.pop_back();
  server.enqueue(cut);
  auto broken = runtime.block_on(run(engine(), request()));
  ASSERT_TRUE(broken.failure);
  EXPECT_EQ(broken.error, "Anthropic stream closed before message_stop");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(AnthropicEngineTest, StatusFailures) {
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::text(503, "overloaded sk-ant-1"));
  auto out = runtime.block_on(run(engine(), request()));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.error, "Anthropic error 503 Service Unavailable: overloaded <redacted>");
  EXPECT_TRUE(out.failure->retry_budget_exhausted);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));

  server.enqueue(ScriptedResponse::text(400, "bad"));
  auto bad = runtime.block_on(run(engine(), request()));
  EXPECT_EQ(bad.error, "Anthropic error 400 Bad Request: bad");
  EXPECT_EQ(server.request_count(), 4u);

  auto missing = runtime.block_on(run(engine(" "), request()));
  EXPECT_EQ(missing.error, "Anthropic API key is missing; set ANTHROPIC_API_KEY or configure it from the provider menu");
}

// Every attempt meets the same failure: the engine stops after the policy's
// three attempts and marks the failure, so that the turn engine does not
// run the whole loop again (transport failures included).
TEST(AnthropicRetries, EachFailureKindIsSentThreeTimesThenMarkedExhausted) {
  using kelvo_fake_model_server::SendTarget;
  const auto send = [&](SendTarget target) -> kelvo_base::Task<kelvo_fake_model_server::TurnOutcome> {
    AnthropicEngineOptions o;
    o.base_url = target.base_url;
    o.read_environment = false;
    o.client = target.client;
    o.sleep = target.sleep;
    auto running = run(std::make_shared<AnthropicEngine>("sk-ant-1", std::move(o)), request());
    co_return co_await std::move(running);
  };
  EXPECT_EQ(kelvo_fake_model_server::check_three_sends_then_exhausted(kelvo_fake_model_server::send_failure_cases({{"empty body", ScriptedResponse::event_stream({}), false, pe::ProviderFailureKind::StreamInterrupted}}), send),
            std::vector<std::string>{});
}

TEST(AnthropicExtension, Manifest) {
  AnthropicExtension extension(std::nullopt);
  auto m = extension.manifest();
  EXPECT_EQ(m.id, "kelvo-ext-anthropic");
  EXPECT_EQ(m.name, "Anthropic Provider");
  AnthropicEngine engine(std::nullopt);
  EXPECT_EQ(engine.prompt_cache_lifetime(request("claude-x")), std::chrono::seconds(300));
  EXPECT_FALSE(engine.prompt_cache_lifetime(request("Claude-x")));
  EXPECT_FALSE(engine.prompt_cache_lifetime(request("claude")));
}

}  // namespace
