#include <gtest/gtest.h>

#include <memory>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/async/idle.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_ext_openai_chat_completions/chat_messages.hpp"
#include "kelvo_ext_openai_chat_completions/chat_request.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace {

using namespace kelvo_ext_openai_chat_completions;
using kelvo_api::tools::ToolSpec;
using kelvo_base::Json;
namespace tc = kelvo_api::tools::tool_choice;
namespace tr = kelvo_api::transcript;

ToolSpec tool(std::string name) {
  return ToolSpec{std::move(name), "does things", kelvo_base::parse_json(R"({"type":"object","properties":{}})")};
}

AgentInferenceRequest basic_request() {
  AgentInferenceRequest r;
  r.model.provider = "acme";
  r.model.model = "m-1";
  r.transcript.push_back(tr::UserMessage{"hi", {}});
  return r;
}

std::string body_text(const ChatCompletionsRequestConfig& config, const AgentInferenceRequest& request) {
  return kelvo_base::to_json_string(build_chat_request_body(config, request).body);
}

TEST(ChatRequestBody, KeysInWireOrderWithToolsAndLimits) {
  ChatCompletionsRequestConfig config;
  config.include_stream_usage = true;
  config.send_parallel_tool_calls = true;
  auto request = basic_request();
  request.instructions.system = "be brief";
  request.tools = {tool("read.file"), tool("read_file")};
  request.tool_choice = tc::Specific{"read_file"};
  request.reasoning = {true, "high"};
  request.output.max_tokens = 100;
  request.output.temperature = 0.7f;
  request.output.response_format = Json{{"type", "json_object"}};
  auto built = build_chat_request_body(config, request);
  std::string params = kelvo_base::to_json_string(tool("x").normalized_for_model().parameters);
  EXPECT_EQ(kelvo_base::to_json_string(built.body),
            R"({"model":"m-1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high",)"
            R"("tools":[{"type":"function","function":{"name":"read_file","description":"does things","parameters":)" +
                params +
                R"(}},{"type":"function","function":{"name":"read_file_2","description":"does things","parameters":)" +
                params +
                R"(}}],"tool_choice":{"type":"function","function":{"name":"read_file_2"}},"parallel_tool_calls":true,)"
                R"("max_tokens":100,"temperature":0.7,"response_format":{"type":"json_object"}})");
  EXPECT_EQ(built.tool_names.canonical_name("read_file_2"), "read_file");
  EXPECT_EQ(built.prompt_token_estimate, 0u);
}

TEST(ChatRequestBody, NoToolsMeansNoToolKeys) {
  ChatCompletionsRequestConfig config;
  config.send_parallel_tool_calls = true;
  config.use_max_completion_tokens = true;
  auto request = basic_request();
  request.output.max_tokens = 5;
  EXPECT_EQ(body_text(config, request),
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_completion_tokens":5})");
}

TEST(ChatRequestBody, ReasoningStyles) {
  struct Case {
    ChatReasoningStyle style;
    bool enabled;
    std::optional<std::string> level;
    std::string keys;  // what follows "stream":true
  };
  const Case cases[] = {
      {ChatReasoningStyle::ThinkingToggle, true, "medium", R"("thinking":{"type":"enabled"},"reasoning_effort":"high")"},
      {ChatReasoningStyle::ThinkingToggle, true, "minimal", R"("thinking":{"type":"enabled"},"reasoning_effort":"high")"},
      {ChatReasoningStyle::ThinkingToggle, true, "ultra", R"("thinking":{"type":"enabled"},"reasoning_effort":"max")"},
      {ChatReasoningStyle::ThinkingToggle, true, "low", R"("thinking":{"type":"enabled"},"reasoning_effort":"low")"},
      {ChatReasoningStyle::ThinkingToggle, true, std::nullopt, R"("thinking":{"type":"enabled"})"},
      {ChatReasoningStyle::ThinkingToggle, false, "high", R"("thinking":{"type":"disabled"})"},
      {ChatReasoningStyle::ThinkingDisabled, true, "high", R"("thinking":{"type":"disabled"})"},
      {ChatReasoningStyle::ReasoningEffort, false, "high", ""},
      {ChatReasoningStyle::ReasoningEffort, true, "Medium", R"("reasoning_effort":"Medium")"},
  };
  for (const auto& c : cases) {
    ChatCompletionsRequestConfig config;
    config.reasoning_style = c.style;
    auto request = basic_request();
    request.reasoning = {c.enabled, c.level};
    std::string expected = R"({"model":"m-1","messages":[{"role":"user","content":"hi"}],"stream":true)" +
                           (c.keys.empty() ? "" : "," + c.keys) + "}";
    EXPECT_EQ(body_text(config, request), expected) << c.level.value_or("-");
  }
}

TEST(ChatRequestHeaders, SessionHeaderRules) {
  auto request = basic_request();
  request.runtime.prompt_cache_key = "  cache-key  ";
  request.runtime.trace_id = "trace";
  using Headers = std::vector<std::pair<std::string, std::string>>;

  ChatCompletionsRequestConfig openrouter;
  openrouter.provider_id = "OpenRouter";
  openrouter.extra_headers = {{"x-title", "kelvo"}};
  EXPECT_EQ(resolved_request_headers(openrouter, request), (Headers{{"x-title", "kelvo"}, {"x-session-id", "cache-key"}}));

  ChatCompletionsRequestConfig by_host;
  by_host.provider_id = "gateway";
  by_host.base_url = "https://OpenRouter.ai/api/v1";
  EXPECT_EQ(resolved_request_headers(by_host, request), (Headers{{"x-session-id", "cache-key"}}));

  ChatCompletionsRequestConfig already = openrouter;
  already.extra_headers = {{"X-Session-Id", "mine"}};
  EXPECT_EQ(resolved_request_headers(already, request), (Headers{{"X-Session-Id", "mine"}}));

  ChatCompletionsRequestConfig plain;
  plain.provider_id = "local";
  plain.base_url = "http://127.0.0.1:8080/v1";
  EXPECT_TRUE(resolved_request_headers(plain, request).empty());

  ChatCompletionsRequestConfig custom = plain;
  custom.session_header = "x-conversation";
  request.runtime.prompt_cache_key = " ";
  EXPECT_EQ(resolved_request_headers(custom, request), (Headers{{"x-conversation", "trace"}}));

  request.runtime.prompt_cache_key = std::string(300, 'k');
  auto cut = resolved_request_headers(openrouter, request);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].second, std::string(256, 'k'));
}

