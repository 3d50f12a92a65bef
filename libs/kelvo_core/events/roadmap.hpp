// Roadmap changes as runtime events. The roadmap runtime keeps the state of
// roadmap documents (open roadmaps, focused and checked tasks, attached
// threads) and appends a RoadmapEvent to its own list for each change; the
// agent runtime publishes those as "roadmap.changed" (Runtime::
// publish_roadmap_events, attach_roadmap_thread). The envelopes carry no
// thread id, so they reach subscribers and sinks but no thread's log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/domain_events_documents.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_roadmap/runtime.hpp"

namespace kelvo_core::roadmap {

// The roadmap runtime's kinds, published under their event_name.
using kelvo_roadmap::runtime::RoadmapEventKind;

struct RoadmapEvent {
  std::string path;  // of the roadmap document
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  kelvo_base::DateTime at;
  RoadmapEventKind kind = RoadmapEventKind::Updated;
  friend bool operator==(const RoadmapEvent&, const RoadmapEvent&) = default;
};

// The roadmap runtime as the agent runtime drives it. Called only under the
// agent runtime's roadmap lock, so implementations need no lock of their own
// for these three.
class RoadmapRuntime {
 public:
  virtual ~RoadmapRuntime() = default;
  // How many events were appended so far.
  virtual std::size_t event_count() const = 0;
  // The events from position `first` on, in order.
  virtual std::vector<RoadmapEvent> events_since(std::size_t first) const = 0;
  // Attaches the thread to the task, saves the roadmap state and appends the
  // resulting events; its result, or kelvo_base::Error.
  virtual kelvo_base::Task<kelvo_base::Json> attach_roadmap_thread(std::string path, std::string task_id,
                                                                   std::string thread_id,
                                                                   std::optional<std::string> text) = 0;
};

// The "roadmap.changed" payload: the event's own time, not the time of
// publication.
kelvo_api::events::domain_events::RoadmapChanged roadmap_changed(RoadmapEvent event);

}  // namespace kelvo_core::roadmap
