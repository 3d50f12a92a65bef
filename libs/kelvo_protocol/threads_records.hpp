// Params of the thread methods that the other thread headers do not carry:
// the backend-driven "thread/branch_points", "thread/stats" and
// "thread/export" (a thread id each) and "thread/compact".
#pragma once

#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_actions.hpp"

namespace kelvo_protocol {

using ThreadBranchPointsParams = ThreadIdParamsOf<"ThreadBranchPointsParams">;
using ThreadStatsParams = ThreadIdParamsOf<"ThreadStatsParams">;
using ThreadExportParams = ThreadIdParamsOf<"ThreadExportParams">;

struct ThreadCompactParams {
  std::string thread_id;
  std::string turn_id;
  std::optional<std::string> preserve_hint;  // what compaction should keep
  friend bool operator==(const ThreadCompactParams&, const ThreadCompactParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadCompactParams>) {
  using kelvo_base::field;
  using P = ThreadCompactParams;
  return kelvo_base::record<P>("ThreadCompactParams", field("threadId", &P::thread_id), field("turnId", &P::turn_id),
                               field("preserveHint", &P::preserve_hint).skip_if_absent());
}

}  // namespace kelvo_protocol
