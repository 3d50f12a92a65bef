// The protocol notification bridge: one task per server that turns every
// runtime event envelope, in bus order, into the item-stream notifications
// of that event and then its protocol notifications, all sent on the
// server's notification broadcast.
#pragma once

#include <memory>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/receiver.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_core::runtime {
class Runtime;
}

namespace kelvo_app_server {

// Every notification one envelope gives, in sending order: item events
// (recorded in the runtime's item cache and the thread store first), then
// the core mapping's notifications (the domain mapping's when it declines).
// Reads the envelope only (it is shared with the bus's other receivers); it
// must outlive the task.
kelvo_base::Task<std::vector<kelvo_protocol::JsonRpcNotification>> notifications_for_envelope(
    kelvo_core::runtime::Runtime& runtime, const kelvo_api::events::EventEnvelope& envelope);

// The loop: ends when the bus closes. A lagged receive is reported on
// standard error and the loop goes on, so one burst never silences clients
// for the rest of the process.
kelvo_base::Task<void> run_protocol_notification_bridge(
    kelvo_api::events::EventReceiver events, std::weak_ptr<kelvo_core::runtime::Runtime> runtime,
    kelvo_base::BroadcastSender<kelvo_protocol::JsonRpcNotification> sender);

}  // namespace kelvo_app_server
