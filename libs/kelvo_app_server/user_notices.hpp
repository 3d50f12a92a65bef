// User notices: the short messages for a person (a terminal bell, a desktop
// notification) that some runtime events give, and their delivery to the
// runtime's notification sinks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/notifications.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server {

// The notice an event gives a person, or none for the kinds that give none:
// approvals and questions waiting, automation outcomes, background task
// outcomes and finished turns.
std::optional<kelvo_api::notifications::Notification> notification_for_event(
    const kelvo_api::events::KelvoEvent& event);

// Hands the notice to every sink in order, each after the one before has
// finished; a sink that fails is skipped and the others still get it.
kelvo_base::Task<void> deliver_notification(
    std::vector<std::shared_ptr<kelvo_api::notifications::NotificationSink>> sinks,
    kelvo_api::notifications::Notification notice);

}  // namespace kelvo_app_server
