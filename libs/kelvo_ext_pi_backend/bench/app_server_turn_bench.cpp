// What a Pi turn through `kelvo app-server --backend pi` costs beyond `pi`'s
// own time (target: under 20 ms). The `pi` here is this program itself in
// its fake mode, answering every command at once; it is timed twice: behind
// the real server (from "turn/start" written to "turn/completed" read) and
// alone, fed directly the very lines the server wrote to it for one turn.
// The difference of the two medians is the server's share.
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

// Each side runs 105 turns: the first 5 warm it up and are dropped, the other 100 enter the
// medians.
constexpr int kTurns = 100;
constexpr int kWarmTurns = 5;

// ---------------------------------------------------------------------------
// The fake `pi --mode rpc`.



int run_fake_pi(const char* log_path) {
  // Append mode keeps the lines of an earlier process with the same path; the benchmark cuts the
  // log by line count, so truncating it would shift the offsets.
  std::FILE* log = std::fopen(log_path, "a");
  if (!log) return 1;
  constexpr const char* kState =
      R"({"sessionId":"sess-1","model":{"provider":"anthropic","id":"claude-x","reasoning":true},)"
      R"("thinkingLevel":"high","isStreaming":false,"autoCompactionEnabled":true})";
  std::string line;
  while (std::getline(std::cin, line)) {
    // Logged and flushed before the answer goes out, so once the benchmark has seen a turn end,
    // the commands behind it are already in the file.
    std::fprintf(log, "%s\n", line.c_str());
    std::fflush(log);
    // An answer to an extension dialog gets a name of its own so that the first branch below
    // leaves it unanswered, like a line without a type.
    const std::string type = line.find("\"type\":\"extension_ui_response\"") != std::string::npos
                                 ? std::string("ui_response")
                                 : text_member(line, "type");
    const std::string id = text_member(line, "id");
    // The id is echoed because the lone run waits for it. `data` is pasted in as it stands, so it
    // must already be valid JSON.
    auto respond = [&](std::string_view data) {
      return R"({"type":"response","id":")" + id + R"(","command":")" + type + R"(","success":true,"data":)" +
             std::string(data) + "}\n";
    };
    std::string out;
    if (type == "ui_response" || type.empty()) {
    } else if (type == "get_state") {
      out = respond(kState);
    } else if (type == "get_available_models") {
      out = respond(R"({"models":[{"provider":"anthropic","id":"claude-x","name":"Claude X","reasoning":true}]})");
    } else if (type == "get_available_thinking_levels") {
      out = respond(R"({"levels":["off","high"]})");
    } else if (type == "prompt") {
      // A prompt yields its response and the events of a whole turn in one write, ending with
      // "agent_settled", which the lone run takes as the end of the turn.
      out = respond("{}");
      out += R"({"type":"agent_start"})" "\n";
      out += R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"ok"}})" "\n";
      out += R"({"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}})"
             "\n";
      out += R"({"type":"agent_settled"})" "\n";
    } else {
      // Other commands succeed with null data, so a caller waiting on the id still gets its
      // answer.
      out = respond("null");
    }
    write_all(STDOUT_FILENO, out);
  }
  return 0;
}

