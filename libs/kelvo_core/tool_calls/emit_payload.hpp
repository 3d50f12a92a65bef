#pragma once

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::tool_calls {

// Publishes `payload` as an event of kind K through the host.
template <kelvo_api::events::EventKind K>
kelvo_base::Task<void> emit_payload(RoutingHost& host, kelvo_api::events::EventPayload<K> payload) {
  auto event = kelvo_api::events::make_event<K>(std::move(payload));
  co_await host.emit(std::move(event));
}

}  // namespace kelvo_core::tool_calls
