#pragma once

#include "kelvo_api/events/event.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server {

// An event of `kind` carrying `payload` as its JSON.
template <class T>
kelvo_api::events::KelvoEvent event_of(kelvo_api::events::EventKind kind, const T& payload) {
  return kelvo_api::events::KelvoEvent::from_payload_json(kind, kelvo_base::to_json(payload));
}

}  // namespace kelvo_app_server
