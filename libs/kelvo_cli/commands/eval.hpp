// The argument readers of `kelvo eval`.
#pragma once

#include <filesystem>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_evals/runner/offline.hpp"

namespace kelvo::evals {

// The word after the first "--output-dir", else KELVO_EVAL_OUTPUT_DIR, else
// "evals/reports" under the current folder. Not created here.
std::filesystem::path eval_output_dir(const commands::Words& words);

struct EvalRunSettings {
  kelvo_evals::runner::offline::SuiteOptions suite;
};
// The words after "eval run". Throws the usage line, the runtime-profile,
// speed-policy and profiles readers' errors, and the live-provider refusals,
// before anything is read or written.
EvalRunSettings parse_eval_run(const commands::Words& words);

kelvo_base::Task<void> run_eval_run(commands::Command command, commands::Words words);

}  // namespace kelvo::evals
