// project_thread_item_events of some of the events: a reader that needs the
// items of a few turns or ids folds only their events, in place.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/thread_projection.hpp"

namespace kelvo_api::thread::projection {

// The fold of only the events for which `keep` holds (none copied); a null
// `keep` folds them all.
std::vector<ThreadItemTurnRecord> project_thread_item_events_where(
    std::span<const ThreadItemEvent> events, const std::function<bool(const ThreadItemEvent&)>& keep);

// The item events that showing a thread folds. A turn the transcript shows
// as completed takes only its routing decisions from its item events: the
// rest of them, its streamed text above all (a long answer's deltas are the
// whole answer again), would be folded only to be thrown away. The fold
// goes by item id alone, so the events of the ids that are routing
// decisions (in any started or completed event of the turn) fold to the
// same items. A turn not completed, or a turn id with both a completed and
// an open record, folds all of its events.
class ShownItemEvents {
 public:
  // Orders (turn, item id) pairs of texts or views alike.
  struct IdsLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      const std::string_view at(a.first), bt(b.first);
      return at != bt ? at < bt : std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using Ids = std::set<std::pair<std::string, std::string>, IdsLess>;

  // `events` need hold only the started and completed events: deltas name
  // no routing decision.
  ShownItemEvents(std::span<const TurnRecord> turns, std::span<const ThreadItemEvent> events);
  // Whether every event folds (no turn is completed).
  bool all() const noexcept { return completed_.empty(); }
  bool folds(std::string_view turn_id, std::string_view item_id) const;
  bool folds(const ThreadItemEvent& event) const;

 private:
  std::set<std::string, std::less<>> completed_;
  Ids routing_;  // (turn, item id)
};

}  // namespace kelvo_api::thread::projection
