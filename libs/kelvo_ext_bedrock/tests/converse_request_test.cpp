/*
 * Compares what build_converse_request makes of hand-built agent requests with the exact JSON
 * expected for the Converse API. The request helper fills in the model and transcript, each test
 * then sets the options it needs, and body turns the built request into text. The cases cover how
 * transcript items fold into alternating role turns, when thinking settings and kept reasoning are
 * sent, and how tool names are rewritten. The builder returns a pair, and the tests read only its
 * first half, the body.
 */
#include <gtest/gtest.h>

#include "kelvo_ext_bedrock/converse_request.hpp"

namespace {

using namespace kelvo_ext_bedrock;
using kelvo_base::Json;
namespace tr = kelvo_api::transcript;
using kelvo_api::inference_request::AgentInferenceRequest;

// Sets only the model and the transcript; reasoning, output limits and tools keep their defaults,
// so a test that says nothing about them checks the default path.
AgentInferenceRequest request(std::string model, std::vector<tr::TranscriptItem> items) {
  AgentInferenceRequest r;
  r.model.provider = "bedrock";
  r.model.model = std::move(model);
  r.transcript = std::move(items);
  return r;
}

// The comparison is on serialized text, so a change in member order breaks these tests just as a
// changed value does.
std::string body(const AgentInferenceRequest& r) { return kelvo_base::to_json_string(build_converse_request(r).first); }

TEST(ConverseRequest, MessagesMergeByRoleWithCachePoints) {
  // Several items here leave little or no trace: the https image and the empty assistant message
  // are dropped, and the arguments "[1]", which are not an object, go out as {}. Call b has no
  // result on purpose.
  auto r = request("anthropic.claude-3-haiku-v1:0",
                   {tr::UserMessage{"q", {tr::InputImage{"data:image/JPG;base64,AAAA"}, tr::InputImage{"https://x/y.png"}}},
                    tr::AssistantMessage{"", std::nullopt}, tr::ToolCallRecord{"a", "read.file", "[1]"},
                    tr::ToolCallRecord{"b", "read.file", "{\"p\":1}"},
                    tr::ToolResultRecord{"a", std::nullopt, "", std::nullopt, false},
                    tr::UserMessage{"next", {}}});
  r.instructions.system = "sys";
  r.instructions.developer_context = "ctx";
  // The effort is matched despite its capital and trailing space. Its budget of 8192 is more than
  // the 8000 tokens asked for, so maxTokens is expected to rise to 12288, and the temperature is
  // left out.
  r.reasoning = {true, "High "};
  r.output.max_tokens = 8000;
  r.output.temperature = 0.5f;
  // The error result made up for b comes before the real result of a, and both share one user turn
  // with "next". The developer context follows the system cache point, so changing it leaves the
  // cached prefix as it was.
  EXPECT_EQ(body(r),
            R"({"messages":[{"role":"user","content":[{"text":"q"},{"image":{"format":"jpeg","source":{"bytes":"AAAA"}}}]},)"
            R"({"role":"assistant","content":[{"toolUse":{"toolUseId":"a","name":"read_file","input":{}}},{"toolUse":{"toolUseId":"b","name":"read_file","input":{"p":1}}}]},)"
            R"x({"role":"user","content":[{"toolResult":{"toolUseId":"b","content":[{"text":"(no tool result was recorded for this call)"}],"status":"error"}},)x"
            R"x({"toolResult":{"toolUseId":"a","content":[{"text":"(empty)"}],"status":"success"}},{"text":"next"},{"cachePoint":{"type":"default"}}]}],)x"
            R"("system":[{"text":"sys"},{"cachePoint":{"type":"default"}},{"text":"ctx"}],)"
            R"("inferenceConfig":{"maxTokens":12288},"additionalModelRequestFields":{"thinking":{"type":"enabled","budget_tokens":8192}}})");
}

// A tool round of an Anthropic model with thinking on goes back with its
// signed thinking first in the assistant turn; without thinking, or for
// another model, the kept reasoning is not sent.
TEST(ConverseRequest, SignedReasoningLeadsTheReplayedToolRound) {
  const Json kept = kelvo_base::parse_json(
      R"({"bedrock_reasoning_content":{"reasoningText":{"text":"look first","signature":"c2ln"}}})");
  const std::vector<tr::TranscriptItem> round = {
      tr::UserMessage{"list", {}}, tr::ProviderMetadata{kept}, tr::AssistantMessage{"looking", std::nullopt},
      tr::ToolCallRecord{"a", "list_files", "{}"}, tr::ToolResultRecord{"a", std::nullopt, "x.txt", std::nullopt, false}};
  auto r = request("global.anthropic.claude-sonnet-4-5-20250929-v1:0", round);
  r.reasoning = {true, "medium"};
  // The built pair is a temporary, so the messages are copied out before it is destroyed at the
  // end of the statement.
  const Json messages = *build_converse_request(r).first.find("messages");
  EXPECT_EQ(kelvo_base::to_json_string(messages.get_array().at(1)),
            R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"look first","signature":"c2ln"}}},)"
            R"({"text":"looking"},{"toolUse":{"toolUseId":"a","name":"list_files","input":{}}}]})");

  // The two requests lose the reasoning for different reasons: this one leaves thinking off, the
  // other turns it on for a model outside the Anthropic family.
  auto off = request("global.anthropic.claude-sonnet-4-5-20250929-v1:0", round);
  auto other = request("meta.llama3-70b-instruct-v1:0", round);
  other.reasoning = {true, "medium"};
  for (const auto* plain : {&off, &other}) EXPECT_EQ(body(*plain).find("reasoningContent"), std::string::npos) << body(*plain);
}

TEST(ConverseRequest, PlainModelsToolsAndNames) {
  auto r = request("meta.llama3-70b-instruct-v1:0", {tr::ContextCompactionRecord{"S"}});
  r.reasoning = {true, "high"};
  r.output.temperature = 0.5f;
  // "read.file" takes the name read_file first, so the tool really called read_file becomes
  // read_file_2. The name of 70 characters is cut to 60.
  r.tools = {{"read.file", "d", Json::object()}, {"read_file", "d", Json::object()}, {std::string(70, 'n'), "d", Json::object()}};
  // The choice gives the tool's own name and has to follow the same renaming as the tool list, or
  // it would force the wrong tool.
  r.tool_choice = kelvo_api::tools::tool_choice::Specific{"read_file"};
  auto [b, names] = build_converse_request(r);
  EXPECT_EQ(kelvo_base::to_json_string(*b.find("messages")), R"([{"role":"user","content":[{"text":"Context summary:\nS"}]}])");
  const auto& tools = b.find("toolConfig")->find("tools")->get_array();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[1].find("toolSpec")->find("name")->get_string(), "read_file_2");
  EXPECT_EQ(tools[2].find("toolSpec")->find("name")->get_string(), std::string(60, 'n'));
  EXPECT_EQ(kelvo_base::to_json_string(*b.find("toolConfig")->find("toolChoice")), R"({"tool":{"name":"read_file_2"}})");
  EXPECT_EQ(kelvo_base::to_json_string(*b.find("inferenceConfig")), R"({"temperature":0.5})");
  EXPECT_FALSE(b.contains("additionalModelRequestFields"));
  // The type is matched after trimming and without regard to case, and an empty one falls back to
  // png.
  EXPECT_EQ(image_format_from_mime(" IMAGE/WEBP "), "webp");
  EXPECT_EQ(image_format_from_mime(""), "png");
}

}  // namespace
