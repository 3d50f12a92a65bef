// What a Codex turn through `kelvo app-server --backend codex` costs beyond
// `codex`'s own time (target: under 20 ms). The `codex` here is this program
// itself in its fake mode, answering every request at once; it is timed
// twice: behind the real server (from "turn/start" written to
// "turn/completed" read) and alone, fed directly the very lines the server
// wrote to it for one turn. The difference of the two medians is the
// server's share.
//
// `kelvo` is looked for in this build tree (apps/kelvo/kelvo) unless
// KELVO_BIN names it; run from a Release tree.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/testing/line_child.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvo_base::testing::line_child;

// Each series runs 105 turns, of which the first 5 are left out of the figures so that start-up
// effects do not count.
constexpr int kTurns = 100;
constexpr int kWarmTurns = 5;

// ---------------------------------------------------------------------------
// The fake `codex app-server`.


// The id of a request or an answer: the digits after a leading {"id":.
std::string leading_id(std::string_view line) {
  // Works only if the id is the first member and a number: {"id":12,"method":...} gives "12",
  // while a string id or a line starting with "method" gives "".
  constexpr std::string_view prefix = "{\"id\":";
  if (line.substr(0, prefix.size()) != prefix) return {};
  std::size_t end = prefix.size();
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return std::string(line.substr(prefix.size(), end - prefix.size()));
}


// Serves until its standard input closes, so ending the parent's side of the pipe is what stops
// it.
int run_fake_codex(const char* log_path) {
  std::FILE* log = std::fopen(log_path, "a");
  if (!log) return 1;
  std::string line;
  unsigned turns = 0;
  while (std::getline(std::cin, line)) {
    std::fprintf(log, "%s\n", line.c_str());
    // Flushed before the answer is written, so once a turn's completion has been seen, the lines
    // that led to it are already in the log for the benchmark to read.
    std::fflush(log);
    const std::string id = leading_id(line);
    const std::string method = text_member(line, "method");
    auto respond = [&](std::string_view result) {
      return R"({"id":)" + id + R"(,"result":)" + std::string(result) + "}\n";
    };
    std::string out;
    // With out left empty nothing is sent back, which the replay further down relies on when it
    // skips waiting for such lines.
    if (method.empty() || id.empty()) {
      // An answer to a request of ours, or a notification.
    } else if (method == "initialize") {
      out = respond(R"({"userAgent":"fake"})");
    } else if (method == "model/list") {
      out = respond(R"({"data":[{"model":"gpt-a","isDefault":true}]})");
    } else if (method == "thread/start") {
      out = respond(R"({"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"})");
    } else if (method == "turn/start") {
      // Turn ids count up as u1, u2 and so on, so that each turn of one process is distinct.
      const std::string turn = "u" + std::to_string(++turns);
      out = respond(R"({"turn":{"id":")" + turn + R"("}})");
      out += R"({"method":"turn/started","params":{"turn":{"id":")" + turn + R"("}}})" "\n";
      out += R"({"method":"item/agentMessage/delta","params":{"itemId":"m)" + turn + R"(","delta":"ok"}})" "\n";
      out += R"({"method":"turn/completed","params":{"turn":{"id":")" + turn + R"(","status":"completed"}}})" "\n";
    } else {
      out = respond("{}");
    }
    // For "turn/start" the answer and its three notifications go out together, leaving no model
    // time in the measurement.
    write_all(STDOUT_FILENO, out);
  }
  return 0;
}