TEST(ChatRequestEstimate, CountsTextBytesByFour) {
  AgentInferenceRequest empty;
  EXPECT_EQ(estimate_prompt_tokens(empty, {}), 1u);
  AgentInferenceRequest nine;
  nine.instructions.system = "abcd";
  nine.transcript.push_back(tr::ToolCallRecord{"c1", "ab", "{}"});
  nine.transcript.push_back(tr::ErrorRecord{"ignored entirely"});
  nine.transcript.push_back(tr::ToolResultRecord{"c1", std::nullopt, "x", std::nullopt, false});
  EXPECT_EQ(estimate_prompt_tokens(nine, {}), 3u);
  ChatCompletionsRequestConfig config;
  config.estimate_usage = true;
  EXPECT_EQ(build_chat_request_body(config, nine).prompt_token_estimate, 3u);
}
// The request as sent is the request as built, written to text: the same
// bytes, estimate and tool names, each mapping back to its tool.
void expect_written_as_built(const ChatCompletionsRequestConfig& config, const AgentInferenceRequest& request) {
  const auto built = build_chat_request_body(config, request);
  const auto sent = serialize_chat_request(config, request);
  EXPECT_EQ(sent.body, kelvo_base::to_json_string(built.body)) << request.tools.size() << " tools";
  EXPECT_EQ(sent.prompt_token_estimate, built.prompt_token_estimate);
  for (const auto& spec : request.tools) {
    const std::string api_name = built.tool_names.api_name(spec.name);
    EXPECT_EQ(sent.tool_names->api_name(spec.name), api_name);
    EXPECT_EQ(sent.tool_names->canonical_name(api_name), spec.name);
  }
}


