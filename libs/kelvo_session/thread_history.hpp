// A desktop tab's thread sidebar as the session and the window share it:
// the rows, the thread actions and their outcomes, and the latest-value
// channel with its refresh handle. The service that fills it runs beside
// the session (kelvo_tui's surface/history.hpp).
//
//   ThreadHistory history;                                  // owned by the surface
//   auto [refresh, threads] = history.subscribe();          // the window's handles
//   refresh.request();                                      // "load again"
//   co_await threads.changed();
//   auto moved = co_await refresh.perform(native_thread_action::Archive{}, id, "kelvo");
//
// There are no timers: the list changes only when a refresh is requested.
// Every failure the window sees is a plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/channel/watch.hpp"

namespace kelvo_app_client {
class AppClient;
}

namespace kelvo_session {

enum class NativeThreadAttention : std::uint8_t { Approval, Question };

// One sidebar row.
struct NativeThread {
  std::string id;
  std::string title;
  std::string backend;  // the backend id of the tab that loaded it ("kelvo", "codex", …)
  std::int64_t updated_at = 0;
  bool running = false;
  std::optional<NativeThreadAttention> attention;
  friend bool operator==(const NativeThread&, const NativeThread&) = default;
};

// Built once per load and shared read-only by every subscriber.
using NativeThreadList = std::shared_ptr<const std::vector<NativeThread>>;
// A loaded list, newest first, or the text of a failed load.
using ThreadHistoryLoad = std::variant<NativeThreadList, std::string>;
// None: not loaded (yet, or again while a new service starts).
using ThreadHistoryValue = std::optional<ThreadHistoryLoad>;

namespace native_thread_action {
struct Rename {
  std::string name;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Branch {
  friend bool operator==(const Branch&, const Branch&) = default;
};
struct Archive {
  friend bool operator==(const Archive&, const Archive&) = default;
};
struct Delete {
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Move {
  std::string destination;  // an absolute project folder
  friend bool operator==(const Move&, const Move&) = default;
};
}  // namespace native_thread_action
using NativeThreadAction = std::variant<native_thread_action::Rename, native_thread_action::Branch,
                                        native_thread_action::Archive, native_thread_action::Delete,
                                        native_thread_action::Move>;

namespace native_thread_outcome {
struct Renamed {
  std::string name;  // as the server reported it
  friend bool operator==(const Renamed&, const Renamed&) = default;
};
struct Branched {
  NativeThread thread;
  friend bool operator==(const Branched&, const Branched&) = default;
};
struct Archived {
  friend bool operator==(const Archived&, const Archived&) = default;
};
struct Deleted {
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
struct Moved {
  friend bool operator==(const Moved&, const Moved&) = default;
};
}  // namespace native_thread_outcome
using NativeThreadOutcome =
    std::variant<native_thread_outcome::Renamed, native_thread_outcome::Branched, native_thread_outcome::Archived,
                 native_thread_outcome::Deleted, native_thread_outcome::Moved>;

// The service's answer to one action: the outcome or a failure text.
using NativeThreadReply = std::variant<NativeThreadOutcome, std::string>;

namespace thread_actions {
// One thread action on its way to the service.
struct Request {
  NativeThreadAction action;
  std::string thread_id;
  std::string backend;  // the backend id of the thread acted on
  // None: nobody waits for the answer. A closed one: the requester gave up,
  // and the action is dropped unperformed.
  std::optional<kelvo_base::OneshotSender<NativeThreadReply>> reply;
};
}  // namespace thread_actions

inline constexpr std::size_t kThreadActionQueueCapacity = 8;

// The window's and the service's shared handle: a stored wake-up that asks
// for a reload, and the slot holding the current service's action queue.
// Cheap to copy (copies share both parts); thread-safe.
class NativeThreadRefresh {
 public:
  NativeThreadRefresh();

  // Asks for a fresh list. Several requests while a load runs cause one
  // more load, not several.
  void request() const;

  // A new action queue of kThreadActionQueueCapacity requests: its sender
  // replaces the one in the slot (closing the old queue once its last sender
  // is gone); the receiver is returned.
  kelvo_base::MpscReceiver<thread_actions::Request> attach_actions() const;