void BM_CodexTurnThroughAppServer(benchmark::State& state) {
  const fs::path program = kelvo_binary();
  if (!fs::exists(program)) {
    state.SkipWithError(("no kelvo program at " + program.string()).c_str());
    return;
  }
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(root / dir);
  const fs::path log = root / "codex-lines.log";
  {
    std::ofstream wrapper(root / "bin" / "codex");
    // A script named codex stands in for the real program. It replaces itself with this executable
    // through exec, and does not pass on its own arguments, so the "app-server" it is called with
    // has no effect.
    wrapper << "#!/bin/sh\nexec '" << fs::canonical("/proc/self/exe").string() << "' --fake-codex '" << log.string()
            << "'\n";
  }
  ::chmod((root / "bin" / "codex").c_str(), 0755);
  // The scratch bin directory comes first in PATH, so looking up "codex" finds the script; home,
  // config and data also stay inside the scratch directory.
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "KELVO_CONFIG_DIR=" + (root / "config").string(),
                                        "KELVO_DATA_DIR=" + (root / "config").string(),
                                        "PATH=" + (root / "bin").string() + ":/usr/bin:/bin"};
  const std::string work = (root / "work").string();

  std::vector<double> through;
  std::vector<std::string> turn_lines;
  try {
    Child server = spawn_child({program.string(), "app-server", "--backend", "codex"}, env, root / "work");
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    server.line_with(R"("id":1)");
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                R"("}],"defaultRootPath":")" + work + R"("}})");
    const std::string created = server.line_with(R"("id":2)");
    // The search starts at "workspace" so that the id found is not the one of the answer itself.
    // If that member is missing, substr throws and the benchmark is skipped with the error.
    const std::string workspace = text_member(created.substr(created.find("\"workspace\"")), "id");
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" + workspace +
                R"(","cwd":")" + work + R"("}})");
    const std::string started = server.line_with(R"("id":3)");
    // An error answer carries the same id and would match the wait above, so the result has to be
    // checked explicitly.
    if (started.find("\"result\"") == std::string::npos) throw std::runtime_error("thread/start: " + started);
    // Turn requests are numbered from 11, clear of the ids 1 to 3 used during setup.
    int id = 10;
    for (int turn = 0; turn < kWarmTurns + kTurns; ++turn) {
      // Counted before the clock starts: reading the log is not timed, and the count marks where
      // this turn's lines begin.
      const std::size_t logged = read_lines(log).size();
      const auto begin = Clock::now();
      server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                  R"(,"method":"turn/start","params":{"threadId":"th1","prompt":"hello"}})");
      server.line_with(R"("method":"turn/completed")");
      const double took = ms_since(begin);
      if (turn >= kWarmTurns) through.push_back(took);
      if (turn == kWarmTurns + kTurns - 1) {
        // The server writes nothing more for a turn once it has ended it.
        auto all = read_lines(log);
        // Keeps just the last turn's lines: with 40 logged before it and 43 after, the final 3 are
        // taken.
        turn_lines.assign(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
      }
    }
    const int status = server.finish();
    // A failed exit voids the timings, even though all turns completed.
    if (status != 0) throw std::runtime_error("kelvo app-server exited with status " + std::to_string(status));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (turn_lines.empty()) {
    state.SkipWithError("the server wrote nothing to codex for a turn");
    return;
  }

  // The fake alone, fed the same lines one after another, each request awaited.
  std::vector<double> alone;
  try {
    Child codex = spawn_child({(root / "bin" / "codex").string(), "app-server"}, env, root / "work");
    for (int turn = 0; turn < kWarmTurns + kTurns; ++turn) {
      const auto begin = Clock::now();
      // The recorded ids are sent again unchanged in every round, which works because the fake
      // merely echoes them. It goes on appending to the log, but turn_lines is already a copy.
      for (const std::string& line : turn_lines) {
        codex.send(line);
        const std::string id = leading_id(line);
        if (id.empty() || text_member(line, "method").empty()) continue;  // nothing comes back
        codex.line_with(R"({"id":)" + id + R"(,"result")");
        // The answer to "turn/start" comes before the notifications, so the wait goes on to the
        // completion, the same end point as in the run through the server.
        if (text_member(line, "method") == "turn/start") codex.line_with(R"("method":"turn/completed")");
      }
      if (turn >= kWarmTurns) alone.push_back(ms_since(begin));
    }
    codex.finish();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  // Medians keep a few slow turns from shifting the result.
  const double added = median(through) - median(alone);
  std::vector<double> each_added;
  // The two series are not paired turn by turn, so each server turn is set against the median of
  // the fake alone; the 90th percentile is taken from these differences.
  for (std::size_t i = 0; i < through.size(); ++i) each_added.push_back(through[i] - median(alone));
  // The work is already done, so the loop only reports it. SetIterationTime takes seconds: 3 ms is
  // passed as 0.003.
  for (auto _ : state) state.SetIterationTime(added / 1e3);
  state.counters["turn_ms"] = median(through);
  state.counters["codex_alone_ms"] = median(alone);
  state.counters["added_ms"] = added;
  state.counters["added_p90_ms"] = percentile(each_added, 0.9);
  state.counters["codex_lines_per_turn"] = static_cast<double>(turn_lines.size());
  std::string label;
  // Lists the methods of one turn in the order sent; an answer has no method and leaves an empty
  // place between commas.
  for (const std::string& line : turn_lines) label += (label.empty() ? "" : ",") + text_member(line, "method");
  state.SetLabel(label);
}
// Manual time makes the reported figure the added cost instead of the whole run, and one iteration
// suffices because the body does its own repeating.
BENCHMARK(BM_CodexTurnThroughAppServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the benchmark library sees the arguments, since it would reject this flag,
  // and the fake's standard output must carry protocol lines only.
  if (argc >= 3 && std::strcmp(argv[1], "--fake-codex") == 0) return run_fake_codex(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