// The bytes sent are the body's own serialization, whatever was written for
// an earlier request: a tool that keeps its name but changes its schema or
// description is sent as it is now.
TEST(ChatRequestSerialized, SendsTheBodysBytesAndFollowsChangedTools) {
  ChatCompletionsRequestConfig config;
  config.send_parallel_tool_calls = true;
  config.estimate_usage = true;
  auto request = basic_request();
  request.output.response_format = Json{{"type", "json_object"}};
  ToolSpec changed = tool("read_file");
  changed.parameters = kelvo_base::parse_json(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  ToolSpec described = tool("read_file");
  described.description = "reads one file";
  // Keys out of the canonical order: sent in that order all the same.
  ToolSpec reordered = tool("read_file");
  reordered.parameters = kelvo_base::parse_json(
      R"({"properties":{"path":{"type":"string"},"limit":{"minimum":1,"type":"integer"}},"type":"object",)"
      R"("required":["path"]})");
  const std::vector<std::vector<ToolSpec>> tool_sets = {
      {tool("read.file"), tool("read_file")}, {}, {tool("read_file")}, {changed}, {described}, {reordered},
      {tool("read_file")}};
  // Instructions and a history whose texts need escaping, written from the
  // request as it is sent.
  request.instructions.system = "be \"terse\"\n\x01\x7f";
  request.instructions.developer_context = std::string("ctx \xc3\xa9 \\ \t");
  request.transcript.push_back(tr::AssistantMessage{"a \"quoted\" </script>\n", std::nullopt});
  request.transcript.push_back(tr::ToolCallRecord{"c\"1", "read.file", R"({"p":"x\n"})"});
  request.transcript.push_back(tr::ToolResultRecord{"c\"1", std::nullopt, "line\r\n\x02", std::nullopt, false});
  request.transcript.push_back(tr::ContextCompactionRecord{"so far \"this\""});
  request.transcript.push_back(tr::AssistantMessage{"", std::nullopt});
  for (const auto& tools : tool_sets) {
    request.tools = tools;
    expect_written_as_built(config, request);
  }
}

// Tools written ahead of a request (when their thread starts) are sent as
// the request would have written them itself: names that map to one API
// name, a schema out of the canonical order, and lists other than the one
// prepared (reordered, fewer, changed) that only share its definitions.
TEST(ChatRequestSerialized, ToolsWrittenAheadSendTheSameBytes) {
  ChatCompletionsRequestConfig config;
  config.estimate_usage = true;
  auto request = basic_request();
  ToolSpec unordered = tool("ahead_schema");
  unordered.parameters = kelvo_base::parse_json(
      R"({"required":["path"],"properties":{"path":{"type":"string"}},"type":"object"})");
  ToolSpec redescribed = tool("ahead.read");
  redescribed.description = "reads one file, now";
  const std::vector<ToolSpec> prepared = {tool("ahead.read"), tool("ahead_read"), unordered};
  prepare_chat_tools(prepared);
  prepare_chat_tools(prepared);  // again: found, not added twice
  const std::vector<std::vector<ToolSpec>> sent_lists = {
      prepared, {tool("ahead_read"), tool("ahead.read"), unordered}, {unordered}, {redescribed, tool("ahead_read")}};
  for (const auto& tools : sent_lists) {
    request.tools = tools;
    expect_written_as_built(config, request);
  }
}

// A call's long arguments (a whole file to write) are not copied into each
// later request: they go out from the record's own buffer, escaped as they
// are sent, and the bytes sent are those of the tree all the same. A later
// change to the record replaces its text and leaves a body already made as
// it was.
TEST(ChatRequestSerialized, ALongCallsArgumentsAreSentFromTheRecordsOwnBuffer) {
  std::string content;
  while (content.size() < 3 * kelvo_base::detail::kJsonSpillPiece) content += "line \"q\" \\ \t\xc3\xa9\n";
  // A character across the first piece's end, and a byte that is not UTF-8.
  content.insert(kelvo_base::detail::kJsonSpillPiece - 1, "\xe2\x82\xac");
  content += "\xff end";
  const std::string arguments = kelvo_base::to_json_string(Json{{"path", "big.txt"}, {"content", content}});
  ChatCompletionsRequestConfig config;
  // The calls' message written as it is made, and built as a tree to take
  // the model's reasoning.
  for (bool reasoned : {false, true}) {
    SCOPED_TRACE(reasoned ? "with reasoning" : "plain");
    auto request = basic_request();
    request.tools = {tool("write_file")};
    if (reasoned) request.transcript.push_back(tr::ReasoningSummary{"the file, \"whole\""});
    const std::size_t at = request.transcript.size();
    request.transcript.push_back(tr::ToolCallRecord{"c1", "write_file", arguments});
    request.transcript.push_back(tr::ToolResultRecord{"c1", std::nullopt, "wrote", std::nullopt, false});
    request.transcript.push_back(tr::ToolCallRecord{"c2", "write_file", R"({"path":"small.txt","content":"x\n"})"});
    request.transcript.push_back(tr::ToolResultRecord{"c2", std::nullopt, "wrote", std::nullopt, false});

    const auto sent = serialize_chat_request(config, request);
    const std::string whole = kelvo_base::to_json_string(build_chat_request_body(config, request).body);
    EXPECT_EQ(sent.whole_body(), whole);
    EXPECT_EQ(whole.find("whole") != std::string::npos, reasoned);
    ASSERT_EQ(sent.body_spans.size(), 1u);
    const auto& record = tr::item_as<tr::ToolCallRecord>(request.transcript[at]);
    EXPECT_EQ(sent.body_spans[0].owner.get(), record.arguments.shared().get());
    EXPECT_LT(sent.body.size(), 4096u);
    EXPECT_LT(sent.body.capacity(), 64u << 10);
    EXPECT_NE(sent.body.find(R"(small.txt)"), std::string::npos);

    tr::item_as<tr::ToolCallRecord>(request.transcript.edit(at)[at]).arguments = R"({"path":"other.txt","content":""})";
    EXPECT_EQ(sent.whole_body(), whole);
  }
}

// Metadata kept as text (as a resumed thread's store hands it) sends what
// its trees send; a value without a key that may carry reasoning (a
// stream's chunks) is never built for it.
TEST(ChatRequestSerialized, MetadataKeptAsTextSendsWhatItsTreeSends) {
  const std::vector<std::string> texts = {
      R"({"chunks":[{"id":"c1","choices":[{"delta":{"content":"hi","reasoning":"no"}}]}]})",
      R"({"reasoning_details":[{"type":"reasoning.text","text":"thought"}],"reasoning_field":"reasoning_content"})",
      R"({"output":[{"type":"thinking","thinking":"mulled","field":"reasoning"}]})",
      R"([{"reasoning":"inside an array"}])",
      R"({"reasoning_opaque":"sealed","kind":"x"})",
  };
  const auto kept = [](const std::string& text) {
    const Json tree = kelvo_base::parse_json(text);
    std::vector<std::string> keys;
    if (const auto* object = tree.if_object()) {
      for (const auto& [key, member] : *object) keys.push_back(key);
    }
    return kelvo_base::SharedJson::from_text(text, tree.is_object(), std::move(keys));
  };
  ChatCompletionsRequestConfig config;
  auto eager = basic_request();
  auto lazy = basic_request();
  for (const std::string& text : texts) {
    for (auto* request : {&eager, &lazy}) {
      // Made in place: a temporary item moved in has GCC's -O2 see its other
      // kinds' members as maybe uninitialised.
      request->transcript.emplace_back(tr::ProviderMetadata{
          request == &eager ? kelvo_base::SharedJson(kelvo_base::parse_json(text)) : kept(text)});
      request->transcript.emplace_back(
          tr::ToolCallRecord{"c" + std::to_string(request->transcript.size()), "read_file", "{}"});
      request->transcript.emplace_back(
          tr::ToolResultRecord{"c" + std::to_string(request->transcript.size() - 1), std::nullopt, "ok", std::nullopt, false});
      request->transcript.emplace_back(tr::AssistantMessage{"done", std::nullopt});
    }
  }
  const std::string sent = serialize_chat_request(config, lazy).body;
  EXPECT_EQ(sent, serialize_chat_request(config, eager).body);
  EXPECT_NE(sent.find("mulled"), std::string::npos);
  EXPECT_NE(sent.find("sealed"), std::string::npos);
  EXPECT_TRUE(std::get<tr::ProviderMetadata>(lazy.transcript[1]).value.tree_pending());
  EXPECT_TRUE(std::get<tr::ProviderMetadata>(lazy.transcript[13]).value.tree_pending());
  // Asked again, what each text holds is known already: the same body.
  EXPECT_EQ(serialize_chat_request(config, lazy).body, sent);
  // Values made and dropped one after another (an address is soon used
  // again), with and without a key that carries reasoning: each is told by
  // its own keys.
  for (int i = 0; i < 8; ++i) {
    const std::string& text = texts[i % 2 == 0 ? 0 : 4];
    auto one_eager = basic_request();
    auto one_lazy = basic_request();
    one_eager.transcript.emplace_back(tr::ProviderMetadata{kelvo_base::SharedJson(kelvo_base::parse_json(text))});
    one_lazy.transcript.emplace_back(tr::ProviderMetadata{kept(text)});
    for (auto* request : {&one_eager, &one_lazy})
      request->transcript.emplace_back(tr::AssistantMessage{"done", std::nullopt});
    EXPECT_EQ(serialize_chat_request(config, one_lazy).body, serialize_chat_request(config, one_eager).body) << i;
  }
}

// A long thread's requests, each its predecessor's items and a few more,
// send what their trees say: the messages kept from one request for the
// next are the bytes the next would write anew, whatever lies between
// (calls and their results, reasoning put onto an answer, images, a
// compaction, a call id used again in a later turn, a result that comes
// after its call was sent unanswered), with the prompt estimate of the whole
// request, and a request that differs before its end (an earlier item, the
// instructions, the tools) is written anew.
TEST(ChatRequestSerialized, ALongThreadsRequestsSendWhatTheirTreesSend) {
  ChatCompletionsRequestConfig config;
  config.estimate_usage = true;
  AgentInferenceRequest request = basic_request();
  request.instructions.system = "be brief";
  request.tools = {tool("read_file"), tool("write_file")};
  const auto check = [&](const AgentInferenceRequest& r, const std::string& what) {
    const SerializedChatRequest sent = serialize_chat_request(config, r);
    const ChatRequestBody built = build_chat_request_body(config, r);
    EXPECT_EQ(sent.whole_body(), kelvo_base::to_json_string(built.body)) << what;
    EXPECT_EQ(sent.prompt_token_estimate, built.prompt_token_estimate) << what;
  };
  const auto user = [](std::string text) { return tr::TranscriptItem(tr::UserMessage{std::move(text), {}}); };
  const auto answer = [](std::string text) {
    return tr::TranscriptItem(tr::AssistantMessage{std::move(text), std::nullopt});
  };
  const auto call = [](std::string id, std::string arguments) {
    return tr::TranscriptItem(tr::ToolCallRecord{std::move(id), "read_file", std::move(arguments)});
  };
  const auto result = [](std::string id, std::string text) {
    return tr::TranscriptItem(tr::ToolResultRecord{std::move(id), std::nullopt, std::move(text), std::nullopt, false});
  };
  const auto metadata = [](const char* text) {
    return tr::TranscriptItem(tr::ProviderMetadata{kelvo_base::SharedJson(kelvo_base::parse_json(text))});
  };
  const std::string big = R"({"content":")" + std::string(70 << 10, 'x') + R"("})";
  const std::vector<std::pair<std::string, std::vector<tr::TranscriptItem>>> turns = {
      {"text", {user("next"), answer("answer")}},
      {"calls", {user("read it"), answer("looking"), call("c1", "{}"), result("c1", "r1"), answer("done")}},
      {"reasoning after the answer",
       {user("think"), answer("thought"), metadata(R"({"reasoning":"mulled","reasoning_field":"reasoning"})")}},
      {"reasoning before calls", {user("again"), tr::ReasoningSummary{"plan"}, call("c2", "{}"), result("c2", "r2")}},
      {"image", {tr::UserMessage{"see", {tr::InputImage{"data:image/png;base64,AAAA"}}}, answer("seen")}},
      {"a call id used again", {user("once more"), call("c1", R"({"p":2})"), result("c1", "r1 again"), answer("ok")}},
      {"an unanswered call", {user("x"), call("c9", "{}")}},
      {"its late result", {user("y"), result("c9", "late"), answer("z")}},
      {"a compaction", {tr::ContextCompactionRecord{"summary"}, user("after"), answer("fine")}},
      {"a steer and records", {user("a"), user("b"), answer("c"), tr::ErrorRecord{"oops"},
                               tr::FileChangeRecord{"f.txt", "modified"}}},
      {"big arguments", {user("write"), call("c3", big), result("c3", "written"), answer("written")}},
  };
  // Every request, a round's (after a result) as well as a turn's.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [what, items] : turns) {
      for (const auto& item : items) {
        request.transcript.push_back(item);
        check(request, what + " " + std::to_string(round));
      }
    }
  }
  const std::size_t middle = request.transcript.size() / 2;
  {
    AgentInferenceRequest changed = request;
    changed.transcript.edit(middle)[middle] = user("changed");
    check(changed, "an earlier item changed");
    AgentInferenceRequest shorter = request;
    shorter.transcript.edit(middle).resize(middle);
    shorter.transcript.push_back(user("shorter"));
    check(shorter, "a shorter history");
    AgentInferenceRequest instructed = request;
    instructed.instructions.system = "be thorough";
    check(instructed, "other instructions");
    AgentInferenceRequest renamed = request;
    renamed.tools = {tool("write_file"), tool("read_file")};
    check(renamed, "other tools");
  }
  request.transcript.push_back(user("last"));
  check(request, "the thread again");
  // The requests above shared one buffer, which a turn's start changes in
  // place: what was kept of it is not taken for what the buffer now holds.
  const auto* in_place = request.transcript.data();
  request.transcript.edit(middle)[middle] = user("changed in place");
  check(request, "an earlier item changed in place");
  request.transcript.edit(middle).resize(middle);
  request.transcript.push_back(user("cut in place"));
  check(request, "cut back in place");
  EXPECT_EQ(request.transcript.data(), in_place);
}