// Times turns through the server, cuts the last turn's commands out of the fake's log, then
// replays them to a lone fake. A failure on either side ends in SkipWithError, so no figure comes
// from a half-finished run.
void BM_PiTurnThroughAppServer(benchmark::State& state) {
  const fs::path program = kelvo_binary();
  if (!fs::exists(program)) {
    state.SkipWithError(("no kelvo program at " + program.string()).c_str());
    return;
  }
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(root / dir);
  const fs::path log = root / "pi-commands.log";
  {
    // The script drops the arguments its caller gives and runs this binary in fake mode with the
    // log path instead. `exec` replaces the shell, so no extra process sits between the pipes
    // during the timing.
    std::ofstream wrapper(root / "bin" / "pi");
    wrapper << "#!/bin/sh\nexec '" << fs::canonical("/proc/self/exe").string() << "' --fake-pi '" << log.string()
            << "'\n";
  }
  ::chmod((root / "bin" / "pi").c_str(), 0755);
  // `bin` comes first on PATH so that the plain name `pi` finds the wrapper, while home and
  // configuration point into the scratch folder.
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "KELVO_CONFIG_DIR=" + (root / "config").string(),
                                        "KELVO_DATA_DIR=" + (root / "config").string(),
                                        "PATH=" + (root / "bin").string() + ":/usr/bin:/bin"};
  const std::string work = (root / "work").string();

  std::vector<double> through;
  std::vector<std::string> turn_lines;
  try {
    Child server = spawn_child({program.string(), "app-server", "--backend", "pi", "--yolo"}, env, root / "work");
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    server.line_with(R"("id":1)");
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                R"("}],"defaultRootPath":")" + work + R"("}})");
    const std::string created = server.line_with(R"("id":2)");
    // The search starts at the workspace object, past the response's own id. If the reply has no
    // such object, substr throws and the catch below reports it.
    const std::string workspace = text_member(created.substr(created.find("\"workspace\"")), "id");
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" + workspace +
                R"(","cwd":")" + work + R"("}})");
    const std::string started = server.line_with(R"("id":3)");
    if (started.find("\"result\"") == std::string::npos) throw std::runtime_error("thread/start: " + started);
    int id = 10;
    for (int turn = 0; turn < kWarmTurns + kTurns; ++turn) {
      // Read before the clock starts, so it costs the turn nothing. In the last turn it marks
      // where that turn begins: with 420 lines before and 424 after, the final 4 are kept.
      const std::size_t logged = read_lines(log).size();
      const auto begin = Clock::now();
      // The thread id is the literal sessionId from kState, not one read from the "thread/start"
      // reply, so the two must change together.
      server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                  R"(,"method":"turn/start","params":{"threadId":"sess-1","prompt":"hello"}})");
      server.line_with(R"("method":"turn/completed")");
      const double took = ms_since(begin);
      if (turn >= kWarmTurns) through.push_back(took);
      if (turn == kWarmTurns + kTurns - 1) {
        // The server writes nothing more for a turn once it has ended it.
        auto all = read_lines(log);
        turn_lines.assign(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
      }
    }
    const int status = server.finish();
    if (status != 0) throw std::runtime_error("kelvo app-server exited with status " + std::to_string(status));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Without commands to replay, the lone loop would time nothing and the whole turn would count as
  // the server's share.
  if (turn_lines.empty()) {
    state.SkipWithError("the server wrote nothing to pi for a turn");
    return;
  }

  // The fake alone, fed the same lines one after another, each awaited.
  std::vector<double> alone;
  try {
    // Same wrapper and environment as under the server. This process appends to the log too, but
    // turn_lines was copied before it started.
    Child pi = spawn_child({(root / "bin" / "pi").string(), "--mode", "rpc"}, env, root / "work");
    for (int turn = 0; turn < kWarmTurns + kTurns; ++turn) {
      const auto begin = Clock::now();
      for (const std::string& line : turn_lines) {
        pi.send(line);
        // A prompt is awaited by its last event, since its response comes before the turn's
        // events. Dialog answers are sent without waiting, because the fake never replies to them.
        if (line.find("\"type\":\"prompt\"") != std::string::npos) {
          pi.line_with(R"("type":"agent_settled")");
        } else if (const std::string id = text_member(line, "id");
                   !id.empty() && line.find("extension_ui_response") == std::string::npos) {
          pi.line_with(R"("id":")" + id + "\"");
        }
      }
      if (turn >= kWarmTurns) alone.push_back(ms_since(begin));
    }
    pi.finish();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }

  const double added = median(through) - median(alone);
  std::vector<double> each_added;
  // Turns of the two runs are not paired, so each server turn has the same lone median taken off;
  // the 90th percentile shows the spread of the server side only.
  for (std::size_t i = 0; i < through.size(); ++i) each_added.push_back(through[i] - median(alone));
  // Manual time is given in seconds: medians of 3.2 ms and 0.4 ms add 2.8 ms, passed as 0.0028.
  for (auto _ : state) state.SetIterationTime(added / 1e3);
  state.counters["turn_ms"] = median(through);
  state.counters["pi_alone_ms"] = median(alone);
  state.counters["added_ms"] = added;
  state.counters["added_p90_ms"] = percentile(each_added, 0.9);
  state.counters["pi_lines_per_turn"] = static_cast<double>(turn_lines.size());
  std::string label;
  for (const std::string& line : turn_lines) label += (label.empty() ? "" : ",") + text_member(line, "type");
  state.SetLabel(label);
}
// One iteration is enough, as the function runs all its turns itself and the state loop only hands
// over the result.
BENCHMARK(BM_PiTurnThroughAppServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments: it would reject "--fake-pi", and in
  // this mode stdout must carry nothing but protocol lines.
  if (argc >= 3 && std::strcmp(argv[1], "--fake-pi") == 0) return run_fake_pi(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
