// 1 MiB of Claude Code-like terminal output (colours, cursor moves, box
// drawing, text): parsed by libvterm as the pane sets it up (target: under
// 10 ms), and through the whole pane, pseudo-terminal and reader thread
// included (the same run with no output subtracted, so starting the
// program is not counted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <vterm.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_claude_code_backend/pane.hpp"

namespace {

namespace cc = kelvo_ext_claude_code_backend;
constexpr std::size_t kBytes = 1 << 20;

std::string screenful_of_output() {
  std::string out;
  int row = 1;
  while (out.size() < kBytes) {
    out += "\x1b[" + std::to_string(row) + ";1H\x1b[38;5;174m\xe2\x94\x82\x1b[0m ";
    out += "\x1b[1mEdit\x1b[22m src/module_" + std::to_string(row) + ".cc \xe2\x94\x80\xe2\x94\x80 ";
    out += "\x1b[32m+ added a line of code with some text in it\x1b[0m\x1b[K\r\n";
    row = row % 30 + 1;
  }
  return out;
}

void BM_LibvtermParsesPaneOutput(benchmark::State& state) {
  const std::string output = screenful_of_output();
  for (auto _ : state) {
    VTerm* vt = vterm_new(cc::kStartRows, cc::kStartColumns);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    // In the reader's 8 KiB pieces.
    for (std::size_t at = 0; at < output.size(); at += 8192) {
      vterm_input_write(vt, output.data() + at, std::min<std::size_t>(8192, output.size() - at));
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_LibvtermParsesPaneOutput)->Unit(benchmark::kMillisecond);

// Seconds from the start until the pane has read the program's last byte.
double run_once(const std::filesystem::path& dir, const std::filesystem::path& output) {
  const auto program = dir / "claude";
  std::ofstream(program) << "#!/bin/sh\ncat '" << output.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  cc::PaneStart start;
  start.program = program;
  start.cwd = dir;
  start.model = "sonnet";
  start.permission_mode = "default";
  start.session_args = {"--session-id", "s"};
  start.settings = "{}";
  const auto begin = std::chrono::steady_clock::now();
  auto pane = cc::Pane::start(start);
  while (!pane->output_ended()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - begin).count();
}

void BM_PaneOutputThroughLibvterm(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  std::ofstream(dir.path() / "big.txt", std::ios::binary) << screenful_of_output();
  std::ofstream(dir.path() / "empty.txt");
  for (auto _ : state) {
    const double empty = run_once(dir.path(), dir.path() / "empty.txt");
    const double full = run_once(dir.path(), dir.path() / "big.txt");
    state.SetIterationTime(std::max(0.0, full - empty));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_PaneOutputThroughLibvterm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident memory a live pane adds to this process (its child not counted):
// the reader thread, the libvterm screen and the pane's state, after a
// screenful of output (target for a whole session: under 8 MB).
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_LivePaneResidentMemory(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  std::ofstream(dir.path() / "screen.txt", std::ios::binary) << screenful_of_output().substr(0, 64 * 1024);
  const auto program = dir.path() / "claude";
  std::ofstream(program) << "#!/bin/sh\ncat '" << (dir.path() / "screen.txt").string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  cc::PaneStart start;
  start.program = program;
  start.cwd = dir.path();
  start.model = "sonnet";
  start.permission_mode = "default";
  start.session_args = {"--session-id", "s"};
  start.settings = "{}";
  std::int64_t added = 0;
  for (auto _ : state) {
    const std::int64_t before = resident_bytes();
    auto pane = cc::Pane::start(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    benchmark::DoNotOptimize(pane->frame());
    added = resident_bytes() - before;
    auto stopping = pane->stop();
    kelvo_base::Runtime runtime;
    runtime.block_on(std::move(stopping));
  }
  state.counters["added_KiB"] = static_cast<double>(added) / 1024.0;
}
BENCHMARK(BM_LivePaneResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
