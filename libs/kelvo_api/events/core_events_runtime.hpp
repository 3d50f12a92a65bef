// Core event payloads of the runtime itself, extensions and event sinks,
// threads and their forks, turn starts, backend model changes and the task
// ledger.
//
// Shared by every core event payload: one JSON object (never an array) with
// the keys in field order, snake_case except for BackendModelUpdated;
// "timestamp", when present, comes last and is when the event was built.
// Readers take keys in any order, ignore unknown keys and refuse a key given
// twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/task_ledger.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {

struct RuntimeStarted {
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RuntimeStarted&, const RuntimeStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RuntimeStarted>) {
  return kelvo_base::record<RuntimeStarted>("RuntimeStarted",
                                            kelvo_base::field("timestamp", &RuntimeStarted::timestamp))
      .objects_only();
}

// An extension was installed into the registry.
struct ExtensionRegistered {
  std::string extension_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ExtensionRegistered&, const ExtensionRegistered&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExtensionRegistered>) {
  using kelvo_base::field;
  using E = ExtensionRegistered;
  return kelvo_base::record<E>("ExtensionRegistered", field("extension_id", &E::extension_id),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// An event of an extension's own kind, relayed through the bus.
struct ExtensionEventEmitted {
  std::string extension_id;
  std::string event_kind;  // the extension's own name for the event
  std::uint32_t schema_version = 0;
  kelvo_base::Json payload;  // carried unchanged; null is a payload too
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ExtensionEventEmitted&, const ExtensionEventEmitted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExtensionEventEmitted>) {
  using kelvo_base::field;
  using E = ExtensionEventEmitted;
  return kelvo_base::record<E>("ExtensionEventEmitted", field("extension_id", &E::extension_id),
                               field("event_kind", &E::event_kind), field("schema_version", &E::schema_version),
                               field("payload", &E::payload), field("timestamp", &E::timestamp))
      .objects_only();
}

// Published in place of an event that a sink's full queue could not take;
// never handed to sinks itself.
struct EventSinkFailed {
  std::string sink_id;
  std::string event_kind;  // kind string of the event that was dropped
  std::string message;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const EventSinkFailed&, const EventSinkFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EventSinkFailed>) {
  using kelvo_base::field;
  using E = EventSinkFailed;
  return kelvo_base::record<E>("EventSinkFailed", field("sink_id", &E::sink_id), field("event_kind", &E::event_kind),
                               field("message", &E::message), field("timestamp", &E::timestamp))
      .objects_only();
}

struct ThreadCreated {
  std::string thread_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadCreated&, const ThreadCreated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadCreated>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadCreated>("ThreadCreated", field("thread_id", &ThreadCreated::thread_id),
                                           field("timestamp", &ThreadCreated::timestamp))
      .objects_only();
}

// A stored thread was loaded into the runtime.
struct ThreadLoaded {
  std::string thread_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadLoaded&, const ThreadLoaded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadLoaded>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadLoaded>("ThreadLoaded", field("thread_id", &ThreadLoaded::thread_id),
                                          field("timestamp", &ThreadLoaded::timestamp))
      .objects_only();
}

struct ThreadForkRequested {
  std::string parent_thread_id;
  std::string name;  // the name asked for the fork
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadForkRequested&, const ThreadForkRequested&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadForkRequested>) {
  using kelvo_base::field;
  using E = ThreadForkRequested;
  return kelvo_base::record<E>("ThreadForkRequested", field("parent_thread_id", &E::parent_thread_id),
                               field("name", &E::name), field("timestamp", &E::timestamp))
      .objects_only();
}

struct ThreadForked {
  std::string parent_thread_id;
  std::string child_thread_id;
  forks::WorkspaceFork fork;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadForked&, const ThreadForked&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadForked>) {
  using kelvo_base::field;
  using E = ThreadForked;
  return kelvo_base::record<E>("ThreadForked", field("parent_thread_id", &E::parent_thread_id),
                               field("child_thread_id", &E::child_thread_id), field("fork", &E::fork),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

struct ThreadForkFailed {
  std::string parent_thread_id;
  std::string name;
  std::string message;  // the failure
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadForkFailed&, const ThreadForkFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadForkFailed>) {
  using kelvo_base::field;
  using E = ThreadForkFailed;
  return kelvo_base::record<E>("ThreadForkFailed", field("parent_thread_id", &E::parent_thread_id),
                               field("name", &E::name), field("message", &E::message),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// A fork's workspace was removed.
struct ThreadForkRemoved {
  std::string thread_id;
  std::string fork_id;
  std::string worktree_path;  // the removed worktree's file-system path
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadForkRemoved&, const ThreadForkRemoved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadForkRemoved>) {
  using kelvo_base::field;
  using E = ThreadForkRemoved;
  return kelvo_base::record<E>("ThreadForkRemoved", field("thread_id", &E::thread_id), field("fork_id", &E::fork_id),
                               field("worktree_path", &E::worktree_path), field("timestamp", &E::timestamp))
      .objects_only();
}

// A turn was admitted and started. Events stored before the profile existed
// read as interactive.
struct TurnStarted {
  std::string thread_id;
  std::string turn_id;
  inference_request::RuntimeProfile runtime_profile = inference_request::RuntimeProfile::Interactive;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnStarted>) {
  using kelvo_base::field;
  using E = TurnStarted;
  return kelvo_base::record<E>("TurnStarted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("runtime_profile", &E::runtime_profile).with_default(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// An external agent backend reported the model it uses. camelCase keys and
// no timestamp, as the backend bridge reports it.
struct BackendModelUpdated {
  std::string thread_id;
  std::optional<std::string> turn_id;
  std::string model_provider;
  std::string model;
  std::string reasoning;  // the reasoning setting as the backend names it
  friend bool operator==(const BackendModelUpdated&, const BackendModelUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BackendModelUpdated>) {
  using kelvo_base::field;
  using E = BackendModelUpdated;
  return kelvo_base::record<E>("BackendModelUpdated", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id).skip_if_absent(),
                               field("modelProvider", &E::model_provider), field("model", &E::model),
                               field("reasoning", &E::reasoning))
      .objects_only();
}

// The task ledger's own event record, published by the runtime when the
// ledger tool accepted a new list.
using TaskLedgerUpdated = task_ledger::TaskLedgerUpdated;

}  // namespace kelvo_api::events::core_events
