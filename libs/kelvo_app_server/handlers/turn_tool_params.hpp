// Params of the direct tool call and the sub-agent trace reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server {

// snake_case keys, all three required.
struct ToolCallParams {
  // Selects the thread the call runs against; handle_tool_call checks it after the tool name and
  // before the registry lookup.
  std::string thread_id;
  std::string tool_name;
  // Kept as undecoded JSON, because each tool defines its own argument shape. The handler stores
  // it in the call both as text and as a JSON value.
  kelvo_base::Json arguments;
  friend bool operator==(const ToolCallParams&, const ToolCallParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolCallParams>) {
  using kelvo_base::field;
  using P = ToolCallParams;
  return kelvo_base::record<P>("ToolCallParams", field("thread_id", &P::thread_id),
                               field("tool_name", &P::tool_name), field("arguments", &P::arguments));
}

// Both ids are compared with the parent recorded in each trace summary; the thread id also picks
// the stored events to scan.
struct SubagentTracesListParams {
  std::string thread_id;
  std::string turn_id;
  friend bool operator==(const SubagentTracesListParams&, const SubagentTracesListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTracesListParams>) {
  using kelvo_base::field;
  using P = SubagentTracesListParams;
  return kelvo_base::record<P>("SubagentTracesListParams", field("threadId", &P::thread_id),
                               field("turnId", &P::turn_id));
}

struct SubagentTraceReadParams {
  std::string thread_id;
  std::string trace_id;
  // Counts deltas of the requested trace, not events of the thread. A value past the last delta
  // gives an empty page, not an error.
  std::uint64_t offset = 0;
  // An absent limit means a page of 100 deltas, and 0 is raised to 1.
  std::optional<std::uint64_t> limit;
  friend bool operator==(const SubagentTraceReadParams&, const SubagentTraceReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceReadParams>) {
  using kelvo_base::field;
  using P = SubagentTraceReadParams;
  return kelvo_base::record<P>("SubagentTraceReadParams", field("threadId", &P::thread_id),
                               field("traceId", &P::trace_id), field("offset", &P::offset).with_default(),
                               field("limit", &P::limit).skip_if_absent());
}

}  // namespace kelvo_app_server
