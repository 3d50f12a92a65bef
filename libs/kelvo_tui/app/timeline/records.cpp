// Plan reviews, sub-agent traces and swarm progress: records that change
// over time, each living in one timeline item found again by its id.
#include <memory>

#include "kelvo_api/trace.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::app::timeline {

namespace {

using kelvo_api::trace::SubagentTraceSummary;

// Trace lines are one row each: the first non-blank line of a text, cut.
constexpr std::size_t kTraceLineChars = 160;

std::string first_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = kelvo_base::trim(text.substr(start, end - start));
    if (!line.empty()) {
      const std::size_t cut = char_prefix_bytes(line, kTraceLineChars);
      std::string out(line.substr(0, cut));
      if (cut < line.size()) out += "…";
      return out;
    }
    start = end + 1;
  }
  return {};
}

std::string_view status_name(kelvo_api::trace::SubagentTraceStatus status) {
  using S = kelvo_api::trace::SubagentTraceStatus;
  switch (status) {
    case S::Queued: return "queued";
    case S::Running: return "running";
    case S::WaitingForApproval: return "waiting for approval";
    case S::Completed: return "completed";
    case S::Failed: return "failed";
    case S::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string delta_line(const kelvo_api::trace::SubagentTraceItem& item) {
  namespace t = kelvo_api::trace;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, t::Message>) {
          return v.role + ": " + first_line(v.content.text);
        } else if constexpr (std::is_same_v<T, t::Reasoning>) {
          return "thinking: " + first_line(v.content.text);
        } else if constexpr (std::is_same_v<T, t::ToolCall>) {
          return "→ " + v.tool_name;
        } else if constexpr (std::is_same_v<T, t::ToolResult>) {
          const std::string text = first_line(v.output.text);
          return std::string(v.is_error ? "✗ " : "← ") + (text.empty() ? "(no output)" : text);
        } else {
          std::string line = "status: " + std::string(status_name(v.status));
          if (v.detail && !kelvo_base::trim(*v.detail).empty()) line += " · " + first_line(*v.detail);
          return line;
        }
      },
      item);
}

}  // namespace

// --- Trace rows ---------------------------------------------------------------

SubagentTraceRow SubagentTraceRow::from_summary(const SubagentTraceSummary& summary) {
  SubagentTraceRow row;
  row.update_summary(summary);
  return row;
}

void SubagentTraceRow::update_summary(const SubagentTraceSummary& next) {
  trace_id = next.trace_id;
  summary = std::make_shared<const SubagentTraceSummary>(next);
}

void SubagentTraceRow::push_delta(const kelvo_api::trace::SubagentTraceDelta& delta) {
  lines.push_back(delta_line(delta.item));
}

void SubagentTraceRow::set_status(kelvo_api::trace::SubagentTraceStatus status,
                                  const std::optional<std::string>& activity) {
  auto next = summary ? std::make_shared<SubagentTraceSummary>(*summary) : std::make_shared<SubagentTraceSummary>();
  if (!summary) next->trace_id = trace_id;
  next->status = status;
  if (activity && !kelvo_base::trim(*activity).empty()) next->latest_activity = *activity;
  summary = std::move(next);
}

// --- Timeline operations ---------------------------------------------------------

template <class T>
T* TimelineState::indexed_item(const std::unordered_map<std::string, std::size_t>& index, std::string_view id,
                               std::size_t& at) {
  const auto found = index.find(std::string(id));
  if (found == index.end() || found->second >= items_.size()) return nullptr;
  at = found->second;
  return items_[at].get<T>();
}

void TimelineState::record_plan_review_created(kelvo_api::plan_review::PlanReview review) {
  plan_review_index_[review.id] = items_.size();
  items_.push_back(std::move(review));
  appended();
}

void TimelineState::record_plan_review_status(std::string_view review_id,
                                              kelvo_api::plan_review::PlanReviewStatus status) {
  std::size_t at = 0;
  auto* review = indexed_item<kelvo_api::plan_review::PlanReview>(plan_review_index_, review_id, at);
  if (review == nullptr) return;
  review->status = status;
  changed(at);
}

void TimelineState::record_plan_review_comment(kelvo_api::plan_review::PlanComment comment) {
  std::size_t at = 0;
  auto* review = indexed_item<kelvo_api::plan_review::PlanReview>(plan_review_index_, comment.review_id, at);
  if (review == nullptr) return;
  review->comments.push_back(std::move(comment));
  changed(at);
}

void TimelineState::record_plan_review_rewrite(kelvo_api::plan_review::PlanRewrite rewrite) {
  std::size_t at = 0;
  auto* review = indexed_item<kelvo_api::plan_review::PlanReview>(plan_review_index_, rewrite.review_id, at);
  if (review == nullptr) return;
  review->markdown = rewrite.replacement_markdown;
  review->rewrites.push_back(std::move(rewrite));
  review->status = kelvo_api::plan_review::PlanReviewStatus::Rewritten;
  changed(at);
}

void TimelineState::record_subagent_trace_created(const SubagentTraceSummary& summary) {
  if (auto found = trace_index_.find(summary.trace_id); found != trace_index_.end()) {
    if (found->second >= items_.size()) return;
    auto* row = items_[found->second].get<SubagentTraceRow>();
    if (row == nullptr) return;
    row->update_summary(summary);
    changed(found->second, false);
    return;
  }
  trace_index_.emplace(summary.trace_id, items_.size());
  items_.push_back(SubagentTraceRow::from_summary(summary));
  appended();
}

void TimelineState::record_subagent_trace_delta(const kelvo_api::trace::SubagentTraceDelta& delta) {
  std::size_t at = 0;
  auto* row = indexed_item<SubagentTraceRow>(trace_index_, delta.trace_id, at);
  if (row == nullptr) return;
  row->push_delta(delta);
  changed(at);
}

void TimelineState::record_subagent_trace_status(std::string_view trace_id,
                                                 kelvo_api::trace::SubagentTraceStatus status,
                                                 const std::optional<std::string>& detail) {
  std::size_t at = 0;
  auto* row = indexed_item<SubagentTraceRow>(trace_index_, trace_id, at);
  if (row == nullptr) return;
  row->set_status(status, detail);
  changed(at);
}

void TimelineState::record_subagent_trace_terminal(const SubagentTraceSummary& summary) {
  std::size_t at = 0;
  if (auto* row = indexed_item<SubagentTraceRow>(trace_index_, summary.trace_id, at)) {
    row->update_summary(summary);
    changed(at);
    return;
  }
  // A trace whose creation was missed still appears when it ends.
  record_subagent_trace_created(summary);
}

void TimelineState::record_agent_swarm_progress(std::string_view call_id, AgentSwarmProgressSnapshot snapshot) {
  std::size_t at = 0;
  auto* tool = indexed_item<ToolTimelineTool>(tool_index_, call_id, at);
  if (tool == nullptr) return;
  tool->swarm_progress = snapshot;
  changed(at, false);
}

}  // namespace kelvo_tui::app::timeline
