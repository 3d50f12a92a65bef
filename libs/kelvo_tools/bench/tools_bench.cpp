// Speed of the built-in tools on large inputs: the first page of a 100 MB
// file, a shell or exec_command command's overhead beyond the command itself,
// and the first page of a folder of 100,000 entries.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvo_base/async.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_api/local_process_runner.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace fs = std::filesystem;
namespace tools = kelvo_api::tools;

namespace {

// The fixture the tool benchmarks share: an input tree under the temporary folder, the built-in
// tools registered over it, and the runtime their tasks run on. Building it writes about 100 MB
// and 100,000 files, so it is reached through bench() and not made per benchmark.
struct Bench {
  Bench() {
    // The process id keeps the trees of two benchmark processes running at once apart.
    root = fs::temp_directory_path() / ("kelvo-tools-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "many");
    {
      std::ofstream big(root / "big.txt", std::ios::binary);
      // 99 characters and the newline make 100 bytes a line, so 1,000,000 lines give 100,000,000
      // bytes.
      std::string line(99, 'x');
      line += '\n';
      for (int i = 0; i < 1'000'000; ++i) big << line;  // 100 MB
    }
    // Each temporary stream creates an empty file and closes it at the end of the statement, so
    // descriptors do not pile up.
    for (int i = 0; i < 100'000; ++i) std::ofstream(root / "many" / std::to_string(i));
    contributor = kelvo_tools::BuiltinCodingToolsContributor::new_with_path_scope_and_shell(
        root, kelvo_tools::ToolPathScope::Workspace, "sh");
    contributor->contribute(registry);
    runtime.start();
  }
  ~Bench() { fs::remove_all(root); }

  // Runs one tool call to its end on the calling thread. The JSON parse, the context and its
  // workspace and runner are made anew each time, so their cost is part of the measured figure.
  // The tool must be registered, since the lookup's result is used directly.
  tools::ToolResult call(const std::string& tool, const std::string& args) {
    tools::ToolCall c;
    c.id = "bench";
    c.name = tool;
    c.raw_arguments = args;
    c.arguments = kelvo_base::parse_json(args);
    tools::ToolExecutionContext ctx("thread", "turn");
    ctx.workspace = std::make_shared<kelvo_tools::ScopedFilesystem>(root);
    ctx.process_runner = std::make_shared<kelvo_api::tools::LocalProcessRunner>();
    return runtime.block_on(registry.get(tool)->execute(c, ctx));
  }

  fs::path root;
  std::shared_ptr<kelvo_tools::BuiltinCodingToolsContributor> contributor;
  tools::ToolRegistry registry;
  kelvo_base::Runtime runtime;
};

// The static is built on first use and kept for later benchmarks. Callers fetch it before their
// timing loop, which leaves the set-up out of the figures.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_ReadFirstPageOf100MB(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.call("read_file", R"({"path":"big.txt"})"));
}
BENCHMARK(BM_ReadFirstPageOf100MB)->Unit(benchmark::kMillisecond);

void BM_ListFirstPageOf100kEntries(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.call("list_files", R"({"path":"many"})"));
}
BENCHMARK(BM_ListFirstPageOf100kEntries)->Unit(benchmark::kMillisecond);

// The floor: spawning /bin/true and reaping it, nothing else.
void BM_SpawnTrueDirectly(benchmark::State& state) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    int status = 0;
    // Waiting inside the loop counts the child's whole life and leaves no zombies behind.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnTrueDirectly)->Unit(benchmark::kMicrosecond);

// What this takes beyond BM_SpawnTrueDirectly is the cost of run_process and block_on.
void BM_RunProcessTrue(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    kelvo_base::ProcessOptions options;
    options.program = "/bin/true";
    benchmark::DoNotOptimize(b.runtime.block_on(kelvo_base::run_process(options)));
  }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

void BM_ShellToolTrue(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.call("shell", R"({"command":"true"})"));
}
BENCHMARK(BM_ShellToolTrue)->Unit(benchmark::kMicrosecond);

// A session command that ends at once, under the default yield time: the call
// answers when the command ends.
void BM_ExecCommandToolTrue(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.call("exec_command", R"({"cmd":"true"})"));
}
BENCHMARK(BM_ExecCommandToolTrue)->Unit(benchmark::kMicrosecond);

// A floor for the shell tool: the same command through sh, without the tool layer. The arguments
// have the form command_args_for_shell gives for a login command.
void BM_ShDashCTrueDirectly(benchmark::State& state) {
  char arg0[] = "sh";
  char arg1[] = "-lc";
  char arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ShDashCTrueDirectly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