// A long thread's request takes the messages kept from the one before it:
// its body gets room for what it writes, not an allowance for every item of
// the history (kept for the next request, such room came to several times
// the body, and grew with every turn).
TEST(ChatRequestSerialized, ALongThreadsBodyHasRoomForWhatItWrites) {
  ChatCompletionsRequestConfig config;
  AgentInferenceRequest request = basic_request();
  for (int i = 0; i < 2000; ++i) {
    request.transcript.push_back(tr::UserMessage{"turn " + std::to_string(i), {}});
    request.transcript.push_back(tr::AssistantMessage{"answer " + std::to_string(i), std::nullopt});
  }
  // Buffers kept from bodies sent before come with room of their own.
  for (int i = 0; i < 8; ++i) (void)kelvo_http_kit::take_body_buffer();
  (void)serialize_chat_request(config, request);  // keeps its messages for the next
  request.transcript.push_back(tr::UserMessage{"next", {}});
  const SerializedChatRequest sent = serialize_chat_request(config, request);
  EXPECT_EQ(sent.whole_body(), body_text(config, request));
  EXPECT_LT(sent.body.capacity(), sent.body.size() + 4096);
}

// A long thread's kept messages go out from where they are kept, not copied
// into every body (each kept body buffer held the history once more): a
// body holds what its request adds. Bodies still held keep the bytes they
// were given while later requests add to the kept text.
TEST(ChatRequestSerialized, KeptMessagesGoOutFromWhereTheyAreKept) {
  ChatCompletionsRequestConfig config;
  AgentInferenceRequest request = basic_request();
  std::vector<SerializedChatRequest> sent;
  std::vector<std::string> expected;
  for (int turn = 0; turn < 4; ++turn) {
    // Past a piece of the kept text at the first request, and across one at each after.
    for (int i = 0; i < (turn == 0 ? 3000 : 1000); ++i) {
      const std::string n = std::to_string(turn) + "." + std::to_string(i);
      request.transcript.push_back(tr::UserMessage{"turn " + n, {}});
      request.transcript.push_back(tr::AssistantMessage{"answer \"" + n + "\"", std::nullopt});
    }
    request.transcript.push_back(tr::UserMessage{"next", {}});
    expected.push_back(body_text(config, request));
    sent.push_back(serialize_chat_request(config, request));
    if (turn > 0) {
      EXPECT_LT(sent.back().body.size(), expected.back().size() / 3) << "turn " << turn;
    }
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].whole_body(), expected[i]) << "turn " << i;
}

