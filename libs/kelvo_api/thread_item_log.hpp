// What numbering and de-duplicating a thread's item events needs from its
// store: the stored item events and how many transcript items each turn
// holds, without the rest of a ThreadSnapshot (its envelopes, metadata and
// extension states), which a long thread makes costly to read. A store that
// can answer this more cheaply than load_thread also derives from
// ThreadItemLogSource; a caller that finds none loads the snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::thread {

struct ThreadItemLog {
  std::vector<ThreadItemEvent> item_events;                          // in stored order
  std::vector<std::pair<std::string, std::uint64_t>> turn_item_counts;  // turn id, its transcript items; in turn order
  friend bool operator==(const ThreadItemLog&, const ThreadItemLog&) = default;
};

class ThreadItemLogSource {
 public:
  virtual ~ThreadItemLogSource() = default;
  // The item events and turns' item counts of load_thread's snapshot;
  // nothing exactly when load_thread would find no thread.
  virtual kelvo_base::Task<std::optional<ThreadItemLog>> load_item_log(std::string thread_id) = 0;
};

}  // namespace kelvo_api::thread
