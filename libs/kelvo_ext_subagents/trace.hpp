// Building the trace records of one child run and handing them to a sink.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_api/trace.hpp"

namespace kelvo_ext_subagents::trace {

using kelvo_api::trace::SubagentTraceStatus;
using kelvo_api::trace::SubagentTraceSummary;

// What stays the same in every summary of one dispatch.
struct TraceIds {
  std::string trace_id;
  std::string child_thread_id;
  std::string child_turn_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
};

struct SummaryParts {
  std::optional<kelvo_api::inference_events::TokenUsage> usage;
  std::optional<std::string> model;
  std::optional<std::string> latest_activity;
  std::optional<std::string> error_summary;
  SubagentTraceStatus status = SubagentTraceStatus::Queued;
  std::optional<kelvo_api::subagents::dispatcher::SubagentExitReason> exit_reason;
};

// Title is the request's description; role its subagent_type, else
// `agent_type`; lane only the request's own.
SubagentTraceSummary trace_summary(SummaryParts parts, std::chrono::steady_clock::time_point started,
                                   const TraceIds& ids, const kelvo_api::subagents::dispatcher::SubagentRequest& request,
                                   std::string_view agent_type);

// Nothing without a sink.
kelvo_base::Task<void> emit_trace_failed(std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink,
                                         SubagentTraceSummary summary, std::string error);

inline constexpr std::size_t kTracePageChars = 4000;
// The first 4000 characters, marked as cut with where the rest begins.
kelvo_api::trace::PagedTraceText paged_text(std::string_view text);

}  // namespace kelvo_ext_subagents::trace
