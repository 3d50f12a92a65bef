/*
 * Tests how a neutral request becomes the JSON body of a Responses call. The first tests compare
 * whole bodies per dialect, then the replay of a transcript, where the provider's raw items take
 * the place of matching neutral records and a compaction cuts what came before. Payload tests
 * follow the body into bytes, with long arguments sent from the record's own buffer. Smaller tests
 * cover error texts, engine construction, routing and cache lifetimes. The last part sends growing
 * conversations twice, once reusing kept input and once built whole, and requires the same bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kelvo_api/registry.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"

namespace {

using namespace kelvo_ext_openai_responses;
using kelvo_base::Json;
namespace tr = kelvo_api::transcript;
namespace tc = kelvo_api::tools::tool_choice;

AgentInferenceRequest base_request(std::string provider = "openai") {
  AgentInferenceRequest r;
  r.model.provider = std::move(provider);
  r.model.model = "gpt-5";
  r.transcript.push_back(tr::UserMessage{"hi", {}});
  return r;
}

// The provider argument picks the dialect and is separate from the one inside the request, so
// callers must pass matching names. The body is compared as text, which makes key order part of
// the check.
std::string body_of(const AgentInferenceRequest& r, std::string provider, std::optional<std::string> conversation = {}) {
  return kelvo_base::to_json_string(map_request_with_options(r, {static_dialect(provider), conversation}).body);
}

TEST(ResponsesBody, OpenAiKeysInWireOrder) {
  auto r = base_request();
  r.instructions.system = "sys";
  r.instructions.developer = "dev";
  // The context of this turn is kept apart from the lasting instructions. It becomes a system
  // message ahead of the user's, while system and developer texts are joined under "instructions".
  r.instructions.developer_context = "ctx";
  // The effort "ultra" has no wire value of its own here and goes out as "max".
  r.reasoning = {true, "ultra"};
  r.output.max_tokens = 50;
  r.runtime.service_tier = "flex";
  r.runtime.prompt_cache_retention = " 24h ";
  r.runtime.auto_compact_token_limit = 1000;
  r.tools.push_back(kelvo_api::tools::ToolSpec{"grep", "search", kelvo_base::parse_json(R"({"type":"object"})")});
  r.tool_choice = tc::Specific{"grep"};
  // The schema is normalised before it is sent, so the expected text takes the parameters from the
  // same normalisation and not from the literal above.
  std::string params = kelvo_base::to_json_string(r.tools[0].normalized_for_model().parameters);
  // The body asks the provider not to store the response, so reasoning must come back encrypted if
  // later requests are to replay it; this is what "include" is for. The retention " 24h " arrives
  // trimmed, and the thread's name becomes the cache key.
  EXPECT_EQ(body_of(r, "openai", "thread-1"),
            R"({"model":"gpt-5","input":[)"
            R"({"type":"message","role":"system","content":[{"type":"input_text","text":"Developer context (this turn):\nctx"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("store":false,"stream":true,"instructions":"sys\n\nDeveloper instructions:\ndev","max_output_tokens":50,)"
            R"("reasoning":{"effort":"max","summary":"auto"},"include":["reasoning.encrypted_content"],"service_tier":"flex",)"
            R"("tools":[{"type":"function","name":"grep","description":"search","parameters":)" +
                params +
                R"(,"strict":false}],"tool_choice":{"type":"function","name":"grep"},"parallel_tool_calls":true,)"
                R"("prompt_cache_key":"thread-1","prompt_cache_retention":"24h",)"
                R"("context_management":[{"type":"compaction","compact_threshold":1000}]})");
}

TEST(ResponsesBody, DialectsDiffer) {
  auto r = base_request("openrouter");
  r.instructions.system = "sys";
  // An effort of "none" leaves the reasoning key out of this body altogether.
  r.reasoning = {true, "none"};
  r.runtime.hosted_web_search.mode = kelvo_api::inference_request::HostedWebSearchMode::Live;
  // The choice of no tool is still sent as "auto" next to the hosted search.
  r.tool_choice = tc::None{};
  // OpenRouter gets the system text as an input message, not as instructions. The 300-character
  // conversation name is used whole as the cache key but cut to 256 characters for session_id.
  EXPECT_EQ(body_of(r, "openrouter", std::string(300, 'c')),
            R"({"model":"gpt-5","input":[{"type":"message","role":"system","content":[{"type":"input_text","text":"sys"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],"store":false,"stream":true,)"
            R"("tools":[{"type":"web_search","external_web_access":true}],"tool_choice":"auto",)"
            R"("prompt_cache_key":")" +
                std::string(300, 'c') + R"(","session_id":")" + std::string(256, 'c') + R"("})");
  auto x = base_request("xai");
  x.runtime.hosted_web_search.mode = kelvo_api::inference_request::HostedWebSearchMode::Cached;
  // For xai the search tool carries no external_web_access flag, even in cached mode. No
  // conversation was passed, so no cache key appears.
  EXPECT_EQ(body_of(x, "xai"),
            R"({"model":"gpt-5","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("store":false,"stream":true,"tools":[{"type":"web_search"}],"tool_choice":"auto"})");
  EXPECT_EQ(static_dialect("xai")->conversation_id_header("c1"), (std::pair<std::string, std::string>{"x-grok-conv-id", "c1"}));
  // An empty conversation id gives no header instead of one with an empty value.
  EXPECT_FALSE(static_dialect("openrouter")->conversation_id_header(""));
}

// Runs just the transcript through the mapping, without tools or instructions, so the tests below
// see the input items and nothing else. The provider sets both the request's model and the
// dialect, because raw items are replayed differently per provider.
std::string replay(std::vector<tr::TranscriptItem> items, std::string provider = "openai") {
  AgentInferenceRequest r;
  r.model.provider = provider;
  r.model.model = "m";
  r.transcript = std::move(items);
  Json all = Json::array();
  for (auto& i : response_input_items(r, {}, *static_dialect(provider), true)) all.push_back(std::move(i));
  return kelvo_base::to_json_string(all);
}

TEST(ResponsesReplay, RawItemsReplaceTheirNeutralCopies) {
  Json raw_call{{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "read.file"}, {"arguments", "{}"}};
  Json raw_message{{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", "done"}}})}};
  // The raw call is listed twice with one id and goes out once, in place of the first record. The
  // raw message likewise replaces the answer "done". The call "orphan" has no result and the
  // result "unknown" has no call, so both are dropped: a request must not hold half a pair. The
  // name read.file is sent as read_file, in the raw item too.
  std::vector<tr::TranscriptItem> items = {
      tr::ToolCallRecord{"call_1", "read.file", "{}"},
      tr::ProviderMetadata{Json{{"output", Json::array({raw_call})}}},
      tr::ProviderMetadata{Json{{"output", Json::array({raw_call, raw_message})}}},
      tr::ToolResultRecord{"call_1", std::nullopt, "contents", std::nullopt, false},
      tr::AssistantMessage{"done", std::nullopt},
      tr::ToolCallRecord{"orphan", "x", "{}"},
      tr::ToolResultRecord{"unknown", std::nullopt, "dropped", std::nullopt, false},
  };
  EXPECT_EQ(replay(items),
            R"([{"type":"function_call","id":"fc_1","call_id":"call_1","name":"read_file","arguments":"{}"},)"
            R"({"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"done"}]},)"
            R"({"type":"function_call_output","call_id":"call_1","output":"contents"}])");
  // Other dialects send the neutral message and drop the raw one.
  EXPECT_EQ(replay({tr::ProviderMetadata{Json{{"output", Json::array({raw_message})}}}, tr::AssistantMessage{"done", std::nullopt}}, "xai"),
            R"([{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"done"}]}])");
}

TEST(ResponsesReplay, CompactionCutsEverythingBefore) {
  std::vector<tr::TranscriptItem> items = {
      tr::UserMessage{"old", {}},
      tr::ProviderMetadata{Json{{"compacted_input", Json::array({Json{{"type", "message"}, {"id", "m0"}, {"role", "user"}}})}}},
      tr::UserMessage{"new", {}},
      tr::ProviderMetadata{Json{{"output", Json::array({Json{{"type", "message"}, {"id", "m0"}, {"role", "assistant"}}})}}},
  };
  // The compacted input replaces "old". The later raw message also has the id m0, so it counts as
  // already sent and the first copy, with role "user", stays.
  EXPECT_EQ(replay(items),
            R"([{"type":"message","id":"m0","role":"user"},{"type":"message","role":"user","content":[{"type":"input_text","text":"new"}]}])");
  // Here the compaction is an ordinary output item. It is kept as the first item of the replay,
  // since its encrypted content now stands for what was cut.
  std::vector<tr::TranscriptItem> with_item = {
      tr::UserMessage{"old", {}},
      tr::ProviderMetadata{Json{{"output", Json::array({Json{{"type", "compaction"}, {"id", "cmp"}, {"encrypted_content", "e"}}})}}},
      tr::UserMessage{"new", {}},
  };
  EXPECT_EQ(replay(with_item),
            R"([{"type":"compaction","id":"cmp","encrypted_content":"e"},{"type":"message","role":"user","content":[{"type":"input_text","text":"new"}]}])");
}

// Which raw items stand for the transcript's own, and where a compaction
// cuts: raw items told apart by id or, without one, by their whole text;
// texts of several parts; a compacted input starting the replay afresh.
TEST(ResponsesReplay, RawItemKeysTextsAndCompactionCuts) {
  auto meta = [](std::vector<Json> output) {
    Json list = Json::array();
    for (auto& o : output) list.push_back(std::move(o));
    return tr::ProviderMetadata{Json{{"id", "resp"}, {"status", "completed"}, {"output", std::move(list)}}};
  };
  // Without an id the key is left out, not set to null, which makes the item's whole text its
  // identity.
  auto raw_message = [](std::optional<std::string> id, std::vector<std::string> parts) {
    Json content = Json::array();
    for (auto& p : parts) content.push_back(Json{{"type", "output_text"}, {"text", p}});
    Json m{{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}};
    if (id) m.get_object().insert_or_assign("id", *id);
    return m;
  };
  auto user = [](std::string text) { return tr::UserMessage{std::move(text), {}}; };
  auto answer = [](std::string text) { return tr::AssistantMessage{std::move(text), std::nullopt}; };
  // The two forms can be told apart in the output: the neutral one has a phase and a single joined
  // text, the raw one has its two parts and no phase. In the first case the one raw item uses up
  // the first answer, so the second answer is sent in neutral form.
  const std::string neutral_ab =
      R"({"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"ab"}]})";
  const std::string raw_ab =
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},)"
      R"({"type":"output_text","text":"b"}]})";
  const std::string user_new = R"({"type":"message","role":"user","content":[{"type":"input_text","text":"new"}]})";
  const Json compaction{{"type", "compaction"}, {"id", "cmp"}, {"encrypted_content", "e"}};
  const tr::ProviderMetadata compacted_m0{
      Json{{"compacted_input", Json::array({Json{{"type", "message"}, {"id", "m0"}}})}}};
  struct Case {
    const char* name;
    std::vector<tr::TranscriptItem> items;
    std::string expected;
  };
  std::vector<Case> cases;
  // A raw message of two parts stands for the answer of their joined text,
  // once: a second raw copy without an id is the same item by its text.
  cases.push_back({"parts joined, id-less copy deduplicated",
                   {meta({raw_message(std::nullopt, {"a", "b"})}), meta({raw_message(std::nullopt, {"a", "b"})}),
                    answer("ab"), answer("ab")},
                   "[" + raw_ab + "," + neutral_ab + "]"});
  // Reasoning of two summary parts stands for the summary of their text.
  cases.push_back({"reasoning parts joined",
                   {meta({Json{{"type", "reasoning"},
                               {"id", "rs"},
                               {"summary", Json::array({Json{{"type", "summary_text"}, {"text", "th"}},
                                                        Json{{"type", "summary_text"}, {"text", "ink"}}})}}}),
                    tr::ReasoningSummary{"think"}},
                   R"([{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"th"},)"
                   R"({"type":"summary_text","text":"ink"}]}])"});
  // A compaction item inside a compacted input cuts nothing; one after it
  // cuts everything before it.
  cases.push_back({"compacted input's own compaction item",
                   {user("old"), meta({}), tr::ProviderMetadata{Json{{"compacted_input", Json::array({compaction})}}},
                    user("new")},
                   R"([{"type":"compaction","id":"cmp","encrypted_content":"e"},)" + user_new + "]"});
  // The later cut wins. Both "old" and c1 lie before the compacted input, so the replay starts at
  // m0 and c1 is not sent.
  cases.push_back({"a compaction before a compacted input cuts nothing after it",
                   {user("old"), meta({Json{{"type", "compaction"}, {"id", "c1"}}}),
                    compacted_m0, user("new")},
                   R"([{"type":"message","id":"m0"},)" + user_new + "]"});
  // The type compaction_summary cuts just as compaction does, and it removes even the items of an
  // earlier compacted input.
  cases.push_back({"a compaction after a compacted input",
                   {compacted_m0, user("old"), meta({Json{{"type", "compaction_summary"}, {"id", "c2"}}}), user("new")},
                   R"([{"type":"compaction_summary","id":"c2"},)" + user_new + "]"});
  for (auto& c : cases) EXPECT_EQ(replay(std::move(c.items)), c.expected) << c.name;
}

TEST(ResponsesReplay, ItemIds) {
  // The three rules in turn: a call_ prefix is exchanged for fc_, an id that already has fc_ is
  // kept, and other ids get it put in front.
  EXPECT_EQ(fallback_function_call_item_id("call_abc"), "fc_abc");
  EXPECT_EQ(fallback_function_call_item_id("fc_x"), "fc_x");
  EXPECT_EQ(fallback_function_call_item_id("t1"), "fc_t1");
  // 64 characters is the longest id that passes unchanged.
  std::string exact(64, 'a');
  EXPECT_EQ(bounded_response_item_id(exact), exact);
  // Five characters and sixty more make 65, one too many. The result keeps the four-letter prefix
  // and its underscore and puts 48 characters after them, 53 in all.
  std::string long_id = "abcd_" + std::string(60, 'z');
  auto bounded = bounded_response_item_id(long_id);
  EXPECT_EQ(bounded.size(), 4u + 1 + 48);
  EXPECT_TRUE(bounded.starts_with("abcd_"));
  // A prefix of nine letters is not kept; "item" takes its place.
  EXPECT_TRUE(bounded_response_item_id("abcdefghi_" + std::string(60, 'z')).starts_with("item_"));
  EXPECT_EQ(replay_api_name({}, "!!!"), "___");
  EXPECT_EQ(replay_api_name({}, ""), "tool");
}

TEST(ResponsesPayload, BudgetCountsImagesOnce) {
  // Two images are counted, the first with the 6 bytes of "data:x" and the screenshot with the 3
  // bytes of "abc", which gives 9. The image nested inside the screenshot is not counted again.
  Json body{{"input", Json::array({Json{{"type", "input_image"}, {"image_url", "data:x"}},
                                   Json{{"output", Json::array({Json{{"type", "computer_screenshot"}, {"image_url", "abc"},
                                                                     {"nested", Json{{"type", "input_image"}, {"image_url", "zz"}}}}})}}})}};
  auto prepared = prepare_request_payload(body);
  EXPECT_EQ(kelvo_base::to_json_string(prepared.budget),
            R"({"type":"request_budget","request_bytes":)" + std::to_string(prepared.payload->size()) +
                R"(,"image_count":2,"image_bytes":9})");
  // Without long arguments the payload by itself is the complete body.
  EXPECT_EQ(*prepared.payload, kelvo_base::to_json_string(body));
}

// A call's long arguments are not copied into each later request: they go
// out from the record's own buffer, whether the call is replayed from its
// record or from the model's raw item of the same text, and the bytes sent
// are those of the tree all the same. A raw item whose text is not the
// record's keeps its own.
TEST(ResponsesPayload, ALongCallsArgumentsAreSentFromTheRecordsOwnBuffer) {
  // The text is filled to at least 196608 bytes with lines that hold quotes, a backslash, a tab
  // and a two-byte character, so escaping and multi-byte text both take part.
  std::string content;
  while (content.size() < 3 * (std::size_t{64} << 10)) content += "line \"q\" \\ \t\xc3\xa9\n";
  // A three-byte character goes in at byte 65535 and so lies across the 64 KiB mark of the
  // content. The repeated line is 15 bytes long and 65535 is 4369 times 15, so the insertion falls
  // between two lines. Changing that line's length could split its two-byte character and leave
  // invalid UTF-8.
  content.insert((std::size_t{64} << 10) - 1, "\xe2\x82\xac");
  const std::string arguments = kelvo_base::to_json_string(Json{{"path", "big.txt"}, {"content", content}});
  // One character longer than the record's text, which is enough to make the two differ at their
  // very end.
  const std::string other = kelvo_base::to_json_string(Json{{"path", "big.txt"}, {"content", content + "!"}});
  const auto raw_call = [](const std::string& text) {
    return Json{
        {"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "write_file"}, {"arguments", text}};
  };
  struct Case {
    const char* name;
    std::optional<std::string> raw;  // the model's item, when listed
    // Whether the arguments are expected to leave the payload and be sent as a span of the
    // record's buffer.
    bool spanned;
  };
  for (const Case& c : {Case{"record", std::nullopt, true}, Case{"raw item", arguments, true},
                        Case{"raw item of another text", other, false}}) {
    SCOPED_TRACE(c.name);
    auto r = base_request();
    // base_request has already added the user message, so this record is item 1 of the transcript,
    // which the ownership check below relies on.
    r.transcript.push_back(tr::ToolCallRecord{"call_1", "write_file", arguments});
    if (c.raw) r.transcript.push_back(tr::ProviderMetadata{Json{{"output", Json::array({raw_call(*c.raw)})}}});
    r.transcript.push_back(tr::ToolResultRecord{"call_1", std::nullopt, "wrote", std::nullopt, false});
    // A second, short call rides along. Its arguments stay inside the payload, so exactly one span
    // is expected.
    r.transcript.push_back(tr::ToolCallRecord{"call_2", "write_file", R"({"path":"small.txt","content":"x\n"})"});
    r.transcript.push_back(tr::ToolResultRecord{"call_2", std::nullopt, "wrote", std::nullopt, false});

    const Json body = map_request_with_options(r, {static_dialect("openai"), std::nullopt}).body;
    const std::string whole = kelvo_base::to_json_string(body);
    // Arguments are JSON text carried in a JSON string, so the bytes sent hold them escaped once
    // more; wrapping the text in Json gives that form. When a raw item is listed, its text is the
    // one sent.
    EXPECT_NE(whole.find(kelvo_base::to_json_string(Json(c.raw.value_or(arguments)))), std::string::npos);
    const auto prepared = prepare_request_payload(body);
    EXPECT_EQ(prepared.whole(), whole);
    // The budget reports the size of the complete request, spans included, and not that of the
    // payload alone.
    EXPECT_EQ(prepared.budget.at("request_bytes"), Json(whole.size()));
    EXPECT_NE(prepared.payload->find("small.txt"), std::string::npos);
    if (!c.spanned) {
      // The model's text matches no buffer of the record, so it is written into the payload as
      // usual.
      EXPECT_TRUE(prepared.spans.empty());
      continue;
    }
    ASSERT_EQ(prepared.spans.size(), 1u);
    // Equal bytes would not prove that nothing was copied. Comparing the owner's address with the
    // record's buffer does.
    EXPECT_EQ(prepared.spans[0].owner.get(), tr::item_as<tr::ToolCallRecord>(r.transcript[1]).arguments.shared().get());
    // Under 4 KiB remain here although the complete body is larger than 196608 bytes.
    EXPECT_LT(prepared.payload->size(), 4096u);
    // Nor is room kept for the span's bytes, which are never written there.
    EXPECT_LT(prepared.payload->capacity(), 16384u);
  }
}

TEST(ResponsesDialects, VendorErrorMessages) {
  // A recognised cause gets its own wording and a closing full stop, while the original message is
  // kept for the reader.
  EXPECT_EQ(openrouter_error_message("400 context length too long"), "OpenRouter context length exceeded: 400 context length too long.");
  EXPECT_EQ(fireworks_error_message("404 model x"), "Fireworks model unavailable: 404 model x.");
  // The words "not found" alone, without the status code, are not taken for an unavailable model
  // and get the general text.
  EXPECT_EQ(fireworks_error_message("not found"), "Fireworks Responses error: not found");
  // Long messages are cut to 2000 characters and marked with " ...", so a provider's error page
  // cannot flood the output.
  EXPECT_EQ(openrouter_error_message(std::string(2500, 'q')), "OpenRouter Responses error: " + std::string(2000, 'q') + " ...");
}

TEST(ResponsesEngine, ConstructionAndInstructionRules) {
  auto engine = OpenAiResponsesEngine::new_with_config("k", "openai", "https://api.example/v1//");
  // Paths are appended to this base later, so the trailing slashes are all removed and not just
  // one.
  EXPECT_EQ(engine->fields().base_url, "https://api.example/v1");
  EXPECT_EQ(engine->with_service_tier("  priority ")->fields().service_tier, "priority");
  // A blank tier means none, and the field is left empty so that no empty value is sent.
  EXPECT_FALSE(engine->with_service_tier(" ")->fields().service_tier);
  auto xai = OpenAiResponsesEngine::new_with_config("k", "xai", "https://x/");
  // The tier is dropped without an error for xai, so callers may pass it whatever the provider.
  EXPECT_FALSE(xai->with_service_tier("priority")->fields().service_tier);
  // The change starts at version 6.2 and holds for later majors without a minor, such as gpt-7. A
  // vendor prefix is ignored. A minor that is not a number, as in gpt-6.x, leaves the instructions
  // where they were.
  for (auto [model, moved] : std::vector<std::pair<const char*, bool>>{
           {"openai/gpt-6.2", true}, {"gpt-7", true}, {"gpt-6.1", false}, {"gpt-6", false}, {"gpt-6.x", false}, {"gpt-5", false}}) {
    EXPECT_EQ(instructions_as_developer_message(model), moved) << model;
  }
  // Blank instructions are removed and no developer message is made of them; an empty message
  // would otherwise lead the input.
  Json body{{"instructions", "  "}, {"input", Json::array()}};
  move_instructions_to_leading_developer(body);
  EXPECT_EQ(kelvo_base::to_json_string(body), R"({"input":[]})");
}

TEST(ResponsesExtension, ManifestAndInstall) {
  // With no configuration given, the extension stands for the openai provider, which shows in its
  // id, its name and the secret it asks for.
  OpenAiResponsesExtension extension(std::nullopt);
  auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-openai-responses-openai");
  EXPECT_EQ(manifest.name, "OpenAI Responses (openai)");
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(manifest.required_capabilities)),
            R"([{"id":"network.api.openai.com"},{"id":"secret.read.OPENAI_API_KEY"}])");
  // There is no expectation on the registry here; installing has to finish without throwing.
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  extension.install(builder);
}

}  // namespace

namespace {

TEST(OpenRouterRoutingTest, ProviderObjectAndTier) {
  using kelvo_ext_openai_responses::OpenRouterRouting;
  auto body = [](Json model) { return Json{{"model", std::move(model)}}; };
  auto b = body("m");
  // Unless told otherwise, the routing asks for the cheapest provider.
  OpenRouterRouting::defaults().apply(b);
  EXPECT_EQ(kelvo_base::to_json_string(b), R"({"model":"m","provider":{"sort":"price"}})");
  // The first argument would be the routing for models without an entry, and the map holds entries
  // by model name. An empty object is a setting too: it keeps the provider key out. The blank tier
  // counts as none.
  auto routing = OpenRouterRouting::from_config(std::nullopt, {{"quiet", Json::object()}, {"fast", Json{{"order", Json::array({"x"})}}}}, "  ");
  EXPECT_FALSE(routing.service_tier);
  auto quiet = body("quiet");
  routing.apply(quiet);
  EXPECT_EQ(kelvo_base::to_json_string(quiet), R"({"model":"quiet"})");
  auto fast = body("fast");
  routing.apply(fast);
  EXPECT_EQ(kelvo_base::to_json_string(fast), R"({"model":"fast","provider":{"order":["x"]}})");
  auto tiered = OpenRouterRouting::from_config(std::nullopt, {}, " flex ");
  // A model that is not a string matches no entry and must not throw; the trimmed tier is still
  // added.
  auto odd = body(3);
  tiered.apply(odd);
  EXPECT_EQ(kelvo_base::to_json_string(odd), R"({"model":3,"service_tier":"flex"})");
}

TEST(PromptCacheLifetime, ByProviderModelAndRetention) {
  auto req = [](std::string model, std::optional<std::string> retention = std::nullopt) {
    AgentInferenceRequest r;
    r.model.model = std::move(model);
    r.runtime.prompt_cache_retention = std::move(retention);
    return r;
  };
  using kelvo_ext_openai_responses::prompt_cache_lifetime;
  // The first two lines keep to codex: the newer model gets half an hour, while gpt-5 stays at
  // five minutes even when 24h is asked for. The same request through openai gets half an hour.
  // For a provider outside these rules there is no lifetime, which differs from a lifetime of
  // zero.
  EXPECT_EQ(prompt_cache_lifetime("codex", req("gpt-5.5-codex")), std::chrono::seconds(1800));
  EXPECT_EQ(prompt_cache_lifetime("codex", req("gpt-5", "24h")), std::chrono::seconds(300));
  EXPECT_EQ(prompt_cache_lifetime("openai", req("gpt-5", "24h")), std::chrono::seconds(1800));
  EXPECT_FALSE(prompt_cache_lifetime("anthropic", req("gpt-6")));
}

}  // namespace

// --- a conversation's kept input ----------------------------------------------

// A conversation's request replays only the items after those an earlier
// request kept: every body must be the bytes a request built whole writes,
// and a kept part that later items would change must not stand.
namespace responses_kept_input {

using namespace kelvo_ext_openai_responses;
using kelvo_base::Json;
namespace tr = kelvo_api::transcript;

// Wraps items the way a finished response stores them, so replay treats them as the provider's raw
// output.
tr::ProviderMetadata raw_output(std::vector<Json> items) {
  Json list = Json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return tr::ProviderMetadata{Json{{"id", "resp"}, {"output", std::move(list)}}};
}

Json raw_message(const std::string& id, const std::string& text) {
  return Json{{"type", "message"},
              {"id", id},
              {"role", "assistant"},
              {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}

struct Sent {
  std::string whole;  // the bytes sent
  std::string budget;
  // Used for comparing addresses, never read through: the mapping it was taken from is gone once
  // send returns.
  const Json* first_kept = nullptr;  // the first kept tree the body was written from
};

// The request as the engine sends it: mapped keeping its input, then
// written with the kept text in place of the kept trees.
Sent send(const AgentInferenceRequest& r, const std::string& provider = "openai") {
  // The final true asks the mapping to keep its input for later requests. The conversation name is
  // the same in all these tests, so it cannot tell one test's items from another's.
  auto mapped = map_request_with_options(r, {static_dialect(provider), std::string("thread"), true});
  const auto prepared = prepare_request_payload(mapped.body, mapped.written.get());
  Sent out{prepared.whole(), kelvo_base::to_json_string(prepared.budget)};
  // A mapping may have no written part, or one without kept trees; the pointer then stays null and
  // the body was written whole.
  if (mapped.written && !mapped.written->trees.empty()) out.first_kept = mapped.written->trees.front();
  return out;
}

// The same request built and written whole.
Sent built_whole(const AgentInferenceRequest& r, const std::string& provider = "openai") {
  // Without the flag nothing is kept or reused, which makes this the reference for send. The check
  // below also ties the reference itself to a plain serialisation of the body.
  const Json body = map_request_with_options(r, {static_dialect(provider), std::string("thread")}).body;
  const auto prepared = prepare_request_payload(body);
  EXPECT_EQ(prepared.whole(), kelvo_base::to_json_string(body));
  return Sent{prepared.whole(), kelvo_base::to_json_string(prepared.budget)};
}

// The transcript is given as shared items, so requests built in turn from one thread hold the same
// leading items. The developer context is set because it adds an input message that belongs to the
// current turn and not to the transcript.
AgentInferenceRequest request_of(const tr::SharedItems& items, std::vector<std::string> tools = {"read_file"}) {
  AgentInferenceRequest r;
  r.model.provider = "openai";
  r.model.model = "gpt-5";
  r.instructions.developer_context = "ctx";
  for (auto& name : tools) {
    r.tools.push_back(kelvo_api::tools::ToolSpec{name, "a tool", kelvo_base::parse_json(R"({"type":"object"})")});
  }
  r.transcript = items;
  return r;
}

// A few turns, each its user message, a call with its raw item and result,
// and the answer with its raw item; then a change after them that alters
// what the items before it replay as. Every request must send what a
// request built whole does, and the one after the change must differ from
// the one before it in the way the change makes.
TEST(ResponsesKeptInput, KeptItemsStandOnlyWhileLaterItemsLeaveThemAlone) {
  struct Case {
    const char* name;
    // Items of the turn that is kept (before the next user message).
    std::function<void(tr::SharedItems&, const std::string&)> kept_turn;
    // Items after the next user message, or changes to the items.
    std::function<void(tr::SharedItems&, const std::string&)> later;
    // These two replace the request's provider or tools after the change, for cases in which the
    // transcript stays as it is.
    std::string provider_later = "openai";
    std::vector<std::string> tools_later = {"read_file"};
  };
  const auto plain_turn = [](tr::SharedItems&, const std::string&) {};
  const std::vector<Case> cases = {
      {"a call answered only later",
       [](tr::SharedItems& t, const std::string& tag) {
         // Without a result this call is not replayed, so the kept input has no trace of it. The
         // late result makes it appear in the middle of items that were already kept.
         t.push_back(tr::ToolCallRecord{"late_" + tag, "read_file", "{}"});
       },
       [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(tr::ToolResultRecord{"late_" + tag, std::nullopt, "found late", std::nullopt, false});
       }},
      {"a raw call later for a call the record alone stood for",
       [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(tr::ToolCallRecord{"rec_" + tag, "read_file", "{}"});
         t.push_back(tr::ToolResultRecord{"rec_" + tag, std::nullopt, "ok", std::nullopt, false});
       },
       [](tr::SharedItems& t, const std::string& tag) {
         // The arguments differ from the record's, so the bytes show that the raw item has taken
         // over from the record.
         t.push_back(raw_output({Json{{"type", "function_call"},
                                      {"id", "fc_raw_" + tag},
                                      {"call_id", "rec_" + tag},
                                      {"name", "read_file"},
                                      {"arguments", R"({"raw":1})"}}}));
       }},
      {"a call later for a result sent without one",
       [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(tr::ToolResultRecord{"orphan_" + tag, std::nullopt, "no call yet", std::nullopt, false});
       },
       [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(tr::ToolCallRecord{"orphan_" + tag, "read_file", "{}"});
       }},
      {"a raw answer later for an answer sent as text",
       [](tr::SharedItems& t, const std::string& tag) {
         // The later raw message has exactly this text, and the match is made by text. If the kept
         // neutral answer stayed, the same answer would be sent twice.
         t.push_back(tr::AssistantMessage{"alone " + tag, std::nullopt});
       },
       [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(raw_output({raw_message("msg_late_" + tag, "alone " + tag)}));
       }},
      {"raw reasoning later for a summary sent as text",
       [](tr::SharedItems& t, const std::string& tag) { t.push_back(tr::ReasoningSummary{"thought " + tag}); },
       [](tr::SharedItems& t, const std::string& tag) {
         // The summary matches the neutral one by its text, as raw messages match answers.
         Json summary = Json::array({Json{{"type", "summary_text"}, {"text", "thought " + tag}}});
         t.push_back(raw_output({Json{{"type", "reasoning"}, {"id", "rs_" + tag}, {"summary", std::move(summary)}}}));
       }},
      {"a compaction item later", plain_turn,
       [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(raw_output({Json{{"type", "compaction"}, {"id", "cmp_" + tag}, {"encrypted_content", "e"}}}));
       }},
      {"a compacted input later", plain_turn,
       [](tr::SharedItems& t, const std::string& tag) {
         Json item{{"type", "message"}, {"id", "c_" + tag}, {"role", "user"}};
         t.push_back(tr::ProviderMetadata{Json{{"compacted_input", Json::array({std::move(item)})}}});
       }},
      {"an item below the kept ones changed in place", plain_turn,
       [](tr::SharedItems& t, const std::string& tag) {
         // Item 1 is the first turn's "before" message, close to the start of the kept part. The
         // number of items does not change, so a check that compares just the length would miss
         // it.
         t.edit()[1] = tr::AssistantMessage{"edited " + tag, std::nullopt};
       }},
      {"another dialect", plain_turn, [](tr::SharedItems&, const std::string&) {}, "xai"},
      // "a.b" is sent as "a_b_2" while a tool named "a_b" comes before it.
      {"other tools", [](tr::SharedItems& t, const std::string& tag) {
         t.push_back(tr::ToolCallRecord{"dot_" + tag, "a.b", "{}"});
         t.push_back(tr::ToolResultRecord{"dot_" + tag, std::nullopt, "ok", std::nullopt, false});
       },
       [](tr::SharedItems&, const std::string&) {}, "openai", {"read_file", "a.b", "a_b"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++) + "-" + c.name;  // no other case's kept items begin these
    tr::SharedItems t;
    // Here a_b comes before a.b. The "other tools" case turns the two around, which changes the
    // name under which the kept call to a.b has to be sent, with no change to the transcript.
    const std::vector<std::string> tools = {"read_file", "a_b", "a.b"};
    for (int turn = 0; turn < 3; ++turn) {
      const std::string id = "call_" + std::to_string(turn) + "_" + tag;
      t.push_back(tr::UserMessage{"prompt " + std::to_string(turn) + " " + tag, {}});
      t.push_back(tr::AssistantMessage{"before " + tag, std::nullopt});
      // The raw call comes before the record of the same call, and the raw answer before the
      // neutral one, so each turn also makes the replay leave out the neutral copies.
      Json call{
          {"type", "function_call"}, {"id", "fc_" + id}, {"call_id", id}, {"name", "read_file"}, {"arguments", "{}"}};
      t.push_back(raw_output({std::move(call)}));
      t.push_back(tr::ToolCallRecord{id, "read_file", "{}"});
      t.push_back(tr::ToolResultRecord{id, std::nullopt, "contents " + id, std::nullopt, false});
      if (turn == 2) c.kept_turn(t, tag);
      t.push_back(raw_output({raw_message("msg_" + id, "answer " + id)}));
      t.push_back(tr::AssistantMessage{"answer " + id, std::string("final_answer")});
      // Sending after each turn lets the next request build on what this one kept, as a real
      // conversation does.
      const Sent sent = send(request_of(t, tools));
      EXPECT_EQ(sent.whole, built_whole(request_of(t, tools)).whole);
    }
    t.push_back(tr::UserMessage{"next " + tag, {}});
    const Sent before = send(request_of(t, tools));
    EXPECT_EQ(before.whole, built_whole(request_of(t, tools)).whole);
    // The next round begins with the same items: it is written from them.
    const Sent again = send(request_of(t, tools));
    EXPECT_NE(again.first_kept, nullptr);
    // The same address shows that the kept tree itself was used again; equal bytes alone could
    // come from a rebuilt one.
    EXPECT_EQ(again.first_kept, before.first_kept);
    EXPECT_EQ(again.whole, before.whole);

    c.later(t, tag);
    std::vector<std::string> tools_later = tools;
    // The default list means "no change" and is not used as it stands; without this the tools
    // would shrink for nearly all cases.
    if (c.tools_later != std::vector<std::string>{"read_file"}) tools_later = c.tools_later;
    auto r = request_of(t, tools_later);
    const Sent after = send(r, c.provider_later);
    // The reference is built from the same changed request, so a stale kept part shows up as a
    // difference in the bytes.
    const Sent whole = built_whole(r, c.provider_later);
    EXPECT_EQ(after.whole, whole.whole);
    EXPECT_EQ(after.budget, whole.budget);
    // Guards the case itself: if the change had no effect on the bytes, the comparison above would
    // prove nothing.
    EXPECT_NE(after.whole, before.whole);
    // And the request after it is right again.
    t.push_back(tr::UserMessage{"last " + tag, {}});
    // Whatever was dropped or rebuilt for the changed request must be a sound base for the one
    // that follows it.
    r = request_of(t, tools_later);
    EXPECT_EQ(send(r, c.provider_later).whole, built_whole(r, c.provider_later).whole);
  }
}

// Two conversations taking turns each send their own whole bytes, and a
// body a reader changed after it was mapped is written as it now is.
TEST(ResponsesKeptInput, ConversationsInTurnAndBodiesChangedAfterMapping) {
  // Both threads are sent under the one conversation name "thread". What was kept for the first
  // must therefore not be taken for the second merely because the name agrees.
  tr::SharedItems a, b;
  for (int turn = 0; turn < 4; ++turn) {
    for (auto* t : {&a, &b}) {
      const std::string who = t == &a ? "a" : "b";
      const std::string id = "call_" + who + std::to_string(turn);
      t->push_back(tr::UserMessage{"prompt " + who + std::to_string(turn), {}});
      t->push_back(tr::ToolCallRecord{id, "read_file", "{}"});
      t->push_back(tr::ToolResultRecord{id, std::nullopt, "result " + id, std::nullopt, false});
      t->push_back(tr::AssistantMessage{"answer " + id, std::nullopt});
      auto r = request_of(*t);
      EXPECT_EQ(send(r).whole, built_whole(r).whole);
    }
  }
  // A body mapped earlier, sent after the next request was mapped, sends
  // its own items.
  b.push_back(tr::UserMessage{"held", {}});
  // Mapped now but written only after a later request of the same conversation. Its kept trees and
  // text must stay valid and must not pick up the newer items.
  auto held = map_request_with_options(request_of(b), {static_dialect("openai"), std::string("thread"), true});
  b.push_back(tr::AssistantMessage{"answer held", std::nullopt});
  b.push_back(tr::UserMessage{"after held", {}});
  const auto next = request_of(b);
  EXPECT_EQ(send(next).whole, built_whole(next).whole);
  EXPECT_EQ(prepare_request_payload(held.body, held.written.get()).whole(), kelvo_base::to_json_string(held.body));

  a.push_back(tr::UserMessage{"one more", {}});
  const auto r = request_of(a);
  for (const char* change : {"leading message", "item changed", "item removed"}) {
    SCOPED_TRACE(change);
    // Mapped afresh for each change, so one change does not carry over into the next round.
    auto mapped = map_request_with_options(r, {static_dialect("openai"), std::string("thread"), true});
    ASSERT_TRUE(mapped.written);
    // The edits below touch the front of the input. They test something only if kept trees stand
    // there and their stored text could wrongly be used.
    ASSERT_GT(mapped.written->trees.size(), 3u);
    auto& items = mapped.body.find("input")->get_array();
    // The change is a C string, so one side is made a std::string to compare the text and not the
    // addresses.
    if (change == std::string("leading message")) {
      // An extra item in front moves the others by one place, so kept text must not be matched by
      // position alone.
      items.insert(items.begin(), Json{{"type", "message"}, {"role", "developer"}});
    } else if (change == std::string("item changed")) {
      // The item count stays the same and just the content differs, which has to be noticed before
      // the kept text is written in its place.
      items[2].get_object().insert_or_assign("status", "completed");
    } else {
      items.erase(items.begin() + 2);
    }
    const auto prepared = prepare_request_payload(mapped.body, mapped.written.get());
    // The body as it is now decides what is sent; the kept text is a shortcut that must give way
    // where the two disagree.
    EXPECT_EQ(prepared.whole(), kelvo_base::to_json_string(mapped.body));
    const auto whole = prepare_request_payload(mapped.body);
    // The budget must also describe the changed body, so it is compared with one worked out
    // without kept text.
    EXPECT_EQ(kelvo_base::to_json_string(prepared.budget), kelvo_base::to_json_string(whole.budget));
  }
}

}  // namespace responses_kept_input
