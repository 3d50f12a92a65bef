// Core event payloads of context assembly (how a turn's prompt context is
// put together) and of transcript compaction.
//
// Byte and item counts are u64, token estimates and limits u32. The
// assembly records default their counts to 0 when missing, so that emitters
// may leave out what they did not measure; the compaction records require
// theirs, because their before/after comparison is the point of the event.
// A defaulted count given as null is refused all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {

struct ContextAssemblyStarted {
  std::string thread_id;
  std::string turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextAssemblyStarted&, const ContextAssemblyStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextAssemblyStarted>) {
  using kelvo_base::field;
  using E = ContextAssemblyStarted;
  return kelvo_base::record<E>("ContextAssemblyStarted", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("timestamp", &E::timestamp))
      .objects_only();
}

// One context block was added to the turn's context.
struct ContextBlockAdded {
  std::string thread_id;
  std::string turn_id;
  std::string block_type;  // the kind of block
  std::uint64_t byte_count = 0;
  std::uint32_t estimated_tokens = 0;
  std::int32_t priority = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextBlockAdded&, const ContextBlockAdded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextBlockAdded>) {
  using kelvo_base::field;
  using E = ContextBlockAdded;
  return kelvo_base::record<E>("ContextBlockAdded", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("block_type", &E::block_type), field("byte_count", &E::byte_count).with_default(),
                               field("estimated_tokens", &E::estimated_tokens).with_default(),
                               field("priority", &E::priority).with_default(), field("timestamp", &E::timestamp))
      .objects_only();
}

// The turn's context is complete; its totals against the budget.
struct ContextAssemblyCompleted {
  std::string thread_id;
  std::string turn_id;
  std::uint64_t block_count = 0;
  std::uint64_t total_byte_count = 0;
  std::uint32_t estimated_tokens = 0;         // of all blocks
  std::uint32_t prompt_estimated_tokens = 0;  // of the whole prompt
  std::optional<std::uint32_t> token_budget;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextAssemblyCompleted&, const ContextAssemblyCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextAssemblyCompleted>) {
  using kelvo_base::field;
  using E = ContextAssemblyCompleted;
  return kelvo_base::record<E>("ContextAssemblyCompleted", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("block_count", &E::block_count).with_default(),
                               field("total_byte_count", &E::total_byte_count).with_default(),
                               field("estimated_tokens", &E::estimated_tokens).with_default(),
                               field("prompt_estimated_tokens", &E::prompt_estimated_tokens).with_default(),
                               field("token_budget", &E::token_budget).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// Entry-point candidates of the workspace were injected as one block.
struct ContextEntrypointCandidatesInjected {
  std::string thread_id;
  std::string turn_id;
  std::uint64_t candidate_count = 0;
  std::uint64_t block_byte_count = 0;
  std::uint32_t estimated_tokens = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextEntrypointCandidatesInjected&,
                         const ContextEntrypointCandidatesInjected&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextEntrypointCandidatesInjected>) {
  using kelvo_base::field;
  using E = ContextEntrypointCandidatesInjected;
  return kelvo_base::record<E>("ContextEntrypointCandidatesInjected", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("candidate_count", &E::candidate_count),
                               field("block_byte_count", &E::block_byte_count),
                               field("estimated_tokens", &E::estimated_tokens), field("timestamp", &E::timestamp))
      .objects_only();
}

struct ContextCompactionStarted {
  std::string thread_id;
  std::string turn_id;
  std::uint64_t original_item_count = 0;  // transcript items before compaction
  std::uint32_t original_estimated_tokens = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextCompactionStarted&, const ContextCompactionStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextCompactionStarted>) {
  using kelvo_base::field;
  using E = ContextCompactionStarted;
  return kelvo_base::record<E>("ContextCompactionStarted", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("original_item_count", &E::original_item_count),
                               field("original_estimated_tokens", &E::original_estimated_tokens),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// A compaction finished and its result was recorded.
struct ContextCompactionRecorded {
  std::string thread_id;
  std::string turn_id;
  std::uint64_t original_item_count = 0;
  std::uint32_t original_estimated_tokens = 0;
  std::uint64_t compacted_item_count = 0;
  std::uint32_t compacted_estimated_tokens = 0;
  bool file_backed = false;  // the compacted content was stored in a file
  std::optional<std::string> strategy;
  std::optional<std::uint32_t> pruned_tool_count;  // tool results pruned
  std::optional<std::uint64_t> duration_ms;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextCompactionRecorded&, const ContextCompactionRecorded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextCompactionRecorded>) {
  using kelvo_base::field;
  using E = ContextCompactionRecorded;
  return kelvo_base::record<E>("ContextCompactionRecorded", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("original_item_count", &E::original_item_count),
                               field("original_estimated_tokens", &E::original_estimated_tokens),
                               field("compacted_item_count", &E::compacted_item_count),
                               field("compacted_estimated_tokens", &E::compacted_estimated_tokens),
                               field("file_backed", &E::file_backed), field("strategy", &E::strategy).skip_if_absent(),
                               field("pruned_tool_count", &E::pruned_tool_count).skip_if_absent(),
                               field("duration_ms", &E::duration_ms).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// Compaction was considered and not run.
struct ContextCompactionSkipped {
  std::string thread_id;
  std::string turn_id;
  std::string reason;
  std::uint32_t estimated_tokens = 0;        // the transcript's
  std::optional<std::uint32_t> threshold;    // the token threshold compared with
  std::optional<std::uint32_t> pruned_tool_count;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ContextCompactionSkipped&, const ContextCompactionSkipped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContextCompactionSkipped>) {
  using kelvo_base::field;
  using E = ContextCompactionSkipped;
  return kelvo_base::record<E>("ContextCompactionSkipped", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("reason", &E::reason),
                               field("estimated_tokens", &E::estimated_tokens),
                               field("threshold", &E::threshold).skip_if_absent(),
                               field("pruned_tool_count", &E::pruned_tool_count).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::core_events
