// The compaction a provider streams inside an ordinary response. While the
// round streams, TurnCompaction stages the one compaction item it carries
// (and holds back the "completed" progress event); when the response
// completes, `commit` persists one provider-metadata item holding the
// boundary and the part of the round that must survive it, and replaces the
// turn's transcript by the compacted one.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_core::runtime {

class TurnHost;
struct TurnState;

class TurnCompaction {
 public:
  // `boundary`: the length of the turn's transcript when the round started.
  explicit TurnCompaction(std::size_t boundary) : boundary_(boundary) {}

  // Throws a Protocol provider failure for an item that is no valid boundary
  // or that conflicts with the one already staged.
  void stage(const kelvo_base::Json& item);
  // Sees every streamed event first and may rewrite it (a completed
  // compaction progress becomes "pending_commit"); true when the event was a
  // finished compaction item that it consumed.
  bool observe(kelvo_api::inference_events::InferenceEvent& event);
  bool has_staged() const noexcept { return staged_.has_value(); }

  // False when nothing is staged. Takes the pending metadata. Throws the
  // commit's errors before anything is written.
  kelvo_base::Task<bool> commit(TurnHost& host, TurnState& turn, std::optional<kelvo_base::SharedJson>& pending_metadata,
                                std::vector<kelvo_api::transcript::ToolResultRecord> eager_results);

 private:
  std::optional<kelvo_api::inference_events::CompactionProgress> progress_;
  std::optional<kelvo_base::Json> staged_;
  std::size_t boundary_;
};

// Whether `value` is an object whose "type" text contains "compaction".
bool is_compaction_item(const kelvo_base::Json& value);
// `items` without its compaction elements, the others in order.
void remove_compaction_items(kelvo_base::JsonArray& items);
// Copies of the elements that follow the first compaction element.
kelvo_base::JsonArray elements_after_first_compaction(const kelvo_base::JsonArray& items);

}  // namespace kelvo_core::runtime