// On a runtime's worker, what a request keeps for the next is kept once the
// worker has nothing else to do (a fresh process's first request is not
// held up copying a long history): a request that comes before that writes
// its messages whole, and one that comes after sends the kept ones; each
// sends its tree's bytes.
TEST(ChatRequestSerialized, MessagesKeptOnAWorkerServeTheRequestsAfterIt) {
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  runtime.block_on([]() -> kelvo_base::Task<void> {
    ChatCompletionsRequestConfig config;
    AgentInferenceRequest request = basic_request();
    request.tools = {tool("read_file")};
    const auto add_turns = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        const std::string n = std::to_string(i);
        request.transcript.push_back(tr::UserMessage{"worker turn " + n, {}});
        if (i % 10 == 0) {
          // A short id: its views must stay good while the keep waits.
          request.transcript.push_back(tr::ToolCallRecord{"c" + n, "read_file", R"({"path":"a"})"});
          request.transcript.push_back(tr::ToolResultRecord{"c" + n, std::nullopt, "read " + n, std::nullopt, false});
        }
        request.transcript.push_back(tr::AssistantMessage{"worker answer " + n, std::nullopt});
      }
      request.transcript.push_back(tr::UserMessage{"worker next", {}});
    };
    const auto send = [&] {
      const SerializedChatRequest sent = serialize_chat_request(config, request);
      EXPECT_TRUE(sent.whole_body() == body_text(config, request));
      return sent.body.size();
    };
    add_turns(0, 1000);
    const std::size_t whole = send();
    add_turns(1000, 1002);
    EXPECT_GT(send(), whole);  // nothing kept yet: written whole

    auto idle = std::make_shared<kelvo_base::Notify>();
    kelvo_base::run_when_idle([idle] { idle->notify_one(); });  // after the keeps
    co_await kelvo_base::timeout(std::chrono::seconds(30), idle->notified());
    add_turns(1002, 1004);
    EXPECT_LT(send(), whole / 20);  // the kept messages sent from where they are
  }());
}

