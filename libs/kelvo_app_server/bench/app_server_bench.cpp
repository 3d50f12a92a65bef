// The app server's costs on its hot paths: one small request through the
// in-process client, one runtime event mapped to its notifications, and a
// whole mock conversation (initialize, thread/start, turn/start to
// turn/completed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server {
namespace {

struct Harness : testing::AppServerTest {
  void TestBody() override {}
  Harness() { SetUp(); }
  ~Harness() override { TearDown(); }
  using AppServerTest::call;
  using AppServerTest::client_;
  using AppServerTest::dir_;
  using AppServerTest::loop_;
  using AppServerTest::server_;
};

void BM_RouteSmallRequest(benchmark::State& state) {
  Harness h;
  auto run = [&]() -> kelvo_base::Task<void> {
    for (auto _ : state) {
      kelvo_protocol::JsonRpcRequest request;
      request.id = kelvo_base::Json(1);
      request.method = "initialize";
      auto response = co_await h.client_->send_request(std::move(request));
      benchmark::DoNotOptimize(response);
    }
  };
  h.loop_.block_on(run());
}
BENCHMARK(BM_RouteSmallRequest);

void BM_MapTurnStartedEvent(benchmark::State& state) {
  using kelvo_api::events::EventKind;
  kelvo_api::events::EventEnvelope env;
  env.event = kelvo_api::events::make_event<EventKind::TurnStarted>(
      {"thread-1", "turn-1", {}, kelvo_base::DateTime::from_unix(1'700'000'000)});
  for (auto _ : state) {
    auto notes = protocol_core::notifications(env);
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_MapTurnStartedEvent);

void BM_MockConversation(benchmark::State& state) {
  Harness h;
  std::string work = (h.dir_ / "work").string();
  auto ws = workspace_id_for_roots({workspace_root(work, std::nullopt)});
  auto notes = h.server_->subscribe_notifications();
  for (auto _ : state) {
    h.call(R"({"id":1,"method":"initialize"})");
    auto started = h.call(R"({"id":2,"method":"thread/start","params":{"workspaceId":")" + ws + R"("}})");
    auto thread_id = started.at("result").at("thread").at("id").get_string();
    h.call(R"({"id":3,"method":"turn/start","params":{"threadId":")" + thread_id + R"(","prompt":"say hi"}})");
    for (;;) {
      auto got = h.loop_.block_on(notes.recv_for(std::chrono::seconds(10)));
      if (!got || got->is_closed()) {
        state.SkipWithError("turn did not complete");
        return;
      }
      if (got->has_value() && got->value().method == "turn/completed") break;
    }
  }
}
BENCHMARK(BM_MockConversation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo_app_server

BENCHMARK_MAIN();
