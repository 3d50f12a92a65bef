// Plan reviews, sub-agent traces and swarm progress: records that change
// over time, each living in one timeline item found again by its id.
#include <memory>

#include "kelvo_api/trace.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app::timeline {

// Used for trace headers and for status deltas alike. The return after the switch takes values
// that match no case, which then read as queued.
std::string_view trace_status_word(kelvo_api::trace::SubagentTraceStatus status) {
  using S = kelvo_api::trace::SubagentTraceStatus;
  switch (status) {
    case S::Queued: return "queued";
    case S::Running: return "running";
    case S::WaitingForApproval: return "approval";
    case S::Completed: return "done";
    case S::Failed: return "failed";
    case S::Cancelled: return "cancelled";
  }
  return "queued";
}

namespace {

using kelvo_api::trace::SubagentTraceSummary;

// A text's first line, trimmed, cut to 96 cells.
std::string single_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = kelvo_base::trim(line);
  // The dots come on top of the limit, so a cut line can take 99 cells.
  if (render::cell_len(line) > 96) return std::string(line.substr(0, render::cell_prefix_bytes(line, 96))) + "...";
  return std::string(line);
}

// Turns one trace item into the single line kept in the row. Message, reasoning and tool output
// are cut to their first line; a tool call shows its name without arguments. The last branch takes
// the remaining alternatives and reads `status` and `detail`, so a new alternative without those
// members will not compile until it gets a branch of its own.
std::string delta_line(const kelvo_api::trace::SubagentTraceItem& item) {
  namespace t = kelvo_api::trace;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, t::Message>) {
          return v.role + ": " + single_line(v.content.text);
        } else if constexpr (std::is_same_v<T, t::Reasoning>) {
          return "thinking: " + single_line(v.content.text);
        } else if constexpr (std::is_same_v<T, t::ToolCall>) {
          return "tool: " + v.tool_name;
        } else if constexpr (std::is_same_v<T, t::ToolResult>) {
          return std::string(v.is_error ? "tool error" : "tool result") + ": " + single_line(v.output.text);
        } else {
          const std::string word(trace_status_word(v.status));
          return v.detail ? word + ": " + *v.detail : word;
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

// Replaces the summary with a new object instead of editing the shared one, so a holder of the old
// pointer goes on reading unchanged data. trace_id is kept beside it for a row that has no
// summary.
void SubagentTraceRow::update_summary(const SubagentTraceSummary& next) {
  trace_id = next.trace_id;
  summary = std::make_shared<const SubagentTraceSummary>(next);
}

// Adds the delta's line and makes it the latest activity. The shared summary is const, so the
// change is made on a copy that then takes its place.
void SubagentTraceRow::push_delta(const kelvo_api::trace::SubagentTraceDelta& delta) {
  lines.push_back(delta_line(delta.item));
  // The newest line is the run's latest activity.
  auto next = summary ? std::make_shared<SubagentTraceSummary>(*summary) : std::make_shared<SubagentTraceSummary>();
  // A summary made from defaults has no id yet; an existing one brought its own with the copy.
  if (!summary) next->trace_id = trace_id;
  next->latest_activity = lines.back();
  summary = std::move(next);
}

void SubagentTraceRow::set_status(kelvo_api::trace::SubagentTraceStatus status,
                                  const std::optional<std::string>& activity) {
  auto next = summary ? std::make_shared<SubagentTraceSummary>(*summary) : std::make_shared<SubagentTraceSummary>();
  if (!summary) next->trace_id = trace_id;
  next->status = status;
  // A missing or blank activity leaves the last one standing, so a bare status change does not
  // empty the header's activity text.
  if (activity && !kelvo_base::trim(*activity).empty()) next->latest_activity = *activity;
  summary = std::move(next);
}

// --- Timeline operations ---------------------------------------------------------

template <class T>
T* TimelineState::indexed_item(const std::unordered_map<std::string, std::size_t>& index, std::string_view id,
                               std::size_t& at) {
  // Finds the item that an id was indexed under. `at` is written only once the position is known
  // to be in range, so callers test the pointer before they use `at`.
  const auto found = index.find(std::string(id));
  if (found == index.end() || found->second >= items_.size()) return nullptr;
  at = found->second;
  return items_[at].get<T>();
}

void TimelineState::record_plan_review_created(kelvo_api::plan_review::PlanReview review) {
  // Must come before the append and the move: the current size is the place the new item will
  // take, and `review.id` is read while `review` is still whole. A second review with the same id
  // takes over the entry, so later updates reach the newer item.
  plan_review_index_[review.id] = items_.size();
  append_item(std::move(review));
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
  // Copied before the rewrite is moved into the list; in the other order this would read a
  // moved-from object.
  review->markdown = rewrite.replacement_markdown;
  review->rewrites.push_back(std::move(rewrite));
  review->status = kelvo_api::plan_review::PlanReviewStatus::Rewritten;
  changed(at);
}

void TimelineState::record_subagent_trace_created(const SubagentTraceSummary& summary) {
  // A repeated creation refreshes the row in place instead of adding a second one. If the indexed
  // position is out of range or holds another kind of item, the call does nothing.
  if (auto found = trace_index_.find(summary.trace_id); found != trace_index_.end()) {
    if (found->second >= items_.size()) return;
    auto* row = items_[found->second].get<SubagentTraceRow>();
    if (row == nullptr) return;
    row->update_summary(summary);
    changed(found->second, false);
    return;
  }
  // Indexed before the append, while the size still equals the new item's position.
  trace_index_.emplace(summary.trace_id, items_.size());
  append_item(SubagentTraceRow::from_summary(summary));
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
  // A known trace is refreshed where it stands, its collected lines kept: update_summary touches
  // the id and the summary, not `lines`.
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
  // Each snapshot replaces the one before, so it has to carry totals and not increments.
  // render_tool shows it while the call runs and has no output.
  tool->swarm_progress = snapshot;
  changed(at, false);
}

}  // namespace kelvo_tui::app::timeline
