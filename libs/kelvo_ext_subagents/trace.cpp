/*
 * Assembles the summary of a child run and passes failures to a trace sink. The fixed identifiers,
 * the request and the changing parts arrive separately, so a caller can build a fresh summary for
 * each state of the same run.
 */
#include "kelvo_ext_subagents/trace.hpp"

#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_ext_subagents/dispatcher/usage.hpp"

namespace kelvo_ext_subagents::trace {

SubagentTraceSummary trace_summary(SummaryParts parts, std::chrono::steady_clock::time_point started,
                                   const TraceIds& ids, const kelvo_api::subagents::dispatcher::SubagentRequest& request,
                                   std::string_view agent_type) {
  SubagentTraceSummary summary;
  summary.trace_id = ids.trace_id;
  summary.parent = {ids.parent_thread_id, ids.parent_turn_id};
  summary.child_thread_id = ids.child_thread_id;
  summary.child_turn_id = ids.child_turn_id;
  summary.title = request.description;
  summary.role = request.subagent_type ? *request.subagent_type : std::string(agent_type);
  summary.model = std::move(parts.model);
  summary.lane = request.lane;
  summary.status = parts.status;
  // Measured when the summary is built, so one made earlier and sent later shows the earlier time.
  summary.elapsed_ms = dispatcher::usage::elapsed_ms(started);
  summary.usage = std::move(parts.usage);
  summary.destination = kelvo_api::trace::SubagentDestination::in_process();
  summary.latest_activity = std::move(parts.latest_activity);
  summary.error_summary = std::move(parts.error_summary);
  summary.exit_reason = parts.exit_reason;
  return summary;
}

// The sink is taken by value, so the coroutine itself keeps it alive while the send is awaited.
kelvo_base::Task<void> emit_trace_failed(std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink,
                                         SubagentTraceSummary summary, std::string error) {
  if (!sink) co_return;
  auto sending = sink->trace_failed(std::move(summary), std::move(error));
  co_await std::move(sending);
}

kelvo_api::trace::PagedTraceText paged_text(std::string_view text) {
  // Exactly 4000 characters still count as whole. With 4001, the page holds 4000 and the next
  // offset is 4000, counted in characters rather than bytes; no marker is added to the text.
  if (kelvo_base::char_count(text) <= kTracePageChars) return {std::string(text), false, std::nullopt};
  return {std::string(kelvo_base::truncate_chars(text, kTracePageChars)), true, kTracePageChars};
}

}  // namespace kelvo_ext_subagents::trace
