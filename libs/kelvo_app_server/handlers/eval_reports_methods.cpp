// "eval/reports/list" and "eval/report/read": the reports that evaluation
// runs leave under <workspace>/evals/reports. A report is only ever looked up
// by id among the listed ones, so no id can name a file outside the folder;
// ids that look like paths out of it are refused before anything is read.
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/service_methods.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_evals/runner/listing.hpp"
#include "kelvo_protocol/eval_reports.hpp"

namespace kelvo_app_server::service_methods {
namespace {

namespace report = kelvo_evals::runner::report;

// The listing and the read both take their folder from here, so an id shown by one is looked up in
// the same place by the other.
std::filesystem::path reports_folder(const std::filesystem::path& workspace) { return workspace / "evals" / "reports"; }

// Both methods build their summaries through this copy, so a report looks the same when listed and
// when read. A field added to the protocol record stays at its default in both replies until it is
// copied here.
kelvo_protocol::EvalReportSummary summary_of(const report::EvalReportSummary& s) {
  kelvo_protocol::EvalReportSummary out;
  out.id = s.id;
  out.suite_id = s.suite_id;
  out.fixture_count = s.fixture_count;
  out.passed = s.passed;
  out.failed = s.failed;
  out.reliability.error_class_counts = s.reliability.error_classes;
  out.reliability.retry_attempts = s.reliability.retry_attempts;
  out.reliability.retry_recoveries = s.reliability.retry_recoveries;
  out.reliability.failure_limit_stops = s.reliability.failure_limit_stops;
  out.reliability.unknown_errors = s.reliability.unknown_errors;
  // The protocol record carries the time as RFC 3339 text, while the runner's record holds a time
  // value.
  out.generated_at = kelvo_base::format_rfc3339(s.generated_at);
  return out;
}

}  // namespace

// Runs synchronously and may block on the disk, so the coroutine below calls it from a worker. A
// failure counts as an internal error, because the folder comes from the server and not from the
// client's params.
MethodOutcome eval_reports_list(const std::filesystem::path& workspace, EvalReportsListParams params) {
  std::vector<report::EvalReportSummary> found;
  try {
    found = report::list_eval_reports(reports_folder(workspace));
  } catch (const std::exception& e) {
    const std::string message = "failed to list eval reports: " + full_error_text(e);
    return internal_error(message);
  }
  kelvo_protocol::EvalReportsListResult result;
  for (const auto& summary : found) result.reports.push_back(summary_of(summary));
  // The limit is applied to the finished list, so a small limit shortens the reply but does not
  // spare the folder walk.
  kelvo_protocol::limit_eval_reports(result.reports, params.limit);
  return result_of(result);
}

MethodOutcome eval_report_read(const std::filesystem::path& workspace, EvalReportReadParams params) {
  if (!kelvo_protocol::is_acceptable_eval_report_id(params.report_id)) {
    return invalid_params(kelvo_protocol::kEvalReportIdRefused);
  }
  // The cap derived from the client's max_bytes goes into the read itself, and the truncated flag
  // in the reply tells the client that the text was cut.
  const std::uint64_t cap = kelvo_protocol::eval_report_cap(params.max_bytes);
  try {
    report::EvalReportDocument document = report::read_eval_report(reports_folder(workspace), params.report_id, cap);
    return result_of(kelvo_protocol::EvalReportReadResult{summary_of(document.summary), std::move(document.markdown),
                                                          document.truncated});
  } catch (const std::exception& e) {
    // Unlike the listing, every failure here is answered as invalid params, since the lookup
    // depends on the id the client sent.
    return invalid_params("failed to read eval report: " + full_error_text(e));
  }
}

// The folder walk and file reads go to the blocking pool.
kelvo_base::Task<MethodOutcome> eval_reports_list_method(AppServer& server, EvalReportsListParams params) {
  // The workspace is copied into the closure before the work is handed over, so the worker thread
  // never touches the server or its runtime.
  std::function<MethodOutcome()> work = [workspace = server.runtime()->workspace(), params] {
    return eval_reports_list(workspace, params);
  };
  auto running = kelvo_base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

kelvo_base::Task<MethodOutcome> eval_report_read_method(AppServer& server, EvalReportReadParams params) {
  // The closure owns both the path and the params, so nothing in it refers back to this
  // coroutine's frame while the worker runs.
  std::function<MethodOutcome()> work = [workspace = server.runtime()->workspace(), params = std::move(params)] {
    return eval_report_read(workspace, params);
  };
  auto running = kelvo_base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

}  // namespace kelvo_app_server::service_methods
