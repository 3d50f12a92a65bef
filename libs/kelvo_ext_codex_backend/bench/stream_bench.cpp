// 10,000 streamed text deltas from a `codex app-server` child becoming
// backend events: the child prints a prepared turn at once, and the timed
// part is next_event from the first delta to the turn's end (target: under
// 50 ms). A second row streams one delta of 32 MiB, a line that reaches the
// reader in thousands of pipe reads.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_codex_backend/session.hpp"

namespace {

using namespace kelvo_ext_codex_backend;
// This count sizes the prepared turn, is the default number of deltas one_turn expects, and scales
// the reported items, so the three stay in step.
constexpr int kDeltas = 10000;

// The first two lines answer ids 1 and 2, which the channel gives to "initialize" and
// "thread/start" in that order; one more request before the turn would shift them. The delta goes
// into the JSON unescaped, so it must hold no quote, backslash or control character.
void write_turn(const std::filesystem::path& dir, int deltas = kDeltas, const std::string& delta = "word ") {
  std::ofstream lines(dir / "turn.jsonl");
  lines << R"({"id":1,"result":{}})" << "\n" << R"({"id":2,"result":{"thread":{"id":"t"}}})" << "\n";
  lines << R"({"method":"turn/started","params":{"turn":{"id":"u"}}})" << "\n";
  for (int i = 0; i < deltas; ++i) {
    lines << R"({"method":"item/agentMessage/delta","params":{"itemId":"m","delta":")" << delta << R"("}})" << "\n";
  }
  lines << R"({"method":"turn/completed","params":{"turn":{"id":"u","status":"completed"}}})" << "\n";
  std::ofstream program(dir / "codex");
  // After printing, the script keeps draining stdin so that the client's writes still find a
  // reader, and it ends when stdin closes.
  program << "#!/bin/sh\ncat '" << (dir / "turn.jsonl").string() << "'\nexec cat > /dev/null\n";
  // Closed before anything runs it, since Linux refuses to execute a file that is still open for
  // writing.
  program.close();
  ::chmod((dir / "codex").c_str(), 0755);
}

kelvo_base::Task<double> one_turn(std::string program, std::string cwd, int expected = kDeltas) {
  be::BackendStart start;
  start.workspace = cwd;
  auto spawning = CodexChannel::spawn(program, cwd);
  auto channel = co_await std::move(spawning);
  auto opening = CodexSession::open(std::move(channel), start);
  auto session = co_await std::move(opening);
  // Process start and both handshake requests stay outside the timing, though the reader task may
  // have queued some of the turn by now.
  const auto begin = std::chrono::steady_clock::now();
  int deltas = 0;
  for (;;) {
    auto next = session->next_event();
    auto event = co_await std::move(next);
    if (std::holds_alternative<be::backend_event::AgentDelta>(*event)) ++deltas;
    if (std::holds_alternative<be::backend_event::TurnCompleted>(*event)) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A run that drops or splits deltas fails here instead of reporting a flattering time.
  if (deltas != expected) throw std::runtime_error("lost deltas");
  co_return seconds;
}

void BM_CodexStreamedDeltas(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  write_turn(dir.path());
  kelvo_base::Runtime runtime;
  for (auto _ : state) {
    state.SetIterationTime(runtime.block_on(one_turn((dir.path() / "codex").string(), dir.path().string())));
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_CodexStreamedDeltas)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CodexOneLongDelta(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  // 32 << 20 is 33,554,432 bytes, half the reader's line limit of 64 MiB, so the line gets through
  // whole.
  write_turn(dir.path(), 1, std::string(std::size_t{32} << 20, 'a'));
  kelvo_base::Runtime runtime;
  for (auto _ : state) {
    state.SetIterationTime(runtime.block_on(one_turn((dir.path() / "codex").string(), dir.path().string(), 1)));
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{32} << 20));
}
BENCHMARK(BM_CodexOneLongDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
