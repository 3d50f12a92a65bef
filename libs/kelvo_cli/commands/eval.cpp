// `kelvo eval`: `run` drives the offline evaluation harness over a fixture
// folder and writes the suite report; `list` and `report` read earlier
// reports back from the reports root.
#include <cstdlib>
#include <filesystem>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/commands/eval.hpp"
#include "kelvo_evals/file_backed_context.hpp"
#include "kelvo_evals/runner.hpp"
#include "kelvo_evals/runner/baseline.hpp"
#include "kelvo_evals/runner/listing.hpp"
#include "kelvo_evals/runner/offline.hpp"
#include "kelvo_evals/runner/report_files.hpp"

namespace kelvo {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace evals {

fs::path eval_output_dir(const commands::Words& words) {
  if (auto value = commands::flag_value(words, "--output-dir")) return fs::path(*value);
  if (const char* env = std::getenv("KELVO_EVAL_OUTPUT_DIR")) return fs::path(env);
  return fs::path("evals") / "reports";
}

namespace {

constexpr std::string_view kRunUsage =
    "usage: kelvo eval run FIXTURE_DIR --offline [--speed-policy off|on|both] [--profiles off|all]";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// An unsigned decimal number with an optional leading "+"; none otherwise.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

EvalRunSettings parse_eval_run(const commands::Words& words) {
  if (words.empty()) throw Error(std::string(kRunUsage));
  using kelvo_evals::runner::offline::SuiteOptions;
  EvalRunSettings settings;
  SuiteOptions& options = settings.suite;
  options.fixture_dir = words[0];
  // Flags and options are looked for among all the words, the folder too.
  const bool offline = commands::has_word(words, "--offline");
  std::optional<std::string> provider = commands::flag_value(words, "--provider");
  if (!provider) provider = env_value("KELVO_PROVIDER");
  std::optional<std::string> model = commands::flag_value(words, "--model");
  if (!model) model = env_value("KELVO_MODEL");
  if (auto profile = commands::flag_value(words, "--profile")) {
    options.runtime_profile = kelvo_api::inference_request::runtime_profile_from_str(*profile);
  }
  if (auto mode = commands::flag_value(words, "--speed-policy")) {
    options.speed_policy_mode = kelvo_evals::runner::speed_policy_mode_from_str(*mode);
  }
  if (auto mode = commands::flag_value(words, "--profiles")) {
    options.profile_mode = kelvo_evals::runner::profile_mode_from_str(*mode);
  }
  if (!offline) {
    if (env_value("KELVO_EVAL_LIVE_PROVIDER") != "1") {
      throw Error("live evals require KELVO_EVAL_LIVE_PROVIDER=1 plus --provider and --model");
    }
    if (provider != "mock" || model != "mock") {
      throw Error("live-provider eval transport is only wired for mock in this phase");
    }
  }
  options.output_dir = eval_output_dir(words);
  options.provider = provider.value_or("mock");
  options.model = model.value_or("mock");
  return settings;
}

namespace {

// A folder without canonical fixtures holds the file-backed context
// benchmark's fixtures instead.
void run_file_backed_benchmark(const commands::Command& command, const EvalRunSettings& settings) {
  namespace bench = kelvo_evals::file_backed_context;
  const fs::path& out = settings.suite.output_dir;
  const bench::FileBackedContextReport report =
      bench::run_file_backed_context_eval(settings.suite.fixture_dir, bench::FileBackedContextOptions{out, true});
  const char* env = std::getenv("KELVO_BENCHMARK_OUTPUT_DIR");
  const fs::path folder = env ? fs::path(env) : fs::path("benchmark") / "file-backed-dynamic-context";
  bench::write_file_backed_context_benchmark_markdown(report, folder);
  command.io.out("evaluated " + std::to_string(report.results.size()) + " fixtures; report=" +
                 (out / "file-backed-context-report.json").string() + "; benchmark=" + folder.string() + "\n");
}

}  // namespace

kelvo_base::Task<void> run_eval_run(commands::Command command, commands::Words words) {
  const EvalRunSettings settings = parse_eval_run(words);
  std::optional<kelvo_evals::runner::report::EvalSuiteReport> ran;
  try {
    auto running = kelvo_evals::runner::offline::run_offline_eval_suite(settings.suite);
    ran = co_await std::move(running);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find("no canonical eval fixtures") == std::string_view::npos) throw;
  }
  if (!ran) {
    run_file_backed_benchmark(command, settings);
    co_return;
  }
  const kelvo_evals::runner::report::EvalSuiteReport& suite = *ran;
  const fs::path& out = settings.suite.output_dir;
  kelvo_evals::runner::report::write_eval_report_files(suite, out);
  command.io.out("evaluated " + std::to_string(suite.results.size()) + " eval fixtures; report=" +
                 (out / "eval-run.json").string() + "; markdown=" + (out / "eval-report.md").string() + "\n");
}

void run_eval_list(const commands::Command& command, const commands::Words& words) {
  const fs::path root = eval_output_dir(words);
  for (const auto& summary : kelvo_evals::runner::report::list_eval_reports(root)) {
    command.io.out(summary.id + "\t" + summary.suite_id + "\t" + std::to_string(summary.passed) + " passed\t" +
                   std::to_string(summary.failed) + " failed\t" + summary.path.string() + "\n");
  }
}

void run_eval_report(const commands::Command& command, const commands::Words& words) {
  const fs::path root = eval_output_dir(words);
  const std::string* first = commands::word(words, 0);
  const std::string id = first != nullptr && !first->starts_with("--") ? *first : std::string("eval-run");
  std::uint64_t limit = 65536;
  if (auto value = commands::flag_value(words, "--max-bytes")) limit = unsigned_decimal(*value).value_or(limit);
  const auto document = kelvo_evals::runner::report::read_eval_report(root, id, limit);
  command.io.out(document.markdown);
  if (auto baseline = commands::flag_value(words, "--compare-baseline")) {
    command.io.out(kelvo_evals::runner::baseline::compare_eval_report_to_baseline(root, id, *baseline));
  }
  if (document.truncated) command.io.out("\n[truncated]\n");
}

}  // namespace evals

namespace commands {

const std::string_view kEvalUsage =
    "usage: kelvo eval run FIXTURE_DIR --offline [--speed-policy off|on|both] [--profiles off|all] | kelvo eval "
    "list | kelvo eval report [REPORT_ID] [--compare-baseline PATH]";

kelvo_base::Task<void> run_eval_cli(Command command, Words words) {
  const std::string* action = word(words, 0);
  if (action != nullptr && *action == "run") {
    auto running = evals::run_eval_run(std::move(command), tail(words));
    co_await std::move(running);
    co_return;
  }
  if (action != nullptr && *action == "list") {
    evals::run_eval_list(command, tail(words));
    co_return;
  }
  if (action != nullptr && *action == "report") {
    evals::run_eval_report(command, tail(words));
    co_return;
  }
  throw Error(std::string(kEvalUsage));
}

}  // namespace commands

}  // namespace kelvo
