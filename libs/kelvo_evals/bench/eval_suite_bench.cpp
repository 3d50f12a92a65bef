// An offline eval run of 50 fixtures, each one scripted turn that writes a
// file and is graded on it, from loading the folder to the written report
// files (target: under 4 s for the whole run).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_evals/runner/offline.hpp"
#include "kelvo_evals/runner/report_files.hpp"

namespace {

namespace fs = std::filesystem;

void BM_OfflineSuiteOf50Fixtures(benchmark::State& state) {
  kelvo_base::testing::TempDir dir;
  const fs::path fixtures = dir.path() / "suite";
  fs::create_directories(fixtures);
  for (int i = 0; i < 50; ++i) {
    std::ofstream(fixtures / ("f" + std::to_string(i) + ".json"))
        << R"({"id":"f)" << i << R"(","title":"t","prompt":"FAKE_WRITE_FILE please",)"
        << R"("expected":{"files":[{"path":"src/lib.rs","contains":["verified"]}],"finalAnswerContains":["hello"]}})";
  }
  kelvo_base::Runtime loop(kelvo_base::RuntimeOptions{.worker_threads = 2});
  for (auto _ : state) {
    kelvo_evals::runner::offline::SuiteOptions options;
    options.fixture_dir = fixtures.string();
    options.output_dir = dir.path() / "out";
    auto suite = loop.block_on(kelvo_evals::runner::offline::run_offline_eval_suite(options));
    kelvo_evals::runner::report::write_eval_report_files(suite, options.output_dir);
    for (const auto& result : suite.results) {
      if (result.report.outcome != kelvo_evals::trace::EvalOutcome::Pass) {
        state.SkipWithError(("fixture failed: " + result.failure_message.value_or("")).c_str());
      }
    }
  }
}
BENCHMARK(BM_OfflineSuiteOf50Fixtures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
