// A thread's subscriptions to a topic or timer: the request that creates one
// and the state the app server reports for it. Keys are camelCase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::thread_events {

// Refuses unknown keys, unlike the other thread records: a misspelt timer
// setting must not silently fall back to its default.
struct ThreadEventSubscribeRequest {
  std::string topic;
  std::string prompt;  // delivered to the thread
  std::optional<std::uint64_t> delay_seconds;
  std::optional<std::uint64_t> interval_seconds;
  std::uint32_t max_deliveries = 100;
  std::uint64_t ttl_seconds = 86400;
  friend bool operator==(const ThreadEventSubscribeRequest&, const ThreadEventSubscribeRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadEventSubscribeRequest>) {
  using kelvo_base::field;
  using R = ThreadEventSubscribeRequest;
  return kelvo_base::record<R>("ThreadEventSubscribeRequest",
                               field("topic", &R::topic),
                               field("prompt", &R::prompt),
                               field("delaySeconds", &R::delay_seconds),
                               field("intervalSeconds", &R::interval_seconds),
                               field("maxDeliveries", &R::max_deliveries).with_default(),
                               field("ttlSeconds", &R::ttl_seconds).with_default())
      .deny_unknown_fields();
}

struct ThreadEventSubscription {
  std::string id;
  std::string thread_id;
  std::string topic;
  std::string prompt;
  std::optional<std::uint64_t> interval_seconds;  // none: deliver once
  std::uint32_t remaining_deliveries = 0;
  std::optional<kelvo_base::DateTime> next_tick_at;
  std::optional<kelvo_base::DateTime> last_delivered_at;
  kelvo_base::DateTime expires_at;
  bool pending = false;  // an event is waiting to be delivered
  std::optional<std::string> last_error;
  friend bool operator==(const ThreadEventSubscription&, const ThreadEventSubscription&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadEventSubscription>) {
  using kelvo_base::field;
  using S = ThreadEventSubscription;
  return kelvo_base::record<S>("ThreadEventSubscription",
                               field("id", &S::id),
                               field("threadId", &S::thread_id),
                               field("topic", &S::topic),
                               field("prompt", &S::prompt),
                               field("intervalSeconds", &S::interval_seconds),
                               field("remainingDeliveries", &S::remaining_deliveries),
                               field("nextTickAt", &S::next_tick_at),
                               field("lastDeliveredAt", &S::last_delivered_at),
                               field("expiresAt", &S::expires_at),
                               field("pending", &S::pending),
                               field("lastError", &S::last_error));
}

}  // namespace kelvo_api::thread_events
