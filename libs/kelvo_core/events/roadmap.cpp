/*
 * Turns entries of the roadmap runtime's own event list into "roadmap.changed" events and passes
 * them to Runtime::emit. The handle to that runtime sits in the shared threads state and may be
 * null, so an attach first copies it out under a mutex. It then takes the roadmap lock, notes the
 * event count, makes the change and copies what was appended since; publishing waits until the
 * lock is gone.
 */
#include "kelvo_core/events/roadmap.hpp"

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::roadmap {

kelvo_api::events::domain_events::RoadmapChanged roadmap_changed(RoadmapEvent event) {
  kelvo_api::events::domain_events::RoadmapChanged changed;
  changed.event_kind = std::string(kelvo_roadmap::runtime::event_name(event.kind));
  changed.path = std::move(event.path);
  changed.task_id = std::move(event.task_id);
  changed.thread_id = std::move(event.thread_id);
  changed.timestamp = event.at;
  return changed;
}

}  // namespace kelvo_core::roadmap

namespace kelvo_core::runtime {

void Runtime::set_roadmap_runtime(std::shared_ptr<roadmap::RoadmapRuntime> roadmap) {
  std::lock_guard lock(threads_->roadmap_handle_mutex);
  threads_->roadmap = std::move(roadmap);
}

// Awaits each emit before starting the next, so the events go out in list order.
kelvo_base::Task<void> Runtime::publish_roadmap_events(std::vector<roadmap::RoadmapEvent> events) {
  for (auto& event : events) {
    auto changed = roadmap::roadmap_changed(std::move(event));
    co_await emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::RoadmapChanged>(std::move(changed)));
  }
}

kelvo_base::Task<kelvo_base::Json> Runtime::attach_roadmap_thread(std::string path, std::string task_id,
                                                                  std::string thread_id,
                                                                  std::optional<std::string> text) {
  std::shared_ptr<roadmap::RoadmapRuntime> roadmap;
  {
    // This plain mutex covers just the pointer copy and is released before the first co_await. The
    // copy keeps the roadmap runtime alive if set_roadmap_runtime replaces it meanwhile.
    std::lock_guard lock(threads_->roadmap_handle_mutex);
    roadmap = threads_->roadmap;
  }
  if (!roadmap) throw kelvo_base::Error("roadmaps are not available in this runtime");
  kelvo_base::Json result;
  std::vector<roadmap::RoadmapEvent> appended;
  {
    // Held while the roadmap changes and its new events are copied, not
    // while they are published.
    auto guard = co_await threads_->roadmap_mutex.lock();
    // With 5 events before and 2 appended by the attach, events_since(5) returns those 2.
    const std::size_t before = roadmap->event_count();
    result = co_await roadmap->attach_roadmap_thread(std::move(path), std::move(task_id), std::move(thread_id),
                                                     std::move(text));
    appended = roadmap->events_since(before);
  }
  co_await publish_roadmap_events(std::move(appended));
  co_return result;
}

}  // namespace kelvo_core::runtime
