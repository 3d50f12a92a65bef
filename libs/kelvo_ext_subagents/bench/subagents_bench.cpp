// The cost of delegation itself: a `task` call whose child answers at once,
// and a 128-child swarm with no launch interval whose children answer at once.
#include <benchmark/benchmark.h>

#include <memory>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_subagents/agent_swarm/runner.hpp"
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "kelvo_ext_subagents/tool.hpp"

namespace {

namespace ie = kelvo_api::inference_events;

// Answers a turn from memory with one message and no tool call. The child loop therefore ends in
// its first round, and what remains to be measured is the work around the model and not the model.
class ImmediateEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  std::string id() const override { return "bench"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<kelvo_api::inference_engine::ModelDescriptor>{};
  }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_request::AgentInferenceRequest) const override {
    // A stream is used up once it has given its message, so each turn needs a new one.
    co_return std::make_unique<Stream>();
  }

 private:
  class Stream final : public kelvo_api::inference_engine::InferenceEventStream {
   public:
    kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
      // The child loop reads until it gets an empty event: the first call gives the message and
      // the second ends the stream. Without the flag the loop would read the same message for
      // ever.
      if (done_) co_return std::nullopt;
      done_ = true;
      co_return ie::InferenceEvent(ie::MessageDelta{"Conclusion: done", std::nullopt});
    }

   private:
    bool done_ = false;
  };
};

// Builds a dispatcher with a single role and a single engine. The role name has to match the
// `subagent_type` in the arguments of the task benchmark.
std::shared_ptr<kelvo_ext_subagents::dispatcher::InProcessDispatcher> make_dispatcher(std::uint64_t max_concurrent) {
  kelvo_api::subagents::dispatcher::SubagentDefinition role;
  role.agent_type = "explore";
  role.description = "bench";
  kelvo_ext_subagents::dispatcher::InferenceEngineRegistry engines;
  engines.insert(std::make_shared<ImmediateEngine>());
  kelvo_ext_subagents::dispatcher::InProcessDispatcherConfig config;
  config.max_concurrent = max_concurrent;
  return kelvo_ext_subagents::dispatcher::InProcessDispatcher::create(config, {role}, std::move(engines), {});
}

// Runtime, tool and dispatcher are built outside the timed loop. One call runs at a time, so the
// 16 places of the dispatcher are never contended.
void BM_TaskCallWithImmediateChild(benchmark::State& state) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  kelvo_ext_subagents::tool::TaskTool tool("task", std::nullopt, make_dispatcher(16));
  kelvo_api::tools::ToolCall call;
  call.id = "c";
  call.name = "task";
  call.arguments = kelvo_base::parse_json(R"({"description":"d","prompt":"look","subagent_type":"explore"})");
  for (auto _ : state) {
    auto result = runtime.block_on(tool.execute(call, kelvo_api::tools::ToolExecutionContext("t", "u")));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TaskCallWithImmediateChild)->Unit(benchmark::kMicrosecond);

// Takes the tool from a registry filled by the contributor, so the timed part covers the whole
// call, from parsing the arguments and building 128 specs to rendering the result.
void BM_Swarm128WithoutLaunchInterval(benchmark::State& state) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  kelvo_ext_subagents::tool::TaskToolConfig config;
  config.agent_swarm.launch_interval_ms = 0;
  // Equal to the number of items, so that with an interval of 0 the pacing holds no child back.
  // The concurrency cap of 8 is what remains: 128 children at 8 a time make about 16 waves.
  config.agent_swarm.initial_launch_limit = 128;
  config.agent_swarm.max_concurrency = 8;  // the reviewer lane holds 8 at once
  // Well above the swarm's own cap of 8, so this limit is not the one being measured.
  auto dispatcher = make_dispatcher(128);
  kelvo_api::tools::ToolRegistry tools;
  kelvo_ext_subagents::tool::TaskToolContributor(config, dispatcher).contribute(tools);
  auto swarm = tools.get("agent_swarm");
  kelvo_base::Json items = kelvo_base::Json::array();
  for (int i = 0; i < 128; ++i) items.get_array().push_back("item " + std::to_string(i));
  kelvo_api::tools::ToolCall call;
  call.id = "s";
  call.name = "agent_swarm";
  call.arguments = kelvo_base::Json{{"description", "bench"}, {"prompt_template", "look at {{item}}"}, {"items", items}};
  for (auto _ : state) {
    auto result = runtime.block_on(swarm->execute(call, kelvo_api::tools::ToolExecutionContext("t", "u")));
    // The tool reports success even when children fail, and a failing child may be quicker than a
    // working one. The count is checked so that such a run is not taken for a good time.
    if (result.data.at("agent_swarm").at("completed").get_uint() != 128) state.SkipWithError("children failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Swarm128WithoutLaunchInterval)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
