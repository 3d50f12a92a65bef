// The turn fold of project_turns_from_events (thread_projection.hpp) kept
// open, for readers that keep a thread's turns in memory and add the
// envelopes appended since, rather than folding the whole log again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_api::thread::projection {

// The turn id in the payload of a turn event (the envelopes that
// project_turns_from_events reads); null for any other event.
const std::string* turn_event_id(const events::EventEnvelope& envelope) noexcept;

// Turns are found by id in constant time; the answers are those of
// project_turns_from_events over the envelopes added, in order.
class TurnProjection {
 public:
  explicit TurnProjection(std::string thread_id) : thread_id_(std::move(thread_id)) {}
  void add(const events::EventEnvelope& envelope);
  // As add, its transcript item moved rather than copied.
  void add(events::EventEnvelope&& envelope);
  const std::vector<TurnRecord>& turns() const noexcept { return turns_; }
  std::vector<TurnRecord> take() && { return std::move(turns_); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  TurnRecord& ensure(std::string_view turn_id, const kelvo_base::DateTime& timestamp);
  void add_item(TurnRecord& turn, const transcript::TranscriptItem& item);
  void add_item(TurnRecord& turn, transcript::TranscriptItem&& item);

  std::string thread_id_;
  std::vector<TurnRecord> turns_;
  // The last provider metadata folded: the same value in a later turn (the
  // model profile every answer records) shares its tree. A value kept as
  // text is matched by its text, its tree not built for that.
  kelvo_base::SharedJson last_metadata_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // turn id -> position
};

}  // namespace kelvo_api::thread::projection