// Long texts (a paste, an answer, a summary) go out as spans of the
// body, and the bytes sent over a thread's requests are those of its trees
// whatever comes between: calls after a long answer, reasoning put onto one,
// an image beside a paste, an edit of the history, a shorter one, the
// history in buffers of its own (as a resumed thread's store brings it).
TEST(ChatRequestSerialized, LongTextsSendWhatTheirTreesSend) {
  ChatCompletionsRequestConfig config;
  config.estimate_usage = true;
  AgentInferenceRequest request = basic_request();
  request.instructions.system = "be brief";
  request.tools = {tool("read_file")};
  // The bytes of the long texts written into the body: an answer that takes
  // reasoning and a message with an image are built as trees.
  std::size_t written_in = 0;
  const auto check = [&](const AgentInferenceRequest& r, const std::string& what) {
    const SerializedChatRequest sent = serialize_chat_request(config, r);
    const ChatRequestBody built = build_chat_request_body(config, r);
    EXPECT_EQ(sent.whole_body(), kelvo_base::to_json_string(built.body)) << what;
    EXPECT_EQ(sent.prompt_token_estimate, built.prompt_token_estimate) << what;
    EXPECT_LT(sent.body.size(), 4096 + written_in) << what;
  };
  const auto user = [](std::string text) { return tr::TranscriptItem(tr::UserMessage{std::move(text), {}}); };
  const auto answer = [](std::string text) {
    return tr::TranscriptItem(tr::AssistantMessage{std::move(text), std::nullopt});
  };
  std::string paste;
  for (int i = 0; paste.size() < kSpannedText; ++i) paste += "pasted \"line\" " + std::to_string(i) + "\t\xc3\xa9\n";
  paste += "\xff";
  const std::string long_answer(kSpannedText + 5, 'a');
  const std::vector<std::pair<std::string, std::vector<tr::TranscriptItem>>> turns = {
      {"a paste", {user("summarise this:\n" + paste), answer("summed up")}},
      {"a long answer", {user("say a lot"), answer(long_answer)}},
      {"a long answer before calls",
       {user("and do"), answer(long_answer), tr::ToolCallRecord{"c1", "read_file", "{}"},
        tr::ToolResultRecord{"c1", std::nullopt, "r1", std::nullopt, false}}},
      {"a long reasoned answer",
       {user("why"), answer(paste),
        tr::ProviderMetadata{kelvo_base::SharedJson(kelvo_base::parse_json(R"({"reasoning":"because"})"))}}},
      {"a paste with an image", {tr::UserMessage{paste, {tr::InputImage{"data:image/png;base64,AAAA"}}}, answer("ok")}},
      {"a long summary", {tr::ContextCompactionRecord{paste}, user("go on"), answer("gone")}},
  };
  for (const auto& [what, items] : turns) {
    for (const auto& item : items) {
      if (std::holds_alternative<tr::ProviderMetadata>(item) ||
          (std::holds_alternative<tr::UserMessage>(item) && !std::get<tr::UserMessage>(item).images.empty())) {
        written_in += 2 * paste.size() + 64;
      }
      request.transcript.push_back(item);
      check(request, what);
    }
  }
  request.transcript.push_back(user("next"));
  check(request, "the thread again");
  {
    AgentInferenceRequest changed = request;
    changed.transcript.edit(1)[1] = user(paste + "changed");
    check(changed, "the paste changed");
    AgentInferenceRequest shorter = request;
    shorter.transcript.edit(4).resize(4);
    shorter.transcript.push_back(user("shorter"));
    check(shorter, "a shorter history");
  }
  AgentInferenceRequest resumed = request;
  for (auto& item : resumed.transcript.edit()) {
    if (auto* message = std::get_if<tr::UserMessage>(&item)) message->text = std::string(message->text.str());
    if (auto* message = std::get_if<tr::AssistantMessage>(&item)) message->text = std::string(message->text.str());
    if (auto* record = std::get_if<tr::ContextCompactionRecord>(&item)) record->summary = std::string(record->summary.str());
  }
  check(resumed, "the history in buffers of its own");
  resumed.transcript.push_back(user("resumed"));
  check(resumed, "the resumed thread's next turn");
}

// A pasted prompt is held once: its requests send it from the transcript's
// buffer, and the messages kept for the next request hold no copy of it
// (nor of its escapes); once the thread's history brings the same text in
// another buffer (a resumed thread's store), the kept messages let go of
// the first.
TEST(ChatRequestSerialized, APastedPromptIsHeldOnceByItsKeptMessages) {
  ChatCompletionsRequestConfig config;
  std::string paste;
  for (int i = 0; paste.size() < 4 * kSpannedText; ++i) paste += "held once line " + std::to_string(i) + "\n";
  AgentInferenceRequest request = basic_request();
  request.tools = {tool("read_file")};
  request.transcript.push_back(tr::UserMessage{paste, {}});
  request.transcript.push_back(tr::AssistantMessage{"summed up", std::nullopt});
  request.transcript.push_back(tr::UserMessage{"held once: next", {}});
  const std::shared_ptr<const std::string> first = std::get<tr::UserMessage>(request.transcript[1]).text.shared();

  // The buffer the request's one escaped span is sent from, by address
  // (the kept messages go out as raw spans beside it).
  const auto sent_from = [&](const AgentInferenceRequest& r) -> const void* {
    const SerializedChatRequest sent = serialize_chat_request(config, r);
    EXPECT_TRUE(sent.whole_body() == body_text(config, r));
    EXPECT_LT(sent.body.size(), 4096u);
    std::vector<const kelvo_http_kit::BodySpan*> escaped;
    for (const auto& span : sent.body_spans) {
      if (!span.raw) escaped.push_back(&span);
    }
    EXPECT_EQ(escaped.size(), 1u);
    return escaped.empty() ? nullptr : escaped[0]->owner.get();
  };
  EXPECT_EQ(sent_from(request), first.get());
  request.transcript.push_back(tr::AssistantMessage{"ok", std::nullopt});
  request.transcript.push_back(tr::UserMessage{"held once: again", {}});
  EXPECT_EQ(sent_from(request), first.get());  // from the kept messages

  AgentInferenceRequest resumed = request;
  std::get<tr::UserMessage>(resumed.transcript.edit(1)[1]).text = kelvo_base::SharedText(std::string(paste));
  request = AgentInferenceRequest();
  const std::shared_ptr<const std::string> second = std::get<tr::UserMessage>(resumed.transcript[1]).text.shared();
  ASSERT_NE(second.get(), first.get());
  EXPECT_EQ(sent_from(resumed), second.get());
  EXPECT_EQ(first.use_count(), 1);  // this test's alone

  const auto tool_names = serialize_chat_request(config, resumed).tool_names;
  KeptMessages kept = take_kept_messages(resumed, tool_names);
  EXPECT_EQ(kept.items(), resumed.transcript.size() - 1);
  EXPECT_LT(kept.written_bytes(), 1024u);
  EXPECT_EQ(kept.spanned_bytes(), paste.size());
}

