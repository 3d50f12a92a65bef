// The cost of one MCP tool call beyond the server's own time: over HTTP
// with a held session against a loopback server that answers at once, and
// over stdio against the tests' echo server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_mcp/http_client.hpp"
#include "kelvo_ext_mcp/stdio_client.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

Task<void> http_calls(kelvo_ext_mcp::McpHttpClient client, benchmark::State* state) {
  // Listing the tools first performs the initialize handshake, so the timed loop pays for
  // tools/call requests alone.
  auto warming = client.list_tools();
  co_await std::move(warming);
  for (auto _ : *state) {
    auto calling = client.call_tool("echo", Json{{"text", "x"}});
    auto out = co_await std::move(calling);
    benchmark::DoNotOptimize(out.text);
  }
}

void BM_HttpCallHeldSession(benchmark::State& state) {
  kelvo_fake_model_server::FakeModelServer server;
  server.set_fallback([](const RecordedRequest& request) {
    Json body = request.json();
    // The client's initialized notification has no id and expects no result; 202 acknowledges it.
    if (!body.contains("id")) return ScriptedResponse::text(202, "");
    // The initialize request also takes the "content" branch: the client checks that a result is
    // present, not what it holds.
    Json result = body.at("method") == Json("tools/list") ? Json{{"tools", Json::array()}}
                                                          : Json{{"content", Json::array()}};
    // The header on the initialize reply gives the client its session, which it then names in its
    // later requests.
    return ScriptedResponse::text(200, kelvo_base::to_json_string(Json{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}}))
        .header("mcp-session-id", "s");
  });
  kelvo_ext_mcp::McpServerConfig config;
  config.name = "bench";
  config.url = server.base_url() + "/mcp";
  kelvo_ext_mcp::McpHttpClientOptions options;
  options.http = kelvo_fake_model_server::direct_client();
  kelvo_base::Runtime runtime({.worker_threads = 2});
  runtime.block_on(http_calls(kelvo_ext_mcp::McpHttpClient(config, options), &state));
}
BENCHMARK(BM_HttpCallHeldSession)->Unit(benchmark::kMicrosecond);

// Starting and stopping the server process stay outside the timed loop, which leaves the round
// trips to measure.
Task<void> stdio_calls(benchmark::State* state, std::string program) {
  kelvo_ext_mcp::McpStdioServerConfig config;
  config.name = "bench";
  config.command = std::move(program);
  config.env = {{"PATH", "/usr/bin:/bin"}};
  auto starting = kelvo_ext_mcp::McpStdioClient::start(config, std::chrono::seconds(20));
  auto client = co_await std::move(starting);
  for (auto _ : *state) {
    // The limit only bounds a server that hangs; it is no part of the measured cost.
    auto calling = client->call_tool("echo", Json{{"text", "x"}}, std::chrono::seconds(20));
    auto out = co_await std::move(calling);
    benchmark::DoNotOptimize(out.text);
  }
  auto stopping = client->shutdown();
  co_await std::move(stopping);
}

void BM_StdioCall(benchmark::State& state) {
  // The link /proc/self/exe names the running benchmark, so the server is looked for beside it
  // whatever the working directory. This needs Linux's /proc.
  auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvo_mcp_test_server";
  if (!std::filesystem::exists(program)) {
    // SkipWithError marks the run but does not leave the function, hence the return: without it
    // the coroutine would try to start a program that is not there.
    state.SkipWithError("kelvo_mcp_test_server is built with the tests");
    return;
  }
  kelvo_base::Runtime runtime({.worker_threads = 2});
  runtime.block_on(stdio_calls(&state, program.string()));
}
BENCHMARK(BM_StdioCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
