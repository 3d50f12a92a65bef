/*
 * Applies the limits on evaluation reports: which ids are refused by their form, and how much
 * markdown and how many summaries are returned.
 */
#include "kelvo_protocol/eval_reports.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_protocol {

bool is_acceptable_eval_report_id(std::string_view id) noexcept {
  if (id.find("..") != std::string_view::npos) return false;
  return id.empty() || (id.front() != '/' && id.front() != '\\');
}

std::uint64_t eval_report_cap(std::optional<std::uint64_t> limit) noexcept {
  // A limit of 0 stays 0; the default is for an absent limit.
  return limit ? std::min(*limit, kEvalReportMaxCap) : kEvalReportDefaultCap;
}

CappedMarkdown cap_eval_markdown(std::string document, std::uint64_t cap) {
  if (document.size() <= cap) return {std::move(document), false};
  std::string_view kept = kelvo_base::truncate_chars(document, static_cast<std::size_t>(cap));
  return {std::string(kept), true};
}

void limit_eval_reports(std::vector<EvalReportSummary>& newest_first, std::optional<std::uint64_t> limit) {
  // The size test makes this resize shrink only: with 3 reports and a limit of 10, an unguarded
  // resize would append 7 blank summaries.
  if (limit && newest_first.size() >= *limit) newest_first.resize(static_cast<std::size_t>(*limit));
}

}  // namespace kelvo_protocol
