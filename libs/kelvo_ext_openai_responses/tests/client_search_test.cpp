/*
 * Checks how tool searches that the client has to run are answered, first by calling
 * execute_client_searches directly and then through a whole engine turn. The direct test pairs a
 * searchable catalogue with the request's own tool definitions, and looks at the items added, the
 * events and the body's input. The turn test queues two scripted responses: the engine must answer
 * the search from the first and send a second request before its stream can complete. Its events
 * and the requests the fake server recorded are then compared with fixed values.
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

kelvo_api::tools::ToolSpec tool(std::string name, std::string description) {
  return {std::move(name), std::move(description), kelvo_base::parse_json(R"({"type":"object"})")};
}

// The body needs an input array from the start, since the searches append to it and the first test
// counts its entries. Catalogue and definitions are filled separately: a tool can be found in the
// first and still have no entry in the second, which the failure case below relies on.
ClientToolSearchContext context_for(std::vector<kelvo_api::tools::ToolSpec> tools, Json defs) {
  ClientToolSearchContext c;
  c.body = Json{{"input", Json::array()}};
  c.catalog = kelvo_api::tool_search_catalog::ToolSearchCatalog::build(tools, {});
  c.definitions = client_search_definitions(&defs, {});
  return c;
}

TEST(ClientSearch, AnswersCallsInOrder) {
  Json defs = Json::array({Json{{"type", "function"}, {"name", "grep"}, {"defer_loading", true}}, Json{{"type", "web_search"}}});
  auto c = context_for({tool("grep", "search file contents"), tool("read", "read a file")}, defs);
  ResponsesStreamState state;
  Json call1{{"type", "tool_search_call"}, {"call_id", "s1"}, {"execution", "client"}, {"arguments", Json{{"query", "grep"}}}};
  // Arguments may also arrive as an array. This one selects no tool and still gets a completed
  // answer with an empty list, whereas the bare string further down is an error.
  Json call2{{"type", "tool_search_call"}, {"id", "ts2"}, {"call_id", "s2"}, {"execution", "client"}, {"arguments", Json::array({"nothing", 3})}};
  state.output_items = {call1, call2};
  auto step = execute_client_searches(c, state, {call1, call2});
  // Four items are the two calls followed by their two outputs, so index 2 answers s1 and index 3
  // answers s2.
  ASSERT_EQ(step.added_items.size(), 4u);
  // The definition went in with defer_loading set and comes back without it, because a tool handed
  // over by a search is no longer deferred.
  EXPECT_EQ(kelvo_base::to_json_string(step.added_items[2]),
            R"({"type":"tool_search_output","call_id":"s1","status":"completed","execution":"client","tools":[{"type":"function","name":"grep"}]})");
  EXPECT_EQ(kelvo_base::to_json_string(*step.added_items[3].find("tools")), "[]");
  EXPECT_EQ(c.body.find("input")->size(), 4u);
  // The first call has no id of its own, so the event falls back to its call_id, s1. The arguments
  // are JSON text inside a JSON string, which explains the doubled escapes, and they gain the
  // selected tools and the executor beside the original query.
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(step.events[1])),
            R"({"HostedToolCallCompleted":{"id":"s1","name":"tool_search","arguments":"{\"query\":\"grep\",\"selected_tools\":[\"grep\"],\"executor\":\"client\"}"}})");

  // The catalogue knows "read" but the definitions are empty. The search has to throw here, not
  // report an output without the tool.
  auto missing = context_for({tool("read", "read a file")}, Json::array());
  Json call3{{"type", "tool_search_call"}, {"call_id", "s3"}, {"arguments", Json{{"query", "read"}}}};
  EXPECT_THROW(execute_client_searches(missing, state, {call3}), pe::ProviderFailureError);
  Json bad{{"type", "tool_search_call"}, {"call_id", "s4"}, {"arguments", "read"}};
  // The message matters as well as the type, so the exception is caught by hand. Just its
  // beginning is compared, which leaves the detail after the colon free to change.
  try {
    execute_client_searches(missing, state, {bad});
    FAIL();
  } catch (const pe::ProviderFailureError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid client tool-search arguments: ")) << e.what();
  }
}

// Engine and request are taken by value so that they live in the coroutine frame across its
// suspensions. Metadata is reduced to the number of its output items, and other events to the
// first 40 characters of their JSON, enough to tell kind and order.
kelvo_base::Task<std::vector<std::string>> run(std::shared_ptr<OpenAiResponsesEngine> engine, AgentInferenceRequest request) {
  std::vector<std::string> out;
  kelvo_api::inference_engine::InferenceTurnContext context;
  auto stream = co_await engine->stream_turn(std::move(context), std::move(request));
  while (auto e = co_await stream->next()) {
    if (const auto* m = std::get_if<ev::ProviderMetadata>(&*e)) {
      out.push_back("ProviderMetadata output=" + std::to_string(m->value.at("output").size()));
    } else {
      out.push_back(kelvo_base::to_json_string(kelvo_base::to_json(*e)).substr(0, 40));
    }
  }
  co_return out;
}

TEST(ClientSearch, TheStreamContinuesAfterASearch) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeModelServer server;
  Json call{{"type", "tool_search_call"}, {"id", "ts1"}, {"call_id", "s1"}, {"execution", "client"}, {"status", "completed"},
            {"arguments", Json{{"query", "grep"}}}};
  // The same call appears as a finished item and again in the completed response's output, yet the
  // expected events show a single search being started and completed.
  server.enqueue(ScriptedResponse::event_stream(
      {frame(Json{{"type", "response.output_item.done"}, {"item", call}}),
       frame(Json{{"type", "response.completed"}, {"response", Json{{"id", "r1"}, {"status", "completed"}, {"output", Json::array({call})}}}})}));
  server.enqueue(kelvo_fake_model_server::responses_text("found it"));
  AgentInferenceRequest request;
  request.model.provider = "openai";
  request.model.model = "gpt-5.4";
  request.runtime.tool_search.mode = kelvo_api::inference_request::ToolSearchMode::Auto;
  request.tools = {tool("grep", "search file contents")};
  request.transcript.push_back(kelvo_api::transcript::UserMessage{"find", {}});
  auto engine = OpenAiResponsesEngine::new_with_config("k", "openai", server.base_url());
  auto events = runtime.block_on(run(engine, request));
  // The search accounts for the first four events, and the answer from the second response
  // follows. Usage, metadata and completion occur once for the two responses together; output=3
  // counts the call, its output and the message.
  std::vector<std::string> expected = {
                        R"({"HostedToolCallStarted":{"id":"ts1","nam)",
                        R"({"OutputItemCompleted":{"type":"tool_sear)",
                        R"({"HostedToolCallCompleted":{"id":"ts1","n)",
                        R"({"OutputItemCompleted":{"type":"tool_sear)",
                        R"({"MessageDelta":{"text":"found it"}})",
                        R"({"OutputItemCompleted":{"type":"message",)",
                        R"({"Usage":{"prompt_tokens":5,"completion_t)",
                        "ProviderMetadata output=3",
                        R"({"Completed":{"stop_reason":"completed","p)",
                    };
  // Some literals run to 41 characters and must be cut exactly as run cuts the events. Shorter
  // ones, such as the 36 characters of the MessageDelta line, pass through substr whole.
  for (auto& e : expected) e = e.substr(0, 40);
  EXPECT_EQ(events, expected);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto input = requests[1].json().at("input").get_array();
  // The second request carries the user message, then the call, then its output; the model needs
  // the pair in that order to go on.
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[1].at("type").get_string(), "tool_search_call");
  EXPECT_EQ(input[2].at("type").get_string(), "tool_search_output");
  const auto first_tools = requests[0].json().at("tools").get_array();
  // With tool search in Auto mode the first request already lists the tool, marked as deferred.
  EXPECT_EQ(first_tools[0].at("defer_loading").get_bool(), true);
}

}  // namespace
