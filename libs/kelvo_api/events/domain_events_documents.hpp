// Domain event payloads about stored documents: memories, knowledge
// documents and roadmaps. snake_case keys; every record ends with
// "timestamp" and the rules of domain_events_tools.hpp hold.
//
// The memory and knowledge payloads are declared with their records
// (kelvo_api/memory.hpp, kelvo_api/knowledge.hpp) and named here too.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/knowledge.hpp"
#include "kelvo_api/memory.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::domain_events {

using knowledge::KnowledgeArchived;
using knowledge::KnowledgeLinked;
using knowledge::KnowledgeSaved;
using knowledge::KnowledgeUpdated;
using memory::MemoryDeleted;
using memory::MemoryObservationRecorded;
using memory::MemoryProviderChanged;
using memory::MemoryQueried;
using memory::MemoryRecallReady;
using memory::MemoryReembedQueued;
using memory::MemorySaved;
using memory::MemoryUpdated;

// "roadmap.changed". Its thread id, always written (null when absent), does
// not scope the event.
struct RoadmapChanged {
  std::string event_kind;  // what happened to the roadmap, as the emitter names it
  std::string path;        // of the roadmap document
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RoadmapChanged&, const RoadmapChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RoadmapChanged>) {
  using kelvo_base::field;
  using E = RoadmapChanged;
  return kelvo_base::record<E>("RoadmapChanged", field("event_kind", &E::event_kind), field("path", &E::path),
                               field("task_id", &E::task_id), field("thread_id", &E::thread_id),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::domain_events