// A tool of a registry, known only by its spec.
class DescribedTool final : public kelvo_api::tools::ToolExecutor {
 public:
  DescribedTool(std::string name, std::string description, const char* schema)
      : spec_{std::move(name), std::move(description), kelvo_base::parse_json(schema)} {}
  ToolSpec spec() const override { return spec_; }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Parallel;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext) const override {
    co_return kelvo_api::tools::ToolResult{call.id, call.name, "", Json()};
  }

 private:
  ToolSpec spec_;
};

// Definitions written for one request are reused for the next only while
// they still say the same: the registry's tools changing, or a model whose
// edit tool leaves some of them out, changes what is sent.
TEST(ChatRequestSerialized, DefinitionsFollowTheRegistryAndTheEditTool) {
  ChatCompletionsRequestConfig config;
  kelvo_api::tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<DescribedTool>("write_file", "writes", R"({"properties":{},"type":"object"})"));
  registry.register_tool(std::make_shared<DescribedTool>("apply_patch", "patches", R"({"type":"object"})"));
  auto request = basic_request();
  auto sent_for = [&](std::optional<std::string_view> edit_tool) {
    request.tools = registry.specs_for_edit_tool_with_schema_policy(edit_tool, {});
    const std::string sent = serialize_chat_request(config, request).body;
    EXPECT_EQ(sent, kelvo_base::to_json_string(build_chat_request_body(config, request).body));
    return sent;
  };
  const std::string whole = R"({"type":"function","function":{"name":"write_file","description":"writes",)"
                            R"("parameters":{"type":"object","properties":{}}}})";
  EXPECT_NE(sent_for("edit").find(whole), std::string::npos);
  EXPECT_NE(sent_for("edit").find(whole), std::string::npos);  // written once, spliced again
  const std::string patch = sent_for("patch");
  EXPECT_EQ(patch.find("write_file"), std::string::npos);
  EXPECT_NE(patch.find(R"("name":"apply_patch")"), std::string::npos);
  EXPECT_NE(sent_for("edit").find(whole), std::string::npos);

  registry.replace(std::make_shared<DescribedTool>("write_file", "writes a file", R"({"type":"object"})"));
  const std::string replaced = sent_for("edit");
  EXPECT_EQ(replaced.find(whole), std::string::npos);
  EXPECT_NE(replaced.find(R"({"name":"write_file","description":"writes a file","parameters":{"type":"object"}})"),
            std::string::npos);
  registry.register_tool(std::make_shared<DescribedTool>("read_file", "reads", R"({"type":"object"})"));
  EXPECT_NE(sent_for("edit").find(R"("name":"read_file")"), std::string::npos);
}

// --- messages ---------------------------------------------------------------

// The messages as a tree, checked against the same messages written as they
// are made (what a request sends).
std::string messages_text(const AgentInferenceRequest& request) {
  Json all = Json::array();
  for (auto& m : chat_messages(request, kelvo_api::tool_schema::ToolNameMapper{})) all.push_back(std::move(m));
  std::string text = kelvo_base::to_json_string(all);
  std::string written = "prefix:";
  write_chat_messages(written, request, kelvo_api::tool_schema::ToolNameMapper{});
  EXPECT_EQ(written, "prefix:" + text);
  return text;
}

AgentInferenceRequest with(std::vector<tr::TranscriptItem> items) {
  AgentInferenceRequest r;
  r.transcript = std::move(items);
  return r;
}

TEST(ChatMessages, ToolCallsJoinTheAssistantTextAndGetTheirResults) {
  auto request = with({tr::UserMessage{"u", {}}, tr::AssistantMessage{"looking", std::nullopt},
                       tr::ToolCallRecord{"c1", "read", R"({"p":1})"}, tr::ToolCallRecord{"c2", "grep", "{}"},
                       tr::ToolResultRecord{"c2", std::nullopt, "r2", std::nullopt, false},
                       tr::ToolResultRecord{"c1", std::nullopt, "r1", std::nullopt, false},
                       tr::ToolResultRecord{"stray", std::nullopt, "never sent", std::nullopt, false}});
  EXPECT_EQ(messages_text(request),
            R"([{"role":"user","content":"u"},{"role":"assistant","content":"looking","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"grep","arguments":"{}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"r1"},{"role":"tool","tool_call_id":"c2","content":"r2"}])");
}

TEST(ChatMessages, CallsWithoutResultsAndToolImages) {
  Json payload{{"__view_image", Json{{"image_url", "data:image/png;base64,aGk="}}}};
  auto request = with({tr::ToolCallRecord{"a", "shot", "{}"}, tr::ToolCallRecord{"b", "shot", "{}"},
                       tr::ToolResultRecord{"a", std::nullopt, "took it", payload, false}});
  EXPECT_EQ(messages_text(request),
            R"([{"role":"assistant","content":null,"tool_calls":[)"
            R"({"id":"a","type":"function","function":{"name":"shot","arguments":"{}"}},)"
            R"({"id":"b","type":"function","function":{"name":"shot","arguments":"{}"}}]},)"
            R"({"role":"tool","tool_call_id":"a","content":"took it"},)"
            R"x({"role":"tool","tool_call_id":"b","content":"(no tool result was recorded for this call)"},)x"
            R"({"role":"user","content":[{"type":"text","text":"Image from tool call a:"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,aGk="}}]}])");
}

