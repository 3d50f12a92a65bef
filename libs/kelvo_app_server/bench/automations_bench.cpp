// Automations: "automations/list" through the method table over a store of
// 1,000 automations, and one supervisor tick that records and submits 10 due
// runs (to a runner whose "automation.run" returns at once, so that only the
// tick is measured).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/automation_methods.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace {

namespace fs = std::filesystem;
namespace am = kelvo_api::automations;
namespace ie = kelvo_api::inference_engine;
namespace tk = kelvo_api::tasks;

// Stands in for a model when the server is created. The list benchmark starts no turn, so an id,
// empty capabilities and an empty model list are enough.
class IdleEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest) const override {
    // Without a co_return in its body this is a plain function, not a coroutine: the exception
    // leaves the call itself, before there is a task to await.
    throw std::runtime_error("not used");
  }
};

// The one executor the tick benchmark gives its runner. The id and the first field of the spec are
// the same string, and execute ends with a default result without suspending.
class InstantRun final : public tk::TaskExecutor {
 public:
  std::string id() const override { return "automation.run"; }
  tk::TaskSpec spec() const override { return tk::TaskSpec{"automation.run", "bench", kelvo_base::Json::object(), {}, {}}; }
  kelvo_base::Task<tk::TaskExecutionResult> execute(tk::TaskExecutionContext, kelvo_base::Json) override {
    co_return tk::TaskExecutionResult{};
  }
};

// Makes an empty folder holding only "work". The process id in the name keeps benches that run
// side by side apart, and remove_all clears what an earlier process with the same id left behind.
// canonical needs an existing path, so it comes last.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("kelvo-bench-automations-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "work");
  return fs::canonical(dir);
}

am::AutomationDefinition definition(const std::string& id, const fs::path& work, const kelvo_base::DateTime& at) {
  am::AutomationDefinition d;
  d.id = id;
  d.name = "automation " + id;
  d.project.cwd = work.string();
  // Paired with the 60 seconds by which the tick benchmark moves its clock; change both together
  // to keep one due run per automation and tick.
  d.schedule = am::Interval{60};
  d.prompt = "tidy up the project and report what changed";
  d.enabled = true;
  d.catch_up = am::RunLatestOnly{};
  d.concurrency = am::AutomationConcurrencyPolicy::Allow;
  d.created_at = at;
  d.updated_at = at;
  return d;
}

// Times reading the request text and handling it. Writing the response back as text is not
// included.
void BM_ListThousandAutomations(benchmark::State& state) {
  const fs::path dir = scratch("list");
  const fs::path store_path = dir / "automations.sqlite3";
  const auto now = kelvo_base::DateTime::now_utc();
  {
    // The store lives only in this block, so this handle is gone before the server is given the
    // same path.
    auto store = kelvo_app_server::automations::open_automation_store(store_path);
    store.in_transaction([&] {
      for (int i = 0; i < 1000; ++i) store.upsert_automation(definition("a" + std::to_string(i), dir / "work", now), now);
    });
  }
  kelvo_base::Runtime loop;
  // Both create calls run inside a task on the loop. The lambda captures the paths by reference
  // and is itself a temporary, which lasts until block_on has returned.
  auto server = loop.block_on([&]() -> kelvo_base::Task<std::shared_ptr<kelvo_app_server::AppServer>> {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::make_shared<IdleEngine>());
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    kelvo_core::runtime::RuntimeConfig config;
    config.workspace = dir / "work";
    config.state_dir = dir / "state";
    kelvo_app_server::AppServerFeatureConfig features;
    features.workspace_registry_path = dir / "workspaces.json";
    features.automations.store_path = store_path;
    co_return kelvo_app_server::AppServer::create(
        kelvo_core::runtime::Runtime::create(std::move(builder).build(), std::move(config)), std::move(features));
  }());
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"automations/list","params":{"includeDisabled":true}})";
  for (auto _ : state) {
    auto response = loop.block_on(server->handle_request(kelvo_protocol::read_request_text(line)));
    benchmark::DoNotOptimize(response);
  }
  // The server is let go while its loop still runs, then the loop stops, and only then does the
  // folder with the store go.
  server.reset();
  loop.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_ListThousandAutomations)->Unit(benchmark::kMillisecond);

void BM_TickSubmittingTenDueRuns(benchmark::State& state) {
  const fs::path dir = scratch("tick");
  // A clock moved by hand makes the due runs depend on the advance in the loop, not on how fast
  // the iterations go.
  auto clock = std::make_shared<kelvo_base::ManualClock>(kelvo_base::DateTime::from_unix(2'000'000'000));
  kelvo_automations::supervisor::AutomationSupervisorConfig config;
  config.store_path = dir / "automations.sqlite3";
  // Equal to the number of automations stored below, so the limit leaves room for all ten in one
  // tick.
  config.max_due_per_tick = 10;
  {
    auto store = kelvo_app_server::automations::open_automation_store(config.store_path);
    for (int i = 0; i < 10; ++i) {
      store.upsert_automation(definition("a" + std::to_string(i), dir / "work", clock->now()), clock->now());
    }
  }
  kelvo_base::Runtime loop;
  auto emitter = [](kelvo_api::events::KelvoEvent) -> kelvo_base::Task<void> { co_return; };
  auto processes = std::make_shared<kelvo_app_server::ServerProcessRegistry>(emitter);
  auto runner = std::make_shared<kelvo_app_server::ServerTaskRunner>(
      std::vector<std::shared_ptr<tk::TaskExecutor>>{std::make_shared<InstantRun>()}, emitter, processes);
  std::uint64_t submitted = 0;
  for (auto _ : state) {
    clock->advance(std::chrono::seconds(60));  // one due run per automation
    // With the start at 2'000'000'000, the first tick sees 2'000'000'060 and the second
    // 2'000'000'120, each one interval further on.
    submitted += loop.block_on(kelvo_app_server::automations::run_supervisor_tick(config, runner, clock));
  }
  // A check on the workload: 300 iterations with 3,000 runs submitted give 10. A lower figure
  // means that the time was measured over smaller ticks. Both sides are made double first, so a
  // fraction is not cut off.
  state.counters["runs/tick"] = static_cast<double>(submitted) / static_cast<double>(state.iterations());
  runner.reset();
  loop.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_TickSubmittingTenDueRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
