// Notification sinks: services that show the user a notice (a task
// completed or failed, a turn went idle, the agent needs input), registered
// in the extension registry. The built-in ones ring the terminal bell or
// post a desktop notification.
//
// Every registered sink is given each notification and decides itself
// whether to react to its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::notifications {

enum class NotificationKindName : std::uint8_t { TaskCompleted, TurnIdle, NeedsInput, TaskFailed, Custom };

// One of the four fixed kinds, or a custom kind carrying its text. Two kinds
// are equal when they are the same fixed kind, or both custom with
// byte-identical texts.
struct NotificationKind {
  NotificationKindName name = NotificationKindName::TaskCompleted;
  std::string custom;  // only for Custom

  static NotificationKind fixed(NotificationKindName name) { return {name, {}}; }
  static NotificationKind custom_kind(std::string text) { return {NotificationKindName::Custom, std::move(text)}; }

  friend bool operator==(const NotificationKind& a, const NotificationKind& b) {
    if (a.name != b.name) return false;
    return a.name != NotificationKindName::Custom || a.custom == b.custom;
  }
};

// One user notification. `id` names what it is about ("approval-<id>",
// "turn-idle-<turn>"), so a sink that shows notices can replace or dismiss
// an earlier one of the same subject.
struct Notification {
  std::string id;
  NotificationKind kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> subtitle;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::Json metadata = kelvo_base::Json::object();
  kelvo_base::DateTime created_at;
};

// Shared by the registry and the runtime and called from any thread: every
// operation must be thread-safe.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;

  // For example "terminal-bell" or "desktop". Cheap and free of side effects.
  virtual std::string id() const = 0;
  // Shows (or ignores) one notification. Throws kelvo_base::Error when the
  // sink failed to show a notification it reacts to. Default: ignores it.
  virtual kelvo_base::Task<void> deliver(Notification notification) {
    (void)notification;
    co_return;
  }
};

}  // namespace kelvo_api::notifications
