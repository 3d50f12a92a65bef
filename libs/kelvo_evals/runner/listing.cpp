#include "kelvo_evals/runner/listing.hpp"

#include <algorithm>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_evals::runner::report {

namespace fs = std::filesystem;

namespace {

std::string report_id(const fs::path& root, const fs::path& folder) {
  auto r = root.begin();
  auto f = folder.begin();
  while (r != root.end() && f != folder.end() && *r == *f) {
    ++r;
    ++f;
  }
  if (r != root.end()) return kelvo_base::from_utf8_lossy(folder.string());  // the root is not a prefix
  if (f == folder.end()) return "eval-run";
  fs::path rest;
  for (; f != folder.end(); ++f) rest /= *f;
  return kelvo_base::from_utf8_lossy(rest.string());
}

// At most `limit` bytes of whole characters.
std::size_t cut_at(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + kelvo_base::decode_utf8(text, end).length;
    if (next > limit) break;
    end = next;
  }
  return end;
}

}  // namespace

void collect_eval_reports(const fs::path& root, const fs::path& folder, std::vector<EvalReportSummary>& out) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return;
  const fs::path run_file = folder / "eval-run.json";
  if ((void)fs::status(run_file, ec), !ec) {
    const std::string text = kelvo_base::read_file(run_file);
    const auto suite = kelvo_base::from_json_text<EvalSuiteReport>(text);
    EvalReportSummary summary;
    summary.id = report_id(root, folder);
    summary.path = folder;
    summary.suite_id = suite.suite_id;
    summary.generated_at = kelvo_base::parse_rfc3339(suite.generated_at);
    summary.fixture_count = suite.results.size();
    summary.passed = static_cast<std::uint64_t>(std::count_if(suite.results.begin(), suite.results.end(), [](const auto& r) {
      return r.report.outcome == trace::EvalOutcome::Pass;
    }));
    summary.failed = summary.fixture_count - summary.passed;
    summary.reliability = reliability::reliability_summary(suite);
    out.push_back(std::move(summary));
  }
  fs::directory_iterator it(folder, ec);
  if (ec) throw kelvo_base::Error(ec.message() + ": " + folder.string());
  for (const fs::directory_entry& entry : it) {
    if (fs::is_directory(entry.path(), ec)) collect_eval_reports(root, entry.path(), out);
  }
}

std::vector<EvalReportSummary> list_eval_reports(const fs::path& root) {
  std::vector<EvalReportSummary> out;
  collect_eval_reports(root, root, out);
  std::stable_sort(out.begin(), out.end(), [](const EvalReportSummary& a, const EvalReportSummary& b) {
    return b.generated_at < a.generated_at;
  });
  return out;
}

EvalReportSummary find_eval_report(const fs::path& root, std::string_view id) {
  for (auto& summary : list_eval_reports(root)) {
    if (summary.id == id) return std::move(summary);
  }
  throw kelvo_base::Error("eval report not found: " + std::string(id));
}

EvalReportDocument read_eval_report(const fs::path& root, std::string_view id, std::uint64_t size_limit) {
  EvalReportDocument doc;
  doc.summary = find_eval_report(root, id);
  doc.markdown = kelvo_base::read_file(doc.summary.path / "eval-report.md");
  if (doc.markdown.size() > size_limit) {
    doc.markdown.resize(cut_at(doc.markdown, static_cast<std::size_t>(size_limit)));
    doc.truncated = true;
  }
  return doc;
}

}  // namespace kelvo_evals::runner::report
