// 10,000 streamed text deltas from a `pi` child becoming backend events:
// the child prints a prepared turn at once, and the timed part is the event
// pump from the first delta to the turn's end (target: under 50 ms).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_pi_backend/session.hpp"

namespace {

using namespace kelvo_ext_pi_backend;
constexpr int kDeltas = 10000;

// The whole output is fixed in advance and printed without reading a command, so the ids "1" and
// "2" rely on the session sending "get_state" first and "prompt" second.
void write_turn(const std::filesystem::path& dir) {
  std::ofstream lines(dir / "turn.jsonl");
  lines << R"({"type":"response","id":"1","command":"get_state","success":true,"data":{"sessionId":"s",)"
        << R"("model":{"provider":"p","id":"m"}}})" << "\n";
  lines << R"({"type":"response","id":"2","command":"prompt","success":true,"data":{}})" << "\n";
  for (int i = 0; i < kDeltas; ++i) {
    lines << R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"word "}})" << "\n";
  }
  lines << R"({"type":"agent_settled"})" << "\n";
  std::ofstream program(dir / "pi");
  // The second `cat` keeps the child alive and reading after the turn is printed, so the session's
  // commands do not meet a closed pipe.
  program << "#!/bin/sh\ncat '" << (dir / "turn.jsonl").string() << "'\nexec cat > /dev/null\n";
  program.close();
  ::chmod((dir / "pi").c_str(), 0755);
}

kelvo_base::Task<double> one_turn(std::string program, std::string cwd) {
  const auto executor = co_await boost::asio::this_coro::executor;
  be::BackendStart start;
  start.workspace = cwd;
  start.policy_mode = be::PolicyMode::Bypass;
  auto rpc = Rpc::spawn(executor, program, cwd, PiProcessMode::Ephemeral, std::nullopt);
  auto connecting = Session::connect(std::move(rpc), start, std::nullopt);
  auto session = co_await std::move(connecting);
  auto sending = session->send("go", std::nullopt, std::nullopt, std::nullopt);
  co_await std::move(sending);
  // Starting the child, connecting and sending the prompt stay outside the timing. The child may
  // already have filled the pipe by now, so the figure is mostly the cost of reading and
  // converting.
  const auto begin = std::chrono::steady_clock::now();
  int deltas = 0;
  for (;;) {
    auto next = session->next_event();
    auto event = co_await std::move(next);
    if (std::holds_alternative<be::backend_event::AgentDelta>(*event)) ++deltas;
    if (std::holds_alternative<be::backend_event::TurnCompleted>(*event)) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Lost or merged deltas would make the pump look faster than it is, so a count other than 10,000
  // fails the run.
  if (deltas != kDeltas) throw std::runtime_error("lost deltas");
  co_return seconds;
}

void BM_PiStreamedDeltas(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  write_turn(dir.path());
  kelvo_base::Runtime runtime;
  for (auto _ : state) {
    // Each iteration starts a fresh child and session, because the prepared output holds a single
    // turn.
    state.SetIterationTime(runtime.block_on(one_turn((dir.path() / "pi").string(), dir.path().string())));
  }
  // Ten iterations make 100,000 items, from which the library derives deltas per second.
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_PiStreamedDeltas)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