  // Hands the action to the current service and waits for its answer,
  // waiting for room while the queue is full. Throws kelvo_base::Error with
  // the failure text: the service's own, or "Project is not connected",
  // "Project is no longer connected", "Project disconnected before the
  // action was confirmed". The handle may die while this runs.
  kelvo_base::Task<NativeThreadOutcome> perform(NativeThreadAction action, std::string thread_id,
                                                std::string backend) const;

  const std::shared_ptr<kelvo_base::Notify>& wake() const { return wake_; }

  struct ActionSlot;

 private:
  std::shared_ptr<kelvo_base::Notify> wake_;
  std::shared_ptr<ActionSlot> actions_;
};

// A subscriber of the history channel. Copyable (a copy is a subscriber of
// its own that has seen what the original has); one task waits on one
// subscription at a time, and it must outlive its pending changed(). The
// service stops once the last subscription is gone.
class ThreadHistorySubscription {
 public:
  ThreadHistorySubscription(const ThreadHistorySubscription&) = default;
  ThreadHistorySubscription(ThreadHistorySubscription&&) noexcept = default;
  // The replaced subscriber leaves as `other` dies, after the swap.
  ThreadHistorySubscription& operator=(ThreadHistorySubscription other) noexcept {
    std::swap(departure_.left, other.departure_.left);
    receiver_ = std::move(other.receiver_);
    return *this;
  }

  // The latest value; marked seen by borrow_and_update.
  std::shared_ptr<const ThreadHistoryValue> borrow() const { return receiver_.borrow(); }
  std::shared_ptr<const ThreadHistoryValue> borrow_and_update() { return receiver_.borrow_and_update(); }
  bool has_changed() const { return receiver_.has_changed(); }
  // Waits for a value not seen yet; kelvo_base::ChannelClosed once the
  // history (its surface) is gone.
  kelvo_base::Task<void> changed() { return receiver_.changed(); }

 private:
  friend class ThreadHistory;
  // Tells the service that a subscriber left, after the receiver itself was
  // released (members go in reverse order), so the service counts right.
  struct Departure {
    explicit Departure(std::shared_ptr<kelvo_base::Notify> notify) : left(std::move(notify)) {}
    Departure(const Departure&) = default;
    Departure(Departure&&) noexcept = default;
    Departure& operator=(const Departure&) = delete;
    ~Departure();
    std::shared_ptr<kelvo_base::Notify> left;
  };
  ThreadHistorySubscription(std::shared_ptr<kelvo_base::Notify> left,
                            kelvo_base::WatchReceiver<ThreadHistoryValue> receiver)
      : departure_(std::move(left)), receiver_(std::move(receiver)) {}

  Departure departure_;
  kelvo_base::WatchReceiver<ThreadHistoryValue> receiver_;
};

// What the service needs of its tab.
struct ThreadHistoryTarget {
  std::shared_ptr<kelvo_app_client::AppClient> client;
  std::optional<std::string> project_path;  // none: no project, every load fails
  std::string backend;                      // the tab's agent backend id
};

// The tab's thread-history channel with its refresh handle; created with the
// tab's surface and owned by it. Movable.
class ThreadHistory {
 public:
  ThreadHistory();

  struct Handles {
    NativeThreadRefresh refresh;
    ThreadHistorySubscription threads;  // has seen the current value
  };
  // New handles for the window.
  Handles subscribe() const;

  bool has_subscriber() const { return threads_->receiver_count() != 0; }
  std::shared_ptr<const ThreadHistoryValue> current() const { return threads_->borrow(); }

  NativeThreadRefresh refresh;

  // The service's ends: the list it publishes and the departures it counts.
  const std::shared_ptr<kelvo_base::WatchSender<ThreadHistoryValue>>& sender() const { return threads_; }
  const std::shared_ptr<kelvo_base::Notify>& subscriber_left() const { return subscriber_left_; }

 private:
  std::shared_ptr<kelvo_base::WatchSender<ThreadHistoryValue>> threads_;
  std::shared_ptr<kelvo_base::Notify> subscriber_left_;
};

}  // namespace kelvo_session
