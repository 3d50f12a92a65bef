// Finding eval report folders again under a reports root: every folder below
// it that holds an eval-run.json is one report, listed newest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/time.hpp"
#include "kelvo_evals/runner/reliability.hpp"

namespace kelvo_evals::runner::report {

struct EvalReportSummary {
  std::string id;  // "eval-run" at the root itself, else the folder relative to the root
  std::filesystem::path path;
  std::string suite_id;
  kelvo_base::DateTime generated_at;
  std::uint64_t fixture_count = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  reliability::ReliabilitySummary reliability;
};

struct EvalReportDocument {
  EvalReportSummary summary;
  std::string markdown;  // eval-report.md, cut to the size limit on a character boundary
  bool truncated = false;
};

// Appends the reports in `folder` and below (symbolic links followed); a
// folder that cannot be reached adds nothing. A report that cannot be read
// or parsed fails the whole walk.
void collect_eval_reports(const std::filesystem::path& root, const std::filesystem::path& folder,
                          std::vector<EvalReportSummary>& out);
// Newest first by instant; equal instants keep the walk's order.
std::vector<EvalReportSummary> list_eval_reports(const std::filesystem::path& root);
// Throws "eval report not found: <id>" for an id not listed.
EvalReportDocument read_eval_report(const std::filesystem::path& root, std::string_view id,
                                    std::uint64_t size_limit = 65536);
// The listed summary of `id`; throws "eval report not found: <id>".
EvalReportSummary find_eval_report(const std::filesystem::path& root, std::string_view id);

}  // namespace kelvo_evals::runner::report
