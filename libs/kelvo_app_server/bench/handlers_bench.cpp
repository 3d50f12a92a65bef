// The cost of the model and command methods beyond their services: one
// request line read, routed, answered and written back, for "model/select"
// (a manual choice for the server) and for "commands/list" once its
// registry is cached.
#include <benchmark/benchmark.h>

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
};

// One line in, one line out, as the stdio transport does it per request.
void round_trips(benchmark::State& state, const std::string& line) {
  Harness h;
  auto run = [&]() -> kelvo_base::Task<void> {
    {
      auto warm = h.client_->send_request(kelvo_protocol::read_request_text(line));
      (void)co_await std::move(warm);  // builds what the first call caches
    }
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

void BM_ModelSelectLine(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":1,"method":"model/select",)"
                     R"("params":{"selection":{"type":"manual","provider":"mock","model":"mock"}}})");
}
BENCHMARK(BM_ModelSelectLine);

void BM_CachedCommandsListLine(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":2,"method":"commands/list"})");
}
BENCHMARK(BM_CachedCommandsListLine);

}  // namespace
}  // namespace kelvo_app_server

BENCHMARK_MAIN();
