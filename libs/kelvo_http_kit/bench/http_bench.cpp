// The client's own cost per request on a kept-alive loopback connection:
// a small POST answered with a small sized body by the fake model server.
#include <benchmark/benchmark.h>

#include "kelvo_base/async.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace {

// Sends one request after another. Each body is read to its end before the next send, which is
// what lets the connection return to the pool and be used again.
kelvo_base::Task<std::size_t> requests(std::shared_ptr<kelvo_http_kit::HttpClient> client, std::string url, int count) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    kelvo_http_kit::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("content-type", "application/json");
    request.body = R"({"model":"m"})";
    auto response = co_await client->send(std::move(request));
    bytes += (co_await response.read_all()).size();
  }
  co_return bytes;
}

void BM_KeptAliveRequest(benchmark::State& state) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  kelvo_fake_model_server::FakeModelServer server;
  server.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::ScriptedResponse::text(200, R"({"ok":true})");
  });
  kelvo_http_kit::HttpClientOptions options;
  // A proxy set in the environment would otherwise be picked up and could stand between the client
  // and the loopback server.
  options.use_env_proxy = false;
  auto client = kelvo_http_kit::HttpClient::create(options);
  const int batch = 200;
  // Done outside the timed loop, so the cost of connecting is not measured.
  runtime.block_on(requests(client, server.base_url() + "/x", 1));  // opens the connection
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.block_on(requests(client, server.base_url() + "/x", batch)));
  }
  // One iteration is a batch of 200 requests, so 10 iterations count as 2000 items and the
  // reported rate is per request.
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["connections"] = static_cast<double>(server.connections_accepted());
}
BENCHMARK(BM_KeptAliveRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
