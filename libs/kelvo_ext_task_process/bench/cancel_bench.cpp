// A cancelled "process" task whose command started 100 processes: the time
// from the cancellation until none of its process group is left running
// (target: under 300 ms). The command is a shell that starts 100 sleeping
// children, says "ready" with its own pid (the group's) and waits. A dead
// child that its parent has not reaped yet (a zombie) counts as gone: once
// the shell is killed, its children are reaped by the system's init, which
// on some machines does that only about once a second; "reaped_ms" reports
// when the last one was.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kelvo_api/processes_in_memory.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_task_process/kelvo_ext_task_process.hpp"

namespace {

namespace tasks = kelvo_api::tasks;
using kelvo_base::Json;

// How many processes of the group are still alive (not zombies).
int live_in_group(pid_t group) {
  int live = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp: the command may hold spaces and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  ::closedir(proc);
  return live;
}

class FirstLine final : public tasks::TaskOutputWriter {
 public:
  kelvo_base::Task<void> write(tasks::TaskOutputStream, std::string chunk) override {
    std::lock_guard lock(mutex);
    text += chunk;
    co_return;
  }
  std::string seen() {
    std::lock_guard lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::string text;
};

void BM_CancelledTaskLeavesNoneOf100Processes(benchmark::State& state) {
  kelvo_base::Runtime loop{{.worker_threads = 2}};
  kelvo_base::testing::TempDir dir;
  kelvo_ext_task_process::ProcessTaskExecutor executor;
  double worst_ms = 0;
  double reaped_ms = 0;
  for (auto _ : state) {
    auto writer = std::make_shared<FirstLine>();
    tasks::TaskExecutionContext context;
    context.task_id = "bench";
    context.workspace_root = std::filesystem::canonical(dir.path()).string();
    context.output = writer;
    context.process_registry = std::make_shared<kelvo_api::processes::InMemoryProcessRegistry>();
    Json input{{"command", "/bin/sh"},
               {"args", Json::array({"-c", "i=0; while [ $i -lt 100 ]; do sleep 300 & i=$((i+1)); done; "
                                           "echo ready $$; wait"})}};
    auto running = kelvo_base::spawn(loop, executor.execute(context, input));
    std::string seen;
    while ((seen = writer->seen()).find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const pid_t group = static_cast<pid_t>(std::stol(seen.substr(seen.find(' ') + 1)));
    const auto start = std::chrono::steady_clock::now();
    running.abort();
    while (live_in_group(group) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1e3);
    if (ms > worst_ms) worst_ms = ms;
    while (::kill(-group, 0) == 0 || errno != ESRCH) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reaped_ms = std::max(
        reaped_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    try {
      running.join_blocking();
    } catch (...) {
    }
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["reaped_ms"] = reaped_ms;
  loop.stop();
}
BENCHMARK(BM_CancelledTaskLeavesNoneOf100Processes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
