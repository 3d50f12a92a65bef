// The two files an eval run leaves in its output folder: eval-run.json (the
// suite report, read back by the listing and the baseline comparison) and
// eval-report.md (one table per concern, for people).
#pragma once

#include <filesystem>
#include <string>

#include "kelvo_evals/runner/report.hpp"

namespace kelvo_evals::runner::report {

// Creates the folder, then writes eval-run.json and eval-report.md, each
// replaced atomically; a failure of the first leaves the second untouched.
void write_eval_report_files(const EvalSuiteReport& suite, const std::filesystem::path& output_dir);

// The text of eval-report.md.
std::string eval_report_markdown(const EvalSuiteReport& suite);

}  // namespace kelvo_evals::runner::report
