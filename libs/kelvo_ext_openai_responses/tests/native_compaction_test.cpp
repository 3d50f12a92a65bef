/*
 * Tests compaction done by the provider: the conversation is sent with a trigger item, and the
 * answer must hold one encrypted boundary that stands for it. Helpers build scripted answers and
 * collect a turn's events or its failure, so that good and broken answers run through the same
 * path. A good answer is reported as metadata holding the new input, which is the client messages
 * kept plus the boundary. Broken answers must end in a provider failure with an exact message.
 */
#include <gtest/gtest.h>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_ext_openai_responses/kelvo_ext_openai_responses.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "sse_frames.hpp"

namespace {

using namespace kelvo_ext_openai_responses;
using kelvo_base::Json;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_fake_model_server::sse_frame;
using kelvo_ext_openai_responses::test_frames::frame;
namespace pe = kelvo_api::provider_error;

Json message(std::string role, std::string text) {
  return Json{{"type", "message"}, {"role", std::move(role)}, {"content", std::move(text)}};
}

// Assistant messages are left out and both user messages stay in their order. The second body
// pairs a system message with a user message of 50,000 characters and keeps a single item; which
// one is not checked.
TEST(NativeCompaction, RetainedMessages) {
  Json body{{"input", Json::array({message("user", "u1"), message("assistant", "a1"), message("user", "u2")})}};
  auto kept = retained_client_messages(body);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], message("user", "u1"));
  Json big{{"input", Json::array({message("system", "s"), message("user", std::string(50'000, 'x'))})}};
  EXPECT_EQ(retained_client_messages(big).size(), 1u);
}

Json boundary(std::string encrypted) {
  return Json{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", std::move(encrypted)}};
}

// The completed frame lists boundary "E" whatever items are passed, so a broken answer differs
// from a good one through its finished items alone. With completed false the stream simply ends
// after them.
ScriptedResponse compaction_answer(std::vector<Json> items, bool completed = true) {
  std::vector<std::string> frames;
  for (auto& item : items) frames.push_back(frame(Json{{"type", "response.output_item.done"}, {"item", item}}));
  if (completed) {
    frames.push_back(frame(Json{{"type", "response.completed"},
                                {"response", Json{{"id", "r"}, {"status", "completed"}, {"output", Json::array({boundary("E")})}}}}));
  }
  return ScriptedResponse::event_stream(std::move(frames));
}

struct CompactionOutcome {
  std::vector<std::string> events;
  std::optional<pe::ProviderFailure> failure;
};

kelvo_base::Task<CompactionOutcome> compact(std::shared_ptr<OpenAiResponsesEngine> engine) {
  CompactionOutcome out;
  AgentInferenceRequest request;
  request.model.provider = "openai";
  request.model.model = "gpt-5";
  request.transcript.push_back(kelvo_api::transcript::UserMessage{"keep me", {}});
  // Set so that the test can see it being left out of the compaction request.
  request.output.max_tokens = 9;
  kelvo_api::inference_engine::InferenceTurnContext context;
  try {
    auto stream = co_await engine->compact_turn(std::move(context), std::move(request));
    // An engine that offers no native compaction returns no stream, and the outcome stays empty
    // without a failure.
    if (!stream) co_return out;
    while (auto e = co_await (*stream)->next()) out.events.push_back(kelvo_base::to_json_string(kelvo_base::to_json(*e)));
  } catch (const std::exception& e) {
    // Errors may be raised while the turn is opened or while its events are read, so the try block
    // spans both. Events received before a failure remain in the outcome.
    if (const auto* f = pe::find_provider_failure(e)) out.failure = *f;
  }
  co_return out;
}

TEST(NativeCompaction, TheStreamReportsTheCompactedInput) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeModelServer server;
  auto engine = OpenAiResponsesEngine::new_with_config("k", "openai", server.base_url());
  EXPECT_TRUE(engine->requires_native_compaction());
  server.enqueue(compaction_answer({boundary("E")}));
  auto out = runtime.block_on(compact(engine));
  ASSERT_FALSE(out.failure) << out.failure->message;
  ASSERT_EQ(out.events.size(), 3u);
  // The output lists what the provider sent, the boundary alone. The compacted input is what later
  // requests start from: the user's message first, then the boundary.
  EXPECT_EQ(out.events[1],
            R"({"ProviderMetadata":{"output":[{"type":"compaction","id":"cmp_1","encrypted_content":"E"}],)"
            R"("compacted_input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"keep me"}]},)"
            R"({"type":"compaction","id":"cmp_1","encrypted_content":"E"}]}})");
  auto sent = server.requests().at(0).json();
  EXPECT_FALSE(sent.contains("max_output_tokens"));
  // The trigger has to be the last input item, after the conversation it is to compact.
  EXPECT_EQ(kelvo_base::to_json_string(sent.find("input")->get_array().back()), R"({"type":"compaction_trigger"})");

  // In order: two boundaries, a boundary with empty content, a tool call nobody may run during
  // compaction, and a good boundary whose stream ends too early. The last shows that the boundary
  // does not count until the response has completed.
  const std::pair<ScriptedResponse, const char*> broken[] = {
      {compaction_answer({boundary("E"), boundary("F")}), "compaction response contains multiple opaque boundaries"},
      {compaction_answer({boundary("")}), "compaction boundary is missing encrypted content"},
      {compaction_answer({Json{{"type", "function_call"}, {"call_id", "c"}, {"name", "x"}, {"arguments", "{}"}}}),
       "compaction emitted an executable tool call"},
      {compaction_answer({boundary("E")}, false), "stream closed before response.completed"},
  };
  for (const auto& [answer, message] : broken) {
    // The same engine serves all the rounds, so one failed compaction must not affect the next.
    server.enqueue(answer);
    auto failed = runtime.block_on(compact(engine));
    ASSERT_TRUE(failed.failure) << message;
    EXPECT_EQ(failed.failure->message, message);
  }
  // Nothing is queued for this engine: under the xai provider the compaction ends without events.
  auto other = OpenAiResponsesEngine::new_with_config("k", "xai", server.base_url());
  EXPECT_TRUE(runtime.block_on(compact(other)).events.empty());
}

}  // namespace
