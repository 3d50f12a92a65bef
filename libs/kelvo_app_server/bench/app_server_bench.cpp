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
      request.params = kelvo_base::Json::object();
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

kelvo_protocol::JsonRpcRequest request(std::string method, kelvo_base::Json params) {
  kelvo_protocol::JsonRpcRequest r;
  r.id = kelvo_base::Json(method);
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

// The whole conversation runs as one task, as a front end in the same
// process drives it: no thread hand-off per request.
kelvo_base::Task<void> conversations(Harness* h, benchmark::State* state, std::string ws) {
  auto notes = h->server_->subscribe_notifications();
  for (auto _ : *state) {
    co_await h->client_->send_request(request("initialize", nullptr));
    // Params are built member by member: GCC 12 refuses a braced list
    // inside an awaited expression ("array used as initializer").
    kelvo_base::Json start = kelvo_base::Json::object();
    start["workspaceId"] = ws;
    auto started = co_await h->client_->send_request(request("thread/start", std::move(start)));
    kelvo_base::Json turn = kelvo_base::Json::object();
    turn["threadId"] = started.result->at("thread").at("id");
    turn["prompt"] = "say hi";
    co_await h->client_->send_request(request("turn/start", std::move(turn)));
    for (;;) {
      auto got = co_await notes.recv();
      if (got.is_closed()) {
        state->SkipWithError("notifications closed");
        co_return;
      }
      if (got.has_value() && got.value().method == "turn/completed") break;
    }
  }
}

void BM_MockConversation(benchmark::State& state) {
  Harness h;
  std::string work = (h.dir_ / "work").string();
  h.loop_.block_on(conversations(&h, &state, workspace_id_for_roots({workspace_root(work, std::nullopt)})));
}
BENCHMARK(BM_MockConversation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo_app_server

BENCHMARK_MAIN();