// A tool-call message is written straight from the request unless reasoning
// goes onto it or it joins an assistant message built as a tree: each case
// is checked against the tree the message list builds.
TEST(ChatMessages, ToolCallMessagesWriteAsTheirTrees) {
  struct Case {
    const char* name;
    std::vector<tr::TranscriptItem> items;
    const char* expected;
  };
  const tr::ToolResultRecord ok{"c", std::nullopt, "ok", std::nullopt, false};
  const Case cases[] = {
      {"ids, names and arguments that need escapes",
       {tr::ToolCallRecord{"c\"1\n", "t\u00e9", "{\"\u00e9\":\"\\\t\"}"},
        tr::ToolResultRecord{"c\"1\n", std::nullopt, "r\u0001", std::nullopt, false}},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c\"1\n","type":"function","function":)"
       R"({"name":"té","arguments":"{\"é\":\"\\\t\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"c\"1\n","content":"r\u0001"}])"},
      {"calls join a plain assistant message of no text",
       {tr::ReasoningSummary{""}, tr::AssistantMessage{"x", std::nullopt}, tr::ToolCallRecord{"c", "t", "{}"}, ok},
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"c","type":"function","function":{"name":"t","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c","content":"ok"}])"},
      {"calls join an assistant message that carries reasoning",
       {tr::ReasoningSummary{"a"}, tr::AssistantMessage{"x", std::nullopt}, tr::ToolCallRecord{"c", "t", "{}"}, ok},
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"c","type":"function","function":{"name":"t","arguments":"{}"}}],)"
       R"("reasoning_content":"a"},{"role":"tool","tool_call_id":"c","content":"ok"}])"},
      {"a summary before the calls goes onto their message",
       {tr::UserMessage{"u", {}}, tr::ReasoningSummary{"s"}, tr::ToolCallRecord{"c", "t", "{}"}, ok},
       R"([{"role":"user","content":"u"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"t","arguments":"{}"}}],"reasoning_content":"s"},{"role":"tool","tool_call_id":"c","content":"ok"}])"},
      {"calls after a tool-call message start their own",
       {tr::ToolCallRecord{"c", "t", "{}"}, ok, tr::ToolCallRecord{"d", "t", "{}"}},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"t","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c","content":"ok"},{"role":"assistant","content":null,"tool_calls":[{"id":"d",)"
       R"("type":"function","function":{"name":"t","arguments":"{}"}}]},)"
       R"x({"role":"tool","tool_call_id":"d","content":"(no tool result was recorded for this call)"}])x"},
  };
  for (const auto& c : cases) EXPECT_EQ(messages_text(with(c.items)), c.expected) << c.name;
}

TEST(ChatMessages, ReasoningTravelsWithItsAssistantMessage) {
  struct Case {
    const char* name;
    std::vector<tr::TranscriptItem> items;
    const char* expected;
  };
  const Case cases[] = {
      {"summaries join with a blank line",
       {tr::ReasoningSummary{"a"}, tr::ReasoningSummary{"b"}, tr::AssistantMessage{"x", std::nullopt}},
       R"([{"role":"assistant","content":"x","reasoning_content":"a\n\nb"}])"},
      {"metadata after the assistant message uses its field",
       {tr::AssistantMessage{"x", std::nullopt},
        tr::ProviderMetadata{Json{{"reasoning", "r"}, {"reasoning_field", "reasoning_text"}}}},
       R"([{"role":"assistant","content":"x","reasoning_text":"r"}])"},
      {"metadata after a user message is dropped by the next one",
       {tr::UserMessage{"q", {}}, tr::ProviderMetadata{Json{{"reasoning", "r"}}}, tr::UserMessage{"q2", {}},
        tr::AssistantMessage{"x", std::nullopt}},
       R"([{"role":"user","content":"q"},{"role":"user","content":"q2"},{"role":"assistant","content":"x"}])"},
      {"details win over text",
       {tr::AssistantMessage{"x", std::nullopt},
        tr::ProviderMetadata{Json{{"reasoning", "r"}, {"reasoning_details", Json::array({Json{{"type", "reasoning.text"}}})}}}},
       R"([{"role":"assistant","content":"x","reasoning_details":[{"type":"reasoning.text"}]}])"},
      {"an empty assistant message with nothing pending writes nothing",
       {tr::AssistantMessage{"", std::nullopt}, tr::UserMessage{"u", {}}},
       R"([{"role":"user","content":"u"}])"},
      {"pending metadata goes onto the tool-call message",
       {tr::ProviderMetadata{Json{{"reasoning", "think"}, {"reasoning_field", "reasoning"}}},
        tr::ToolCallRecord{"c", "t", "{}"}, tr::ToolResultRecord{"c", std::nullopt, "ok", std::nullopt, false}},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"t","arguments":"{}"}}],"reasoning":"think"},{"role":"tool","tool_call_id":"c","content":"ok"}])"},
      {"metadata without reasoning leaves the message as it is",
       {tr::AssistantMessage{"x", std::nullopt}, tr::ProviderMetadata{Json{{"chunks", Json::array({Json{{"id", "c"}}})}}},
        tr::ProviderMetadata{Json{{"reasoning_field", "reasoning_text"}}}, tr::ProviderMetadata{Json("reasoning")}},
       R"([{"role":"assistant","content":"x"}])"},
      {"images without text and a compaction summary",
       {tr::UserMessage{"", {tr::InputImage{"https://x/i.png"}}}, tr::ContextCompactionRecord{"so far"}},
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/i.png"}}]},{"role":"system","content":"so far"}])"},
  };
  for (const auto& c : cases) {
    const auto request = with(c.items);
    EXPECT_EQ(messages_text(request), c.expected) << c.name;
    // Built again, the shared metadata values as a later request of the same
    // thread hands them on.
    EXPECT_EQ(messages_text(request), c.expected) << c.name << " (again)";
  }
}

}  // namespace
