// Params of the thread-event topic methods. The subscription record itself
// is the runtime's public view of a subscription.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Read only from an object: its many optional numbers make a positional
// form error-prone.
struct ThreadEventSubscribeParams {
  std::string thread_id;
  std::string topic;
  std::string prompt;
  // Both timings are optional and unsigned; an absent value is distinct from 0, which is written
  // as a number.
  std::optional<std::uint64_t> interval_seconds;
  std::optional<std::uint64_t> delay_seconds;
  // This initializer is also the wire default: with_default() lets the key be missing, and the
  // member then keeps 100.
  std::uint64_t max_deliveries = 100;
  // 86,400 seconds is 24 hours (24 * 60 * 60); it applies when the key is missing.
  std::uint64_t ttl_seconds = 86'400;
  friend bool operator==(const ThreadEventSubscribeParams&, const ThreadEventSubscribeParams&) = default;
};
// The two defaulted numbers have no skip rule, so they are written out even at 100 and 86,400,
// while the absent timings are dropped. objects_only() refuses the positional form, in which four
// adjacent numbers would be easy to shift by one.
constexpr auto json_record(kelvo_base::JsonTag<ThreadEventSubscribeParams>) {
  using kelvo_base::field;
  using P = ThreadEventSubscribeParams;
  return kelvo_base::record<P>("ThreadEventSubscribeParams", field("threadId", &P::thread_id),
                               field("topic", &P::topic), field("prompt", &P::prompt),
                               field("intervalSeconds", &P::interval_seconds).skip_if_absent(),
                               field("delaySeconds", &P::delay_seconds).skip_if_absent(),
                               field("maxDeliveries", &P::max_deliveries).with_default(),
                               field("ttlSeconds", &P::ttl_seconds).with_default())
      .objects_only();
}

// Selects by thread alone; there is no topic filter in the request.
struct ThreadEventListParams {
  std::string thread_id;
  friend bool operator==(const ThreadEventListParams&, const ThreadEventListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadEventListParams>) {
  return kelvo_base::record<ThreadEventListParams>("ThreadEventListParams",
                                                   kelvo_base::field("threadId", &ThreadEventListParams::thread_id));
}

// Needs the thread as well as the subscription id, so the receiver can match the two against each
// other.
struct ThreadEventCancelParams {
  std::string thread_id;
  std::string subscription_id;
  friend bool operator==(const ThreadEventCancelParams&, const ThreadEventCancelParams&) = default;
};
// Both fields are strings and a positional form is allowed, so their order has to stay: thread
// first, then subscription.
constexpr auto json_record(kelvo_base::JsonTag<ThreadEventCancelParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadEventCancelParams>("ThreadEventCancelParams",
                                                     field("threadId", &ThreadEventCancelParams::thread_id),
                                                     field("subscriptionId", &ThreadEventCancelParams::subscription_id));
}

// Has no thread id, unlike the other params here: a message is addressed to a topic, and the
// sender does not name the receiving threads.
struct ThreadEventPublishParams {
  std::string topic;
  std::string message;
  friend bool operator==(const ThreadEventPublishParams&, const ThreadEventPublishParams&) = default;
};
// Both keys are required; an empty message is still written as an empty string.
constexpr auto json_record(kelvo_base::JsonTag<ThreadEventPublishParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadEventPublishParams>("ThreadEventPublishParams",
                                                      field("topic", &ThreadEventPublishParams::topic),
                                                      field("message", &ThreadEventPublishParams::message));
}

}  // namespace kelvo_protocol
