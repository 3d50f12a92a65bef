// Scripted workflows through the method table: "workflows/plan" of a
// generated script (definition evaluated twice in fresh QuickJS contexts,
// the run drafted and two events published), and "workflows/get" of a
// drafted run as one stdio line in and one out, beside the service's own
// look-up.
#include <benchmark/benchmark.h>

#include "kelvo_app_server/handlers/workflow_service.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server {
namespace {

struct Harness : testing::AppServerTest {
  void TestBody() override {}
  Harness() { SetUp(); }
  ~Harness() override { TearDown(); }
  using AppServerTest::client_;
  using AppServerTest::loop_;
  using AppServerTest::server_;
};

kelvo_base::Json send(Harness& h, const std::string& line) {
  auto run = [&]() -> kelvo_base::Task<kelvo_base::Json> {
    auto sending = h.client_->send_request(kelvo_protocol::read_request_text(line));
    auto response = co_await std::move(sending);
    co_return kelvo_base::to_json(response);
  };
  return h.loop_.block_on(run());
}

void lines(benchmark::State& state, Harness& h, const std::string& line) {
  auto run = [&]() -> kelvo_base::Task<void> {
    for (auto _ : state) {
      auto request = kelvo_protocol::read_request_text(line);
      auto sending = h.client_->send_request(std::move(request));
      auto response = co_await std::move(sending);
      std::string out = kelvo_base::to_json_string(response);
      benchmark::DoNotOptimize(out);
    }
  };
  h.loop_.block_on(run());
}

void BM_WorkflowsPlanGeneratedLine(benchmark::State& state) {
  Harness h;
  lines(state, h, R"({"jsonrpc":"2.0","id":1,"method":"workflows/plan","params":{"prompt":"list the files","arguments":{}}})");
}
BENCHMARK(BM_WorkflowsPlanGeneratedLine)->Unit(benchmark::kMicrosecond);

std::string drafted(Harness& h) {
  auto planned = send(h, R"({"jsonrpc":"2.0","id":1,"method":"workflows/plan","params":{"prompt":"p","arguments":{}}})");
  return planned.at("result").at("run").at("runId").get_string();
}

void BM_WorkflowsGetLine(benchmark::State& state) {
  Harness h;
  const std::string id = drafted(h);
  lines(state, h,
        R"({"jsonrpc":"2.0","id":2,"method":"workflows/get","params":{"runId":")" + id +
            R"(","includeScriptBody":true,"includeAgents":true}})");
}
BENCHMARK(BM_WorkflowsGetLine)->Unit(benchmark::kMicrosecond);

// The service's part of "workflows/get".
void BM_WorkflowsGetService(benchmark::State& state) {
  Harness h;
  const std::string id = drafted(h);
  auto run = [&]() -> kelvo_base::Task<void> {
    for (auto _ : state) {
      auto getting = h.server_->workflow_service().run(id);
      auto copy = co_await std::move(getting);
      benchmark::DoNotOptimize(copy);
    }
  };
  h.loop_.block_on(run());
}
BENCHMARK(BM_WorkflowsGetService)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo_app_server

BENCHMARK_MAIN();
