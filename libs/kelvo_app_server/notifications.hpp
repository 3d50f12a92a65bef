// Runtime events to client notifications. The core mapping covers turns,
// the requests a turn waits on, verification, goals, automation runs, routing
// decisions, retries, hooks, backend updates and thread status; it declines (nullopt) every event
// it does not cover and returns an empty list for a covered event that sends
// nothing. Every status notification is a whole snapshot computed from the
// one event that caused it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_protocol/thread.hpp"

namespace kelvo_app_server {

using kelvo_protocol::JsonRpcNotification;

template <class T>
JsonRpcNotification protocol_notification(std::string method, const T& params) {
  return JsonRpcNotification{"2.0", std::move(method), kelvo_base::to_json(params)};
}

JsonRpcNotification thread_status_notification_with_flags(std::string thread_id, std::string type,
                                                          std::optional<std::string> active_turn_id,
                                                          std::vector<std::string> flags);
JsonRpcNotification thread_started_notification(const kelvo_protocol::Thread& thread);
// "item/started", "item/agentMessage/delta", "item/reasoning/textDelta",
// "item/reasoning/summaryPartAdded", "item/reasoning/summaryTextDelta" or
// "item/completed", with the protocol ThreadItemEvent as params.
JsonRpcNotification thread_item_event_notification(const kelvo_api::thread::ThreadItemEvent& event);
// The same from an event that is used up: a raw item's payload or an agent
// message's text moves into the notification.
JsonRpcNotification thread_item_event_notification(kelvo_api::thread::ThreadItemEvent&& event);
// True when a failed automation run's error asks for a person ("interactive
// input", "user input" or "approval", in any letter case): the run is then
// also announced as "automations/needsInput".
bool automation_needs_input(std::string_view error);
// "running" with the single flag "itemPersistenceFailed"; none without a thread id.
std::optional<JsonRpcNotification> item_stream_persistence_failure_notification(
    const kelvo_api::events::EventEnvelope& envelope);

namespace protocol_core {
std::optional<std::vector<JsonRpcNotification>> notifications(const kelvo_api::events::EventEnvelope& envelope);
}  // namespace protocol_core

// Workflow, review, memory, knowledge, media, hunk, trace, swarm, team and
// roadmap events; asked only for events the core mapping declines.
namespace protocol_domain {
std::optional<std::vector<JsonRpcNotification>> notifications(const kelvo_api::events::EventEnvelope& envelope);
// The method of an event sent with its payload unchanged; null for others.
const std::string_view* pass_through_method(kelvo_api::events::EventKind kind) noexcept;
}  // namespace protocol_domain

}  // namespace kelvo_app_server
