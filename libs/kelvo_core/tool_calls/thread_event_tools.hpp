// The thread-event tools that the runtime answers itself: "subscribe_event",
// "publish_event", "list_event_subscriptions" and "cancel_event_subscription",
// over the runtime's registry of thread-event subscriptions. Delivery (turns
// started on ticks and published messages) belongs to the runtime's event
// clock, which reads the same registry.
//
// Thread-safe: one asynchronous mutex guards the registry, held for each
// whole operation and never across an event emission.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/thread_events.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::tool_calls {

class RuntimeExecutionLease;

class ThreadEventRegistry {
 public:
  struct Entry {
    kelvo_api::thread_events::ThreadEventSubscription subscription;
    std::optional<std::chrono::steady_clock::time_point> next_tick;
    std::chrono::steady_clock::time_point expiry;
    std::optional<std::string> pending_message;
  };
  struct Clocks {
    std::function<kelvo_base::DateTime()> wall;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
  };
  // A value for the tool, or the failure's message.
  using Outcome = std::variant<kelvo_base::Json, std::string>;

  static constexpr std::size_t kRuntimeLimit = 128;
  static constexpr std::size_t kThreadLimit = 32;

  explicit ThreadEventRegistry(Clocks clocks = {});

  // Subscriptions are for threads that have started a turn here.
  kelvo_base::Task<void> note_turn_started(std::string thread_id);

  kelvo_base::Task<Outcome> subscribe(std::string thread_id, kelvo_api::thread_events::ThreadEventSubscribeRequest request);
  kelvo_base::Task<Outcome> publish(std::string topic, std::string message);
  kelvo_base::Task<Outcome> list(std::string thread_id);
  kelvo_base::Task<Outcome> cancel(std::string thread_id, std::string subscription_id);

  // For the event clock: the registry under its lock.
  kelvo_base::Task<kelvo_base::AsyncMutexGuard> lock() { return mutex_.lock(); }
  std::map<std::string, Entry>& entries_locked() noexcept { return entries_; }

 private:
  void prune_locked(std::chrono::steady_clock::time_point now);

  Clocks clocks_;
  kelvo_base::AsyncMutex mutex_;
  std::set<std::string> started_threads_;
  std::map<std::string, Entry> entries_;
};

// Checks that come before the registry: the runtime execution lease and
// whether the runtime still accepts thread events.
struct EventToolGate {
  std::shared_ptr<RuntimeExecutionLease> lease;
  bool accepting = true;
};

// Runs one thread-event tool; never fails: failures are results with
// {"error": message} and is_error set.
kelvo_base::Task<kelvo_api::tools::ToolResult> execute_event_tool(ThreadEventRegistry& registry, EventToolGate gate,
                                                                  std::string thread_id, std::string call_id,
                                                                  std::string tool_name, kelvo_base::Json arguments);

}  // namespace kelvo_core::tool_calls
