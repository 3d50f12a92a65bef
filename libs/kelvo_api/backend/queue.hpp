// The native message queues of an external agent backend: how each queue
// releases its messages, the texts waiting in them and their counts. A
// BackendQueueUpdate is the payload of the "backend.queue_updated" event and
// of the "turn/backendQueueUpdated" notification. Keys are camelCase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::backend::queue {

// How a backend releases the messages of one queue.
enum class BackendQueueMode { All, OneAtATime };
// The JsonTag argument carries the enum type, so argument-dependent lookup can find this overload
// only while it stays in the enum's own namespace. A new enumerator needs its own name in this
// list.
constexpr auto json_enum(kelvo_base::JsonTag<BackendQueueMode>) {
  return kelvo_base::enum_names<BackendQueueMode>(
      "BackendQueueMode", {{BackendQueueMode::All, "all"}, {BackendQueueMode::OneAtATime, "one-at-a-time"}});
}

// Both modes are plain values, so unlike BackendQueueModesUpdate this struct cannot tell an unset
// mode from a chosen one: left alone, each reads as All.
struct BackendQueueModes {
  BackendQueueMode steering_mode = BackendQueueMode::All;
  BackendQueueMode follow_up_mode = BackendQueueMode::All;
  friend bool operator==(const BackendQueueModes&, const BackendQueueModes&) = default;
};
// The key strings are separate from the member names, so renaming follow_up_mode leaves the JSON
// key "followUpMode" as it is.
constexpr auto json_record(kelvo_base::JsonTag<BackendQueueModes>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendQueueModes>("BackendQueueModes",
                                               field("steeringMode", &BackendQueueModes::steering_mode),
                                               field("followUpMode", &BackendQueueModes::follow_up_mode));
}

// A change of queue modes; an absent mode stays as it is.
struct BackendQueueModesUpdate {
  // Optional so that leaving a mode alone differs from choosing All, which a plain enum with a
  // default could not express.
  std::optional<BackendQueueMode> steering_mode;
  std::optional<BackendQueueMode> follow_up_mode;
  friend bool operator==(const BackendQueueModesUpdate&, const BackendQueueModesUpdate&) = default;
};
// An absent mode is left out of the JSON rather than written as a value: setting only
// steering_mode to OneAtATime gives {"steeringMode":"one-at-a-time"}, and an empty update gives
// {}.
constexpr auto json_record(kelvo_base::JsonTag<BackendQueueModesUpdate>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendQueueModesUpdate>(
      "BackendQueueModesUpdate", field("steeringMode", &BackendQueueModesUpdate::steering_mode).skip_if_absent(),
      field("followUpMode", &BackendQueueModesUpdate::follow_up_mode).skip_if_absent());
}

// Queued messages, oldest first.
struct BackendQueuedText {
  // Order is part of the value: the defaulted comparison goes element by element, so the same
  // texts in another order compare unequal.
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
  friend bool operator==(const BackendQueuedText&, const BackendQueuedText&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendQueuedText>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendQueuedText>("BackendQueuedText", field("steering", &BackendQueuedText::steering),
                                               field("followUp", &BackendQueuedText::follow_up));
}

struct BackendQueueCounts {
  std::uint64_t steering = 0;
  std::uint64_t follow_up = 0;
  friend bool operator==(const BackendQueueCounts&, const BackendQueueCounts&) = default;
};
// Uses the same two keys as BackendQueuedText, but with numbers where that record has arrays of
// strings, so the two forms are not interchangeable.
constexpr auto json_record(kelvo_base::JsonTag<BackendQueueCounts>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendQueueCounts>("BackendQueueCounts",
                                                field("steering", &BackendQueueCounts::steering),
                                                field("followUp", &BackendQueueCounts::follow_up));
}

// Carries counts only, so a receiver learns how many messages wait in each queue but not their
// texts. Both ids are plain strings, so an update has no way to mark a missing turn other than an
// empty id.
struct BackendQueueUpdate {
  std::string thread_id;
  std::string turn_id;
  BackendQueueCounts pending;
  friend bool operator==(const BackendQueueUpdate&, const BackendQueueUpdate&) = default;
};
// The pending member nests the BackendQueueCounts record, as in
// {"threadId":"a","turnId":"b","pending":{"steering":2,"followUp":0}}.
constexpr auto json_record(kelvo_base::JsonTag<BackendQueueUpdate>) {
  using kelvo_base::field;
  return kelvo_base::record<BackendQueueUpdate>("BackendQueueUpdate",
                                                field("threadId", &BackendQueueUpdate::thread_id),
                                                field("turnId", &BackendQueueUpdate::turn_id),
                                                field("pending", &BackendQueueUpdate::pending));
}

}  // namespace kelvo_api::backend::queue
