// The slash menu over a large catalogue: every keystroke of a command name
// re-filters the whole catalogue (50 µs each at 1,000 commands), and a
// "commands/list" answer of 1,000 entries is decoded and merged with the
// built-in rows on each refresh (1 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/slash/catalog.hpp"

namespace {

using kelvo_protocol::CommandDescriptor;

// Server commands named like a big project's prompts and skills, with
// descriptions and hints, a few sharing prefixes with the built-in rows.
std::vector<CommandDescriptor> server_commands(std::size_t count) {
  static const char* const kStems[] = {"review", "release", "refactor", "test", "deploy", "docs", "lint", "bench"};
  std::vector<CommandDescriptor> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    CommandDescriptor command;
    command.name = std::string(kStems[i % 8]) + "-" + std::to_string(i);
    command.description = "Runs the " + command.name + " prompt over the current changes";
    command.argument_hint = "[path]";
    command.source = i % 3 == 0 ? "project" : "user";
    out.push_back(std::move(command));
  }
  return out;
}

std::string list_answer(std::size_t count) {
  kelvo_protocol::CommandsListResult result;
  result.commands = server_commands(count);
  return kelvo_base::to_json_string(kelvo_base::to_json(result));
}

void BM_MenuKeystroke(benchmark::State& state) {
  const std::vector<CommandDescriptor> catalog =
      kelvo_tui::app::commands::with_local_commands(server_commands(1000));
  // The texts of typing "/release" one key at a time.
  const std::vector<std::string> typed = {"/", "/r", "/re", "/rel", "/rele", "/relea", "/releas", "/release"};
  std::size_t next = 0;
  for (auto _ : state) {
    auto rows = kelvo_tui::app::commands::matching_commands(catalog, typed[next]);
    benchmark::DoNotOptimize(rows);
    next = (next + 1) % typed.size();
  }
  state.counters["catalog"] = static_cast<double>(catalog.size());
}
BENCHMARK(BM_MenuKeystroke)->Unit(benchmark::kMicrosecond);

void BM_MergeCommandsListAnswer(benchmark::State& state) {
  const std::string answer = list_answer(1000);
  for (auto _ : state) {
    auto listed = kelvo_base::from_json_text<kelvo_protocol::CommandsListResult>(answer);
    std::vector<std::string> shadowed;
    auto catalog = kelvo_tui::app::commands::with_local_commands(std::move(listed.commands), &shadowed);
    benchmark::DoNotOptimize(catalog);
  }
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_MergeCommandsListAnswer)->Unit(benchmark::kMicrosecond);

// The merge alone, on entries already decoded (their copy included).
void BM_MergeDecodedEntries(benchmark::State& state) {
  const std::vector<CommandDescriptor> listed = server_commands(1000);
  for (auto _ : state) {
    std::vector<std::string> shadowed;
    auto catalog = kelvo_tui::app::commands::with_local_commands(listed, &shadowed);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_MergeDecodedEntries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
