/*
 * Checks the Gemini provider from the inside out: schema cleaning, request bodies, stream frames,
 * then the engine talking to a fake model server. Most request tests compare exact JSON text, so
 * member order and number formatting count as part of the result. The conversation tests send the
 * same request through the whole builder and the incremental writer and expect equal bytes, while
 * the frame tests feed parsed records back into a request to see that calls survive the trip.
 * Engine tests script the server's replies first, run a turn, then look at the events and at what
 * the server received.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/file_limit.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_gemini/kelvo_ext_gemini.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using namespace kelvo_ext_gemini;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_fake_model_server::sse_frame;
namespace tr = kelvo_api::transcript;
namespace pe = kelvo_api::provider_error;
using namespace std::chrono_literals;

std::string cleaned(std::string schema) {
  Json v = kelvo_base::parse_json(schema);
  strip_unsupported_schema_fields(v);
  return kelvo_base::to_json_string(v);
}

TEST(GeminiSchema, CleaningTable) {
  // Each pair is a schema and its exact cleaned text. A string "const" becomes a one-value "enum"
  // unless an "enum" is already there, and a numeric one is dropped. Null leaves an "enum" only
  // when "nullable" is true, and an "enum" emptied that way goes too. A type list of null alone
  // falls back to a nullable string.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":["string","null"]})", R"({"type":"string","nullable":true})"},
      {R"({"type":["null"]})", R"({"type":"string","nullable":true})"},
      {R"({"const":"a"})", R"({"enum":["a"]})"},
      {R"({"const":3})", R"({})"},
      {R"({"const":"a","enum":["b"]})", R"({"enum":["b"]})"},
      {R"({"nullable":true,"enum":["a",null]})", R"({"nullable":true,"enum":["a"]})"},
      {R"({"nullable":true,"enum":[null]})", R"({"nullable":true})"},
      {R"({"enum":["a",null]})", R"({"enum":["a",null]})"},
      {R"({"format":"uri","x-kind":1,"minimum":0,"$schema":"s"})", R"({"format":"uri","minimum":0})"},
      // Property names are names, not keywords: they all stay.
      {R"({"type":"object","properties":{"examples":{"type":"string","examples":["x"]},"x-id":{"type":"integer"},"const":{"const":"c"}},"additionalProperties":false})",
       R"({"type":"object","properties":{"examples":{"type":"string"},"x-id":{"type":"integer"},"const":{"enum":["c"]}}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleaned(in), out) << in;
}

// The smallest request the tests build on: it sets no tools, instructions or limits, so whatever
// else shows up in a body was put there by the test itself.
AgentInferenceRequest request() {
  AgentInferenceRequest r;
  r.model.provider = "gemini";
  r.model.model = "gemini-3-pro";
  return r;
}

TEST(GeminiRequest, BodyAndReplay) {
  auto r = request();
  r.instructions.system = "sys";
  // The exact comparison below has no place for this text, so sending it anywhere in the body
  // would fail the test.
  r.instructions.developer_context = "not sent";
  r.output.max_tokens = 10;
  // The float is widened to a double before it is written, which is why the expected body says
  // 0.699999988079071 and not 0.7.
  r.output.temperature = 0.7f;
  r.reasoning = {true, "high"};
  r.tools.push_back({"read", "d", kelvo_base::parse_json(R"({"type":"object"})")});
  r.tool_choice = kelvo_api::tools::tool_choice::Specific{"read"};
  Json chunk{{"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({Json{{"functionCall", Json{{"id", "c1"}, {"name", "read"}, {"args", Json{{"p", 1}}}}}}})}}}}})}};
  // The word "functionCall" stands here as ordinary text. A search of the frame's bytes finds it
  // although the frame holds no call, and the expected body has no item for this frame.
  Json text_chunk{{"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({Json{{"text", "functionCall"}}})}}}}})}};
  // The expected parameters go through the same normalizing and cleaning as the request's, so this
  // test pins where the schema lands in the body; CleaningTable pins what cleaning does.
  kelvo_base::Json params = r.tools[0].normalized_for_model().parameters;
  strip_unsupported_schema_fields(params);
  // The same body whether the frames are trees, kept as their written
  // bytes (as a stream keeps them) or as the text read back (as a resumed
  // thread keeps them); a kept frame of text alone keeps its tree unbuilt.
  // Read text may spell the call's key with escapes: that frame is read.
  enum class Form { Trees, Written, Read };
  const auto kept = [](Form form, const Json& frame) {
    if (form == Form::Trees) return kelvo_base::SharedJson(frame);
    std::string text = kelvo_base::to_json_string(frame);
    if (form == Form::Written) return kelvo_base::SharedJson::from_written(std::move(text), true, {"candidates"});
    if (const auto at = text.find("functionCall"); at != std::string::npos) text.replace(at, 8, "\\u0066unction");
    return kelvo_base::SharedJson::from_text(std::move(text), true, std::vector<std::string>{"candidates"});
  };
  const Json hi{{"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({Json{{"text", "hi"}}})}}}}})}};
  for (const Form form : {Form::Trees, Form::Written, Form::Read}) {
    SCOPED_TRACE(static_cast<int>(form));
    const kelvo_base::SharedJson plain_text = kept(form, hi);
    // The first call record has the id of the call in `chunk`, so the frame's own item stands for
    // it and it is not sent twice. The second has no id and arguments that are not an object: it
    // goes as its own item with an empty id and "{}" for arguments. The result has no tool name
    // and is sent with an empty one. The text of replayed frames does not appear in the body.
    r.transcript = {tr::UserMessage{"", {}},
                    tr::ProviderMetadata{kept(form, text_chunk)},
                    tr::ProviderMetadata{kept(form, chunk)},
                    tr::ProviderMetadata{plain_text},
                    tr::ToolCallRecord{"c1", "read", R"({"p":1})"},
                    tr::ToolCallRecord{"", "read", "[1]"},
                    tr::ToolResultRecord{"c1", std::nullopt, "ok", std::nullopt, false}};
    EXPECT_EQ(kelvo_base::to_json_string(build_gemini_request(r)),
              R"({"contents":[{"role":"user","parts":[{"text":""}]},)"
              R"({"parts":[{"functionCall":{"id":"c1","name":"read","args":{"p":1}}}],"role":"model"},)"
              R"({"role":"model","parts":[{"functionCall":{"id":"","name":"read","args":{}}}]},)"
              R"({"role":"user","parts":[{"functionResponse":{"id":"c1","name":"","response":{"result":"ok","is_error":false}}}]}],)"
              R"("systemInstruction":{"parts":[{"text":"sys"}]},)"
              R"("generationConfig":{"maxOutputTokens":10,"temperature":0.699999988079071,"thinkingConfig":{"thinkingLevel":"HIGH"}},)"
              R"("tools":[{"functionDeclarations":[{"name":"read","description":"d","parameters":)" +
                  kelvo_base::to_json_string(params) +
                  R"(}]}],"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["read"]}}})");
    // Runs after the body was built: a text-only frame kept as bytes must come through that
    // without its tree being built, while the Trees form had its tree from the start.
    EXPECT_EQ(plain_text.tree_pending(), form != Form::Trees);
  }
}

// A call replayed by its frame, matched by its id, is sent once: a later
// call of the same name and arguments that no frame carries (one another
// model made in the thread) is still sent, and its result has its call.
TEST(GeminiRequest, ACallReplayedByItsIdLeavesNoCountForLaterCalls) {
  auto r = request();
  r.tools.push_back({"read", "d", kelvo_base::parse_json(R"({"type":"object"})")});
  const Json call{{"id", "c1"}, {"name", "read"}, {"args", Json{{"p", 1}}}};
  const Json parts = Json::array({Json{{"functionCall", call}}});
  const Json frame{{"candidates", Json::array({Json{{"content", Json{{"parts", parts}}}}})}};
  // The frame's call and the record "c1" are paired by id. "toolu_2" has the same name and equal
  // arguments, written with an extra space, so pairing by name and arguments as well would wrongly
  // treat it as already replayed.
  r.transcript = {tr::UserMessage::from_text("a"),
                  tr::ProviderMetadata{kelvo_base::SharedJson(frame)},
                  tr::ToolCallRecord{"c1", "read", R"({"p":1})"},
                  tr::ToolResultRecord{"c1", "read", "ok", std::nullopt, false},
                  tr::UserMessage::from_text("b"),
                  tr::ToolCallRecord{"toolu_2", "read", R"({"p": 1})"},
                  tr::ToolResultRecord{"toolu_2", "read", "ok", std::nullopt, false}};
  const std::string whole = kelvo_base::to_json_string(build_gemini_request(r));
  const std::string later_call =
      R"({"role":"model","parts":[{"functionCall":{"id":"toolu_2","name":"read","args":{"p":1}}}]})";
  EXPECT_NE(whole.find(later_call), std::string::npos) << whole;
  // Equal first and last positions mean the text occurs no more than once, so "c1" was not sent
  // both from its frame and from its record.
  EXPECT_EQ(whole.find(R"("id":"c1","name":"read","args")"), whole.rfind(R"("id":"c1","name":"read","args")"));
  std::string written;
  // The incremental writer has to reach the same bytes as the whole builder for this transcript
  // too.
  write_gemini_request(r, written);
  EXPECT_EQ(written, whole);
}

// A renamed tool never takes the name of another: Gemini would be offered
// two declarations of one name, and a call of either would reach one tool.
TEST(GeminiRequest, NoTwoToolsAreOfferedUnderOneName) {
  // With "/" or "_" added this makes a name of exactly 64 characters, the longest allowed, so a
  // suffix for telling two tools apart only fits if the name is cut.
  const std::string at_limit(63, 'a');
  struct Case {
    std::vector<std::string> tools;
    std::vector<std::string> offered;  // in the order of `tools`
  };
  // In the first case "read/file" would become "read_file", but another tool owns that name, so it
  // gets "read_file_2" although it comes first in the list. In the fourth, 63 letters and "/"
  // would collide with 63 letters and "_", so the name is cut to 62 letters before "_2" and ends
  // at 64 characters.
  const std::vector<Case> cases = {
      {{"read/file", "read_file"}, {"read_file_2", "read_file"}},
      {{"read_file", "read/file", "read file"}, {"read_file", "read_file_2", "read_file_3"}},
      {{"9x", "_9x"}, {"_9x_2", "_9x"}},
      {{at_limit + "/", at_limit + "_"}, {std::string(62, 'a') + "_2", at_limit + "_"}},
      {{"mcp.read:v2", "a b"}, {"mcp.read:v2", "a_b"}},
  };
  for (const Case& c : cases) {
    std::vector<kelvo_api::tools::ToolSpec> tools;
    for (const std::string& name : c.tools) {
      tools.push_back({name, "d", kelvo_base::parse_json(R"({"type":"object"})")});
    }
    const auto offered = gemini_offered_names(tools);
    const auto renamed = gemini_renamed_tools(tools);
    for (std::size_t i = 0; i < c.tools.size(); ++i) {
      SCOPED_TRACE(c.tools[i]);
      EXPECT_EQ(offered.at(c.tools[i]), c.offered[i]);
      EXPECT_LE(c.offered[i].size(), 64u);
      // The reverse map is looked up only for tools whose offered name differs from their own.
      if (c.offered[i] != c.tools[i]) {
        EXPECT_EQ(renamed.at(c.offered[i]), c.tools[i]);
      }
    }
  }
  // The request offers, replays and answers each tool under its own name.
  AgentInferenceRequest request;
  for (const std::string name : {"read/file", "read_file"}) {
    request.tools.push_back({name, "d", kelvo_base::parse_json(R"({"type":"object"})")});
  }
  // The transcript keeps the tool's own name; the renaming has to happen on the way into the body,
  // for the call and for its result alike.
  request.transcript.push_back(tr::ToolCallRecord{"c1", "read/file", "{}"});
  request.transcript.push_back(tr::ToolResultRecord{"c1", "read/file", "ok", std::nullopt, false});
  const Json body = build_gemini_request(request);
  // Declarations follow the order of the request's tools, so index 0 is "read/file" under its new
  // name and index 1 is the tool that keeps its own.
  const auto& declarations = body.at("tools")[0].at("functionDeclarations").get_array();
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_EQ(declarations[0].at("name"), Json("read_file_2"));
  EXPECT_EQ(declarations[1].at("name"), Json("read_file"));
  const std::string sent = kelvo_base::to_json_string(body.at("contents"));
  EXPECT_NE(sent.find(R"("functionCall":{"id":"c1","name":"read_file_2")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("functionResponse":{"id":"c1","name":"read_file_2")"), std::string::npos) << sent;
}

TEST(GeminiRequest, ImageDataUrls) {
  // The "base64" marker is matched whatever its case, and the payload is passed on as it was
  // given.
  EXPECT_EQ(kelvo_base::to_json_string(gemini_image_part("data:image/png;BASE64,aGk=")),
            R"({"inline_data":{"mime_type":"image/png","data":"aGk="}})");
  // One row for each way to be refused: no base64 marker, not a data URL, a type that is not an
  // image, and an empty payload. The type error quotes the type it found.
  const std::pair<const char*, const char*> bad[] = {
      {"data:image/png,aGk=", "Gemini image input requires a base64 data URL image"},
      {"https://x/i.png", "Gemini image input requires a base64 data URL image"},
      {"data:text/plain;base64,aGk=", "Gemini image input requires an image MIME type, got text/plain"},
      {"data:image/png;base64,", "Gemini image input data is empty"},
  };
  for (const auto& [url, message] : bad) {
    try {
      gemini_image_part(url);
      // Reached only when no exception came, so a URL that is wrongly accepted fails the test by
      // name.
      ADD_FAILURE() << url;
    } catch (const kelvo_base::Error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

kelvo_api::tools::ToolSpec tool(std::string name) {
  return {std::move(name), "d", kelvo_base::parse_json(R"({"type":"object"})")};
}

// A stream frame holding one function call, as the engine keeps it.
tr::TranscriptItem call_frame(const std::string& id, const std::string& name, const std::string& path) {
  Json call{{"name", name}, {"args", Json{{"path", path}}}};
  // Built again rather than extended so that "id" comes first in the call. With an empty id the
  // member is left out entirely, which leaves only the name and arguments to pair the call with
  // its record.
  if (!id.empty()) call = Json{{"id", id}, {"name", name}, {"args", Json{{"path", path}}}};
  const Json parts = Json::array({Json{{"functionCall", call}}});
  Json frame{{"candidates", Json::array({Json{{"content", Json{{"parts", parts}}}}})}};
  return tr::ProviderMetadata{kelvo_base::SharedJson(std::move(frame))};
}

// A conversation whose rounds share their turn's transcript, and whose
// turns, once ended, lay their items down again in a buffer of their own
// with a record after each call, as the runtime does: each request's body,
// written from the contents kept of the earlier ones, is the body written
// whole.
struct GeminiConversation {
  // Everything but the transcript: model and tools. Cases change it between sends to see that a
  // new tool list reaches the next body.
  AgentInferenceRequest base = request();
  // The transcript so far. Each request takes it over as it stands, so a case that edits or
  // replaces it changes what the next request begins with.
  tr::SharedItems items;

  GeminiConversation() { base.tools = {tool("mcp/read"), tool("shell")}; }
  AgentInferenceRequest now() const {
    AgentInferenceRequest q = base;
    q.transcript = items;
    return q;
  }
  // Each send is both a check and a step. It compares the written body with the one built whole,
  // and it leaves contents behind that the next send may copy from, so leaving one out changes
  // what later sends exercise. The starting text "kept" shows that the writer appends to its
  // output and does not clear it.
  std::string send() const {
    const AgentInferenceRequest q = now();
    const std::string whole = kelvo_base::to_json_string(build_gemini_request(q));
    std::string written = "kept";
    write_gemini_request(q, written);
    EXPECT_EQ(written, "kept" + whole);
    return whole;
  }
  // A turn: its prompt, a call replayed from its frame and answered in a
  // second round, and the answer.
  void turn(const std::string& tag) {
    // Remembered before the push, because the position of this turn's first item is needed again
    // when the turn is laid down anew.
    const std::size_t prompt = items.size();
    items.push_back(tr::UserMessage::from_text("ask-" + tag));
    send();
    // The frame names the tool as offered, "mcp_read", while the record below has the tool's own
    // name, "mcp/read". Both carry the same id.
    items.push_back(call_frame("call-" + tag, "mcp_read", tag));
    items.push_back(tr::ToolCallRecord{"call-" + tag, "mcp/read", R"({"path":")" + tag + R"("})"});
    items.push_back(tr::ToolResultRecord{"call-" + tag, "mcp/read", "read " + tag, std::nullopt, false});
    send();
    items.push_back(tr::AssistantMessage{"answer-" + tag, {}});
    std::vector<tr::TranscriptItem> laid(items.begin(), items.end());
    // Counting from the prompt, the frame is at 1, the call at 2 and the result at 3, so this puts
    // the new record between call and result. It holds no candidates and so no call to replay.
    laid.insert(laid.begin() + static_cast<std::ptrdiff_t>(prompt + 3),
                tr::ProviderMetadata{kelvo_base::SharedJson(Json{{"kind", "segment"}})});
    // The new buffer holds the same items at other positions. Contents kept from the old buffer
    // can be used again only by what the items are, not by where they were.
    items = tr::SharedItems(std::move(laid));
  }
};

// Each case changes the conversation after a few turns in a way that the
// contents kept of the earlier requests, or the replay state kept with
// them, must not outlive; the next requests are still the bodies written
// whole, and show the change.
TEST(GeminiRequest, KeptContentsStandOnlyWhileTheyBeginTheRequest) {
  struct Case {
    const char* name;
    std::function<void(GeminiConversation&)> change;
    const char* shown;  // in the next request's body
  };
  const std::vector<Case> cases = {
      {"an item below the kept ones edited in place",
       [](GeminiConversation& c) { c.items.edit()[1] = tr::UserMessage::from_text("ask-changed"); }, "ask-changed"},
      {"an item removed",
       [](GeminiConversation& c) {
         auto& items = c.items.edit();
         items.erase(items.begin() + 2);  // the first turn's frame: its call goes as an item of its own
       },
       R"({"role":"model","parts":[{"functionCall":{"id":"call-0","name":"mcp_read","args":{"path":"0"}}}]})"},
      {"the same items in a buffer of their own, one changed",
       [](GeminiConversation& c) {
         // The copy differs from the old items in its very first one only. Comparing lengths or
         // later items would not notice the change.
         std::vector<tr::TranscriptItem> copy(c.items.begin(), c.items.end());
         copy[0] = tr::UserMessage::from_text("context rewritten");
         c.items = tr::SharedItems(std::move(copy));
       },
       "context rewritten"},
      {"the tools renamed",
       [](GeminiConversation& c) { c.base.tools = {tool("mcp_read"), tool("mcp/read")}; },
       R"("functionResponse":{"id":"call-0","name":"mcp_read_2")"},
      {"a tool's description and schema changed",
       [](GeminiConversation& c) {
         // Tool 1 is "shell", which no turn calls. The contents stay the same and only the
         // declarations differ, so this shows that the tool list is not carried over from earlier
         // requests.
         c.base.tools[1].description = "changed-description";
         c.base.tools[1].parameters =
             kelvo_base::SharedJson(kelvo_base::parse_json(R"({"type":"object","title":"t"})"));
       },
       R"("name":"shell","description":"changed-description","parameters":{"type":"object","title":"t"}})"},
      {"a call before the prompt replayed by the frame after it",
       [](GeminiConversation& c) {
         // The frame with the call comes before the prompt and the call's record after it, so the
         // pairing has to reach back across a user message. The send inside the case makes
         // contents be kept in just this state before the next request builds on them.
         c.items.push_back(call_frame("call-late", "mcp_read", "late"));
         c.items.push_back(tr::UserMessage::from_text("ask-late"));
         c.items.push_back(tr::ToolCallRecord{"call-late", "mcp/read", R"({"path":"late"})"});
         c.send();
       },
       R"("id":"call-late")"},
      {"calls of one name and arguments after a frame without ids, round after round",
       [](GeminiConversation& c) {
         c.items.push_back(tr::UserMessage::from_text("ask-twice"));
         // Without an id the frame's call can be paired only by name and arguments, and all three
         // records below match it. Sending after each one makes the pairing state pass from
         // request to request, and the third call must still go out as an item of its own.
         c.items.push_back(call_frame("", "shell", "twice"));
         c.send();
         for (int n = 0; n < 3; ++n) {
           c.items.push_back(tr::ToolCallRecord{"own-" + std::to_string(n), "shell", R"({"path":"twice"})"});
           c.send();
         }
       },
       R"("functionCall":{"id":"own-2","name":"shell")"},
      {"a prompt whose image is refused, then taken back",
       [](GeminiConversation& c) {
         c.items.push_back(call_frame("call-image", "mcp_read", "image"));
         tr::UserMessage bad = tr::UserMessage::from_text("ask-image");
         // An ordinary web address is not a data URL, so writing the body throws after the frame
         // before it was already part of the request.
         bad.images.push_back(tr::InputImage{"https://example.com/i.png"});
         c.items.push_back(std::move(bad));
         std::string written;
         EXPECT_THROW(write_gemini_request(c.now(), written), kelvo_base::Error);
         // With the refused prompt gone, the call's record follows its frame directly. Nothing the
         // failed write had worked out may change how the two are paired now.
         c.items.pop_back();
         c.items.push_back(tr::ToolCallRecord{"call-image", "mcp/read", R"({"path":"image"})"});
       },
       R"("id":"call-image")"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    GeminiConversation c;
    // The case's name makes the first item differ from case to case, so contents kept by one case
    // do not begin the requests of another.
    c.items.push_back(tr::UserMessage::from_text(std::string("context for ") + test.name));
    for (const char* tag : {"0", "1", "2"}) c.turn(tag);
    test.change(c);
    c.items.push_back(tr::UserMessage::from_text("ask-after"));
    // Two checks in one: send() compares both ways of building the body, and the search then shows
    // that the change itself reached it. Equal bodies alone would not tell that.
    const std::string next = c.send();
    EXPECT_NE(next.find(test.shown), std::string::npos) << next;
    // Two more whole turns check that what was kept after the change is itself a sound start for
    // later requests.
    c.turn("3");
    c.turn("4");
  }
}

// Two threads' turns in turn, one without tools: each writes its own.
TEST(GeminiRequest, KeptContentsOfTwoConversationsWriteEachWhole) {
  GeminiConversation a;
  GeminiConversation b;
  // Without tools the other thread's bodies differ in more than their text: they have no
  // declarations to offer, although their transcripts still hold calls.
  b.base.tools.clear();
  // The turns alternate, so each send of one thread comes after sends of the other, and what is
  // kept for one must not be taken as the start of the other.
  for (int n = 0; n < 12; ++n) {
    a.turn("a" + std::to_string(n));
    b.turn("b" + std::to_string(n));
  }
  a.items.push_back(tr::UserMessage::from_text("ask-last"));
  const std::string last = a.send();
  // The prompts of the other thread all begin with "ask-b", so one search covers its twelve turns.
  EXPECT_EQ(last.find("ask-b"), std::string::npos);
  EXPECT_NE(last.find(R"("id":"call-a11","name":"mcp_read")"), std::string::npos) << last;
}

std::string event_text(const InferenceEvent& e) {
  // A frame's record is reduced to its name so that expected event lists need not repeat the whole
  // frame; tests that care about the record read it directly.
  if (std::holds_alternative<kelvo_api::inference_events::ProviderMetadata>(e)) return "ProviderMetadata";
  return kelvo_base::to_json_string(kelvo_base::to_json(e));
}

TEST(GeminiFrames, PartsUsageAndSlots) {
  std::optional<std::string> id, finish;
  // The parts mix answer text, a thought, a call without id or arguments, and a call without a
  // name, which gives no event. In the usage, 4294967296 is one more than 32 bits hold and becomes
  // 0, and the 5 cached tokens are capped at the prompt's 0, so no hit rate is reported.
  auto events = process_sse_frame(
      {std::nullopt,
       R"({"responseId":"r1","candidates":[{"content":{"parts":[{"text":"a"},{"text":"b","thought":true},{"text":"c"},{"functionCall":{"name":"f"}},{"functionCall":{"id":3}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":0,"cachedContentTokenCount":5,"totalTokenCount":4294967296}})",
       std::nullopt, std::nullopt},
      id, finish);
  std::vector<std::string> texts;
  for (const auto& e : events) texts.push_back(event_text(e));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"ReasoningDelta":{"text":"b"}})",
                       R"({"MessageDelta":{"text":"ac"}})",
                       R"({"ToolCallCompleted":{"id":"","name":"f","arguments":"{}"}})",
                       R"({"Usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0}})",
                       "ProviderMetadata",
                   }));
  EXPECT_EQ(id, "r1");
  EXPECT_EQ(finish, "STOP");
  // The leading space keeps this from matching the end marker exactly. It is trimmed, fails to
  // parse as JSON and gives no events all the same.
  EXPECT_TRUE(process_sse_frame({std::nullopt, " [DONE]", std::nullopt, std::nullopt}, id, finish).empty());
}

// Each frame's record is the compact writer's bytes for the frame parsed,
// whatever form the server sent it in; the tree waits for a reader that
// needs it and is that frame. A frame that is neither object nor array is
// kept as its tree.
TEST(GeminiFrames, EachRecordIsTheWritingOfItsFramesTree) {
  // Rows where rewriting could change the text: needless spaces, escapes for characters that need
  // none, exponents, negative zero, the largest unsigned 64-bit integer and a repeated key. The
  // expectation is computed from the parsed frame, not from the text sent.
  const std::vector<std::string> frames = {
      R"({ "responseId" : "r1", "candidates" : [ { "content" : { "parts" : [ { "text" : "caf\u00e9 \ud83d\ude00 \/ \"q\"\n\u0001" } ] } } ] })",
      R"({"candidates":[{"content":{"parts":[{"text":"é"}]},"finishReason":"STOP"}],"n":1.0,"e":1e5,"f":-0.0,"big":18446744073709551615,"k":1,"k":2})",
      R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2},"modelVersion":"g"})",
      R"({})",
      R"([1,{"a":null}])",
      R"("text")",
      "7",
      "null",
  };
  for (const std::string& data : frames) {
    SCOPED_TRACE(data);
    std::optional<std::string> id, finish;
    auto events = process_sse_frame({std::nullopt, data, std::nullopt, std::nullopt}, id, finish);
    ASSERT_FALSE(events.empty());
    // The record is the last event of a frame, after any text, calls and usage, so the back of the
    // list is where to look.
    auto* record = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&events.back());
    ASSERT_NE(record, nullptr);
    const kelvo_base::SharedJson& value = record->value;
    const Json parsed = kelvo_base::parse_json(data);
    const std::string bytes = kelvo_base::to_json_string(parsed);
    if (!parsed.is_object() && !parsed.is_array()) {
      EXPECT_FALSE(value.written().has_value());
      EXPECT_EQ(value.get(), parsed);
      continue;
    }
    ASSERT_TRUE(value.written().has_value());
    EXPECT_TRUE(value.tree_pending());
    EXPECT_EQ(value.is_object(), parsed.is_object());
    // Asking for a key the frame lacks must be answered from the kept keys. Together with the
    // check below it shows that neither a lookup nor writing the record builds the tree.
    EXPECT_EQ(value.find("output"), nullptr);
    std::string written;
    kelvo_base::json_append_compact(written, value);
    EXPECT_EQ(written, bytes);
    EXPECT_TRUE(value.tree_pending());
    if (parsed.is_object()) {
      for (const auto& [key, member] : parsed.get_object()) EXPECT_TRUE(value.contains(key)) << key;
    }
    // This builds the tree, so it has to come after the checks that the tree is still pending. The
    // written bytes must remain as they were afterwards.
    EXPECT_EQ(value.get(), parsed);
    EXPECT_EQ(value.written()->str(), bytes);
  }
}

// A round's frames kept together, in a file from the first frame on or back
// in memory when the file stops taking bytes, are each the same record as
// a frame kept alone, and replay the same function calls in order: a spool
// that lost, shifted or reordered a frame would change both.
TEST(GeminiFrames, ARoundKeptInAFileWritesTheSameRecordsAndReplaysTheSameCalls) {
  std::vector<std::string> frames;
  const auto text_frame = [](int i) {
    return R"({"candidates":[{"content":{"role":"model","parts":[{"text":"piece )" + std::to_string(i) +
           R"( \"q\"\n"}]}}],"responseId":"r"})";
  };
  // Nearly all frames are plain text, with one call that has an id at 400 and one without at 800.
  // The numbered pieces make each text frame different, so a shifted or swapped frame shows up in
  // the comparisons.
  for (int i = 0; i < 1000; ++i) {
    if (i == 400) {
      frames.push_back(
          R"({"candidates":[{"content":{"role":"model","parts":[{"text":"t","thought":true},{"functionCall":{"id":"c1","name":"read","args":{"path":"a"}}}]}}]})");
    } else if (i == 800) {
      frames.push_back(
          R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"shell","args":{"cmd":["ls","-l"]}}}]}}]})");
    } else {
      frames.push_back(text_frame(i));
    }
  }
  frames.push_back(
      R"({"candidates":[{"content":{"parts":[{"text":"end"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3}})");
  frames.push_back("7");  // neither object nor array: kept as its tree

  struct Round {
    std::vector<std::string> events;
    std::vector<kelvo_base::SharedJson> records;
  };
  // Runs the same frames through with the given spool, or with none, and collects event texts and
  // records. The two slots live as long as the round, as they would for one stream.
  const auto take = [&](const std::shared_ptr<kelvo_base::WrittenSpool>& spool) {
    Round round;
    std::optional<std::string> id, finish;
    for (const std::string& data : frames) {
      for (auto& e : process_sse_frame({std::nullopt, data, std::nullopt, std::nullopt}, id, finish, spool)) {
        round.events.push_back(event_text(e));
        if (auto* record = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&e)) {
          round.records.push_back(record->value);
        }
      }
    }
    return round;
  };
  // Puts a round's records into a transcript followed by the tool records that belong to them. The
  // first call record pairs with its frame by id, the second, with an empty id, by name and
  // arguments.
  const auto body = [&](const Round& round) {
    auto r = request();
    r.transcript = {tr::UserMessage{"hi", {}}};
    for (const auto& record : round.records) {
      r.transcript.emplace_back(std::in_place_type<tr::ProviderMetadata>, tr::ProviderMetadata{record});
    }
    auto& items = r.transcript.edit(r.transcript.size());
    items.insert(items.end(), {tr::ToolCallRecord{"c1", "read", R"({"path":"a"})"},
                               tr::ToolCallRecord{"", "shell", R"({"cmd":["ls","-l"]})"},
                               tr::ToolResultRecord{"c1", "read", "ok", std::nullopt, false}});
    return kelvo_base::to_json_string(build_gemini_request(r));
  };

  // The round without a spool is the reference: later rounds must equal it in events, bytes and
  // request body.
  const Round alone = take(nullptr);
  ASSERT_EQ(alone.records.size(), frames.size());
  const std::string expected_body = body(alone);
  const auto first_call = expected_body.find(R"({"functionCall":{"id":"c1","name":"read","args":{"path":"a"}}})");
  ASSERT_NE(first_call, std::string::npos) << expected_body;
  // Both calls are replayed as their frames held them, and in stream order.
  EXPECT_LT(first_call, expected_body.find(R"({"functionCall":{"name":"shell","args":{"cmd":["ls","-l"]}}})"));

  const kelvo_base::testing::TempDir folder;
  for (const bool fills : {false, true}) {
    SCOPED_TRACE(fills ? "the file fills" : "in a file");
    // With a limit of 0 the spool goes to its file at once, in a folder that lives as long as the
    // test.
    auto spool = std::make_shared<kelvo_base::WrittenSpool>(0, folder.path().string());
    Round kept;
    if (fills) {
      // A file size limit stands in for a full disk: the round's text comes
      // back to memory part way through.
      EXPECT_EQ(kelvo_base::testing::error_past_file_size(20'000,
                                                          [&] {
                                                            kept = take(spool);
                                                            // Thrown only after the whole round has been taken.
                                                            // Getting this message back therefore shows that
                                                            // running into the size limit did not end the round
                                                            // with an error of its own.
                                                            throw kelvo_base::Error("filled");
                                                          }),
                "filled");
      EXPECT_FALSE(spool->in_file());
    } else {
      kept = take(spool);
      EXPECT_TRUE(spool->in_file());
    }
    EXPECT_EQ(kept.events, alone.events);
    ASSERT_EQ(kept.records.size(), alone.records.size());
    // Compares written bytes before anything asks for a tree, so that a frame read from the wrong
    // place in the spool is caught in its kept form.
    for (std::size_t i = 0; i < kept.records.size(); ++i) {
      std::string a, b;
      kelvo_base::json_append_compact(a, kept.records[i]);
      kelvo_base::json_append_compact(b, alone.records[i]);
      ASSERT_EQ(a, b) << "frame " << i;
    }
    EXPECT_EQ(body(kept), expected_body);
    // Frames of text alone are told apart from their bytes, their trees
    // never built for the request.
    EXPECT_TRUE(kept.records[0].tree_pending());
    // Frame 400 holds a function call, and its tree had to be built to replay that call.
    EXPECT_FALSE(kept.records[400].tree_pending());
    // Stops before the last record, the bare 7 that was never kept as text. It comes after the
    // pending checks because get() builds the trees.
    for (std::size_t i = 0; i + 1 < kept.records.size(); ++i) {
      ASSERT_EQ(kept.records[i].get(), alone.records[i].get()) << "frame " << i;
    }
    EXPECT_EQ(kept.records[0], alone.records[0]);
    // The first two frames differ only in their piece number, so equality has to look at the
    // content and not just at the shape.
    EXPECT_FALSE(kept.records[0] == alone.records[1]);
  }
}

using Outcome = kelvo_fake_model_server::TurnOutcome;

kelvo_base::Task<Outcome> run(std::shared_ptr<GeminiEngine> engine, AgentInferenceRequest r) {
  return kelvo_fake_model_server::run_turn(std::move(engine), std::move(r), {}, event_text);
}

class GeminiEngineTest : public ::testing::Test {
 protected:
  // Retries wait through `sleep`, which returns at once here, so a test with a failed attempt
  // takes no real time. The key can be left out by passing nullopt, which the missing-key test
  // does.
  std::shared_ptr<GeminiEngine> engine(std::optional<std::string> key = "g-key-0123") {
    GeminiEngineOptions o;
    o.base_url = server.base_url();
    o.client = kelvo_fake_model_server::direct_client();
    o.sleep = [](std::chrono::milliseconds) -> kelvo_base::Task<void> { co_return; };
    return std::make_shared<GeminiEngine>(std::move(key), std::move(o));
  }
  AgentInferenceRequest say_hi() {
    auto r = request();
    // The slash and the space are chosen to need encoding: left as they are, the slash would split
    // the path into another segment.
    r.model.model = "models/gemini 3";
    r.transcript.push_back(tr::UserMessage{"hi", {}});
    return r;
  }
  // The fixture is made anew for each test, so request counts and scripted replies start from
  // nothing every time.
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeModelServer server;
};

std::string gemini_frame(std::string text, std::optional<std::string> finish) {
  Json candidate{{"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}}};
  // The finish reason is added only when given. A stream whose last frame has none counts as cut
  // off, and the failure test relies on that.
  if (finish) candidate.get_object().insert_or_assign("finishReason", *finish);
  return sse_frame(kelvo_base::to_json_string(Json{{"candidates", Json::array({candidate})}, {"responseId", "resp-g"}}));
}

TEST_F(GeminiEngineTest, KeyInAHeaderModelEncodedInThePath) {
  // Replies are used in the order they were queued: the first attempt meets the 503 and the retry
  // gets the stream.
  server.enqueue(ScriptedResponse::text(503, "busy"));
  server.enqueue(ScriptedResponse::event_stream({gemini_frame("hel", std::nullopt), gemini_frame("lo", "STOP")}));
  auto out = runtime.block_on(run(engine(), say_hi()));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events.front(), "ProviderMetadata");  // the retry record of the 503
  EXPECT_EQ(out.events[1], R"({"MessageDelta":{"text":"hel"}})");
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"STOP","provider_response_id":"resp-g"}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The key is not in the target. The model's "/" is sent as %2F and its space as %20, which keeps
  // the whole name in one path segment.
  EXPECT_EQ(requests[1].target, "/v1beta/models/models%2Fgemini%203:streamGenerateContent?alt=sse");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"content-type", "application/json"},
      {"x-goog-api-key", "g-key-0123"},
      {"Content-Length", std::to_string(requests[1].body.size())},
  };
  // The whole header list is compared in order, so an extra header fails the test as much as a
  // missing one.
  EXPECT_EQ(requests[1].headers, headers);
  EXPECT_EQ(requests[1].body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
}

// Gemini refuses a whole request naming a function other than by a letter
// or "_" and then letters, digits, "_", ".", ":" and "-", at most 64: longer
// or odd names (an MCP server's) are offered and replayed under names it
// takes, and its call of one comes back under the tool's own name.
TEST_F(GeminiEngineTest, ToolNamesGeminiRefusesAreOfferedUnderNamesItTakes) {
  // The two names are 81 and 83 characters long and agree in their first 78. Cutting both at 64
  // would give the same name twice, so the shortened names must also depend on the rest.
  const std::string long_a = "mcp__deploy__fetch_the_complete_deployment_protection_settings_of_the_project_now";
  const std::string long_b = "mcp__deploy__fetch_the_complete_deployment_protection_settings_of_the_project_again";
  auto r = say_hi();
  for (const std::string& name : {long_a, long_b, std::string("mcp__files__read/dir all"), std::string("9lives"),
                                  std::string("mcp.read:v2")}) {
    r.tools.push_back({name, "d", kelvo_base::parse_json(R"({"type":"object"})")});
  }
  // An earlier call in the history uses the second long name, which has to be sent under the name
  // that tool is offered by.
  r.transcript.push_back(tr::ToolCallRecord{"c1", long_b, "{}"});
  r.transcript.push_back(tr::ToolResultRecord{"c1", long_b, "ok", std::nullopt, false});
  // The server's scripted call uses the offered name, as the model would know no other. The name
  // has no clash with another tool here, so it is gemini_tool_name's result unchanged.
  const std::string offered = gemini_tool_name(long_a);
  const Json parts = Json::array({Json{{"functionCall", Json{{"name", offered}, {"args", Json::object()}}}}});
  const Json call{{"candidates", Json::array({Json{{"content", Json{{"role", "model"}, {"parts", parts}}},
                                                   {"finishReason", "STOP"}}})}};
  server.enqueue(ScriptedResponse::event_stream({sse_frame(kelvo_base::to_json_string(call))}));
  auto out = runtime.block_on(run(engine(), r));
  ASSERT_EQ(out.error, "");
  const Json body = kelvo_base::parse_json(server.requests().back().body);
  std::vector<std::string> names;
  for (const Json& d : body.at("tools")[0].at("functionDeclarations").get_array()) {
    names.push_back(d.at("name").get_string());
  }
  ASSERT_EQ(names.size(), 5u);
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), 64u) << name;
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_') << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(names[0], offered);
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(names[4], "mcp.read:v2");  // a name Gemini takes is left as it is
  const std::string sent = kelvo_base::to_json_string(body.at("contents"));
  EXPECT_NE(sent.find(R"("functionCall":{"id":"c1","name":")" + names[1] + "\""), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("functionResponse":{"id":"c1","name":")" + names[1] + "\""), std::string::npos) << sent;
  bool called = false;
  // The events must hold the long name, which shows that the offered name was mapped back before
  // the call was reported.
  for (const std::string& e : out.events) called = called || e.find("\"name\":\"" + long_a + "\"") != std::string::npos;
  EXPECT_TRUE(called) << "the call did not come back under the tool's own name";
}

TEST_F(GeminiEngineTest, FailuresAndCutStreams) {
  // The reply's text repeats the API key, and the error shown has to carry "<redacted>" in its
  // place.
  server.enqueue(ScriptedResponse::text(400, "bad key g-key-0123"));
  auto bad = runtime.block_on(run(engine(), say_hi()));
  EXPECT_EQ(bad.error, "Gemini error 400 Bad Request: bad key <redacted>");
  // One request in total: a 400 is not tried again, unlike the 503 above.
  EXPECT_EQ(server.request_count(), 1u);

  // The stream ends cleanly as far as the connection goes but without a finish reason. The text
  // already received is still reported before the failure.
  server.enqueue(ScriptedResponse::event_stream({gemini_frame("partial", std::nullopt)}));
  auto cut = runtime.block_on(run(engine(), say_hi()));
  ASSERT_TRUE(cut.failure);
  EXPECT_EQ(cut.failure->kind, pe::ProviderFailureKind::StreamInterrupted);
  EXPECT_EQ(cut.events.front(), R"({"MessageDelta":{"text":"partial"}})");

  auto missing = runtime.block_on(run(engine(std::nullopt), say_hi()));
  EXPECT_EQ(missing.error, "Gemini API key is missing; set GEMINI_API_KEY or configure it from the provider menu");
}

}  // namespace

namespace {

TEST_F(GeminiEngineTest, TheFakeServersDefaultReplyStreams) {
  // Nothing was queued, so the server answers with its default reply, whose text and response id
  // are pinned below.
  auto out = runtime.block_on(run(engine(), say_hi()));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"hello from kelvo"}})");
  EXPECT_EQ(out.events.back(), R"({"Completed":{"stop_reason":"STOP","provider_response_id":"resp-gemini-fake"}})");
}

}  // namespace

namespace {

// Every attempt meets the same failure: the engine stops after the policy's
// three attempts and marks the failure, so that the turn engine does not
// run the whole loop again.
TEST(GeminiRetries, EachFailureKindIsSentThreeTimesThenMarkedExhausted) {
  using kelvo_fake_model_server::SendTarget;
  // Wraps one turn for the shared retry check, which chooses the address, client and sleep for
  // each failure. The target is taken by value because a coroutine keeps its own copy of such a
  // parameter until it ends.
  const auto send = [&](SendTarget target) -> kelvo_base::Task<kelvo_fake_model_server::TurnOutcome> {
    GeminiEngineOptions o;
    o.base_url = target.base_url;
    o.client = target.client;
    o.sleep = target.sleep;
    auto r = request();
    r.model.model = "gemini-3";
    r.transcript.push_back(tr::UserMessage{"hi", {}});
    auto running = run(std::make_shared<GeminiEngine>("g-key", std::move(o)), r);
    co_return co_await std::move(running);
  };
  // The helper returns a list of texts, and an empty one means that no failure kind departed from
  // three sends and the exhausted mark.
  EXPECT_EQ(kelvo_fake_model_server::check_three_sends_then_exhausted(kelvo_fake_model_server::send_failure_cases(), send),
            std::vector<std::string>{});
}

}  // namespace
