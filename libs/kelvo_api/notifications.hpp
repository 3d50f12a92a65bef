// Notification sinks: services that show the user a notice (a task
// completed or failed, a turn went idle, the agent needs input), registered
// in the extension registry. The built-in ones ring the terminal bell or
// post a desktop notification.
//
// Only the sink's identity is declared so far; delivery (the notification
// record and `deliver`) is added with the notifications themselves.
#pragma once

#include <string>

namespace kelvo_api::notifications {

// Shared by the registry and the runtime and called from any thread: every
// operation must be thread-safe.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;

  // For example "terminal-bell" or "desktop". Cheap and free of side effects.
  virtual std::string id() const = 0;
};

}  // namespace kelvo_api::notifications
