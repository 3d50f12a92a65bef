// Routing through a real runtime: its registry, policy modes, event bus and
// transcript persistence, without a thread store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "runtime_fakes.hpp"
#include "tool_calls_fakes.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_api::tools::ToolExecutionMode;
using kelvo_base::Json;

// Registers every executor it was given. The pointers are shared, so the harness keeps handles to
// the same fakes the runtime runs and can inspect their calls afterwards.
class OneToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  explicit OneToolContributor(std::vector<std::shared_ptr<kelvo_api::tools::ToolExecutor>> tools)
      : tools_(std::move(tools)) {}
  std::string id() const override { return "test-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override {
    for (const auto& tool : tools_) registry.register_tool(tool);
  }

 private:
  std::vector<std::shared_ptr<kelvo_api::tools::ToolExecutor>> tools_;
};

// Builds a runtime around a fake engine and two fake tools. The tests rely on the difference
// between the tools: a `read_file` call finishes unattended, while a `write_file` call waits until
// an approval is resolved.
struct Harness {
  Harness() {
    read = std::make_shared<testing::FakeTool>("read_file", testing::path_schema(), ToolExecutionMode::Parallel);
    write = std::make_shared<testing::FakeTool>("write_file", Json{{"type", "object"}});
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::make_shared<kelvo_core::testing::FakeEngine>());
    builder.tool_contributor(std::make_shared<OneToolContributor>(
        std::vector<std::shared_ptr<kelvo_api::tools::ToolExecutor>>{read, write}));
    runtime::RuntimeConfig config;
    config.workspace = std::filesystem::temp_directory_path();
    event_bus::EventBus bus(event_bus::kRuntimeEventCapacity);
    // Subscribing before the runtime is created means the receiver is already in place for
    // whatever is published from creation onwards.
    events = std::make_unique<kelvo_api::events::EventReceiver>(bus.subscribe());
    rt = runtime::Runtime::create(std::move(builder).build(), std::move(config), bus);
  }

  // Drains the receiver until nothing is waiting, so a second call returns only kinds that arrived
  // since the first. Call it once, after the work under test, and search the saved vector.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto got = events->try_recv(); got.has_value(); got = events->try_recv()) out.push_back(got.value().kind);
    return out;
  }

  std::shared_ptr<testing::FakeTool> read;
  std::shared_ptr<testing::FakeTool> write;
  std::unique_ptr<kelvo_api::events::EventReceiver> events;
  std::shared_ptr<runtime::Runtime> rt;
};

bool contains(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

TEST(RuntimeRouting, ARegisteredToolRunsAndItsResultIsPersistedAndAnnounced) {
  Harness h;
  auto record = testing::run(h.rt->route_tool_call("t1", "u1", {"c1", "read_file", R"({"path":"a"})"}));
  EXPECT_EQ(record.result, R"(ran {"path":"a"})");
  EXPECT_FALSE(record.is_error);
  auto kinds = h.kinds();
  EXPECT_TRUE(contains(kinds, "tool.call_started"));
  EXPECT_TRUE(contains(kinds, "tool.call_completed"));
  EXPECT_TRUE(contains(kinds, "turn.transcript_item_appended"));
}

TEST(RuntimeRouting, AnApprovalIsAnsweredThroughTheRuntime) {
  Harness h;
  // The closure holds the captured reference and the coroutine reads it through the closure, so
  // `body` has to be a named local that outlives the `run` call below.
  auto body = [&h]() -> kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> {
    kelvo_api::inference_events::ToolCallCompleted call{"c1", "write_file", "{}"};
    auto executor = co_await boost::asio::this_coro::executor;
    // Routing is spawned rather than awaited because it cannot finish until this same coroutine
    // resolves the approval; awaiting it here would never reach the resolve calls.
    auto routing = kelvo_base::spawn(executor, h.rt->route_tool_call("t1", "u1", std::move(call)));
    // Yields let the spawned routing advance. The loop leaves at the first pending approval, and
    // the cap of 1000 keeps the polling itself from running forever.
    for (int i = 0; i < 1000; ++i) {
      if (!(co_await h.rt->pending_tool_approvals("t1")).empty()) break;
      co_await kelvo_base::yield_now();
    }
    // An answer with the wrong second id, u2 instead of u1, must be refused and must also leave
    // the approval pending, or the next line could not succeed.
    EXPECT_FALSE(co_await h.rt->resolve_tool_approval("t1", "u2", "c1", true));
    EXPECT_TRUE(co_await h.rt->resolve_tool_approval("t1", "u1", "c1", true));
    co_return co_await routing.join();
  };
  auto record = testing::run(body());
  EXPECT_FALSE(record.is_error);
  EXPECT_EQ(h.write->calls().size(), 1u);
  auto kinds = h.kinds();
  EXPECT_TRUE(contains(kinds, "approval.requested"));
  EXPECT_TRUE(contains(kinds, "approval.resolved"));
}

TEST(RuntimeRouting, ARoundOfCallsComesBackInOrder) {
  Harness h;
  // The unregistered name `nope` still gets a record in its own slot, so three calls give three
  // records and positions keep matching.
  std::vector<kelvo_api::inference_events::ToolCallCompleted> calls = {
      {"c1", "read_file", R"({"path":"a"})"}, {"c2", "read_file", R"({"path":"b"})"}, {"c3", "nope", "{}"}};
  auto records = testing::run(h.rt->route_tool_calls("t1", "u1", calls, std::nullopt, std::nullopt, true));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, "c1");
  EXPECT_EQ(records[1].id, "c2");
  EXPECT_EQ(records[2].result, "tool not found");
}

TEST(RuntimeRouting, ImagesAreWithheldOnlyFromEnginesThatCannotTakeThem) {
  Harness h;
  // The fake engine keeps the interface's default answer.
  const bool default_answer = kelvo_core::testing::FakeEngine().tool_result_image_input("mock");
  // The expectation follows the engine interface's default instead of hard-coding it: accepting
  // images means not withheld. An unknown engine id also gives not withheld.
  EXPECT_EQ(h.rt->withholds_tool_result_images("mock", "mock"), !default_answer);
  EXPECT_FALSE(h.rt->withholds_tool_result_images("no-such-engine", "m"));
}

}  // namespace
}  // namespace kelvo_core::tool_calls
