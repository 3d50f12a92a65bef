/*
 * Runs a named thread-event tool against an in-memory registry of subscriptions and packs the
 * outcome into a tool result. execute_event_tool applies the gate, decodes the JSON arguments and
 * calls one registry method, which answers with either a JSON value or an error string. The
 * registry methods hold one mutex to their end, so the checks and the change in each are a single
 * step to the others. A thread must have gone through note_turn_started before subscribe accepts
 * it. Publishing starts no turn: it leaves the message on the matching entries.
 */
#include "kelvo_core/tool_calls/thread_event_tools.hpp"

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/tool_calls/execution_lease.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::thread_events::ThreadEventSubscribeRequest;
using kelvo_api::thread_events::ThreadEventSubscription;
using kelvo_base::Json;

namespace {

struct PublishArguments {
  std::string topic;
  std::string message;
};
constexpr auto json_record(kelvo_base::JsonTag<PublishArguments>) {
  using kelvo_base::field;
  return kelvo_base::record<PublishArguments>("Publish", field("topic", &PublishArguments::topic),
                                              field("message", &PublishArguments::message));
}

struct CancelArguments {
  std::string subscription_id;
};
constexpr auto json_record(kelvo_base::JsonTag<CancelArguments>) {
  using kelvo_base::field;
  return kelvo_base::record<CancelArguments>("Cancel",
                                             field("subscriptionId", &CancelArguments::subscription_id));
}

// Trimming serves only the emptiness test. The length is counted in bytes on the untrimmed topic,
// so 126 letters with two spaces on each side make 130 bytes and are refused.
bool topic_fits(std::string_view topic) { return !kelvo_base::trim(topic).empty() && topic.size() <= 128; }

// An absent timer passes, while a present one of 0 is refused; 86400 seconds is one day.
bool timer_fits(const std::optional<std::uint64_t>& seconds) { return !seconds || (*seconds >= 1 && *seconds <= 86400); }

}  // namespace

ThreadEventRegistry::ThreadEventRegistry(Clocks clocks) : clocks_(std::move(clocks)) {
  // Calling an empty std::function throws, so each missing clock is filled in here and the other
  // methods can call both unchecked. A caller may replace just one of them.
  if (!clocks_.wall) clocks_.wall = [] { return kelvo_base::DateTime::now_utc(); };
  if (!clocks_.monotonic) clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
}

// Noting the same thread again changes nothing, and an id stays in the set for the registry's
// lifetime.
kelvo_base::Task<void> ThreadEventRegistry::note_turn_started(std::string thread_id) {
  auto guard = co_await mutex_.lock();
  started_threads_.insert(std::move(thread_id));
}

// The caller must hold mutex_. An entry whose expiry equals now already counts as expired, and an
// erased entry takes its pending message with it.
void ThreadEventRegistry::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) {
    return entry.second.expiry <= now || entry.second.subscription.remaining_deliveries == 0;
  });
}

// Checks the request alone before taking the lock, then the rules that depend on shared state
// under it. Each refusal returns before the map gains an entry.
kelvo_base::Task<ThreadEventRegistry::Outcome> ThreadEventRegistry::subscribe(std::string thread_id,
                                                                              ThreadEventSubscribeRequest request) {
  if (!topic_fits(request.topic)) co_return std::string("topic must contain 1..128 bytes");
  if (kelvo_base::trim(request.prompt).empty() || request.prompt.size() > 8192) {
    co_return std::string("prompt must contain 1..8192 bytes");
  }
  if (request.max_deliveries < 1 || request.max_deliveries > 1000) co_return std::string("maxDeliveries must be 1..1000");
  if (request.ttl_seconds < 1 || request.ttl_seconds > 86400) co_return std::string("ttlSeconds must be 1..86400");
  if (!timer_fits(request.interval_seconds) || !timer_fits(request.delay_seconds)) {
    co_return std::string("timer seconds must be 1..86400");
  }
  auto guard = co_await mutex_.lock();
  if (!started_threads_.contains(thread_id)) {
    co_return std::string("thread must have started a turn in this runtime before subscribing");
  }
  // Each clock is read once, so the tick and the expiry count from the same moment. The wall time
  // goes into the reported subscription; expiry is decided on the monotonic time, which a change
  // of the system clock does not move.
  const auto mono = clocks_.monotonic();
  const auto wall = clocks_.wall();
  // Pruning comes before the counts so that expired or used-up entries do not take up room under
  // either limit.
  prune_locked(mono);
  if (entries_.size() >= kRuntimeLimit) co_return std::string("runtime subscription limit reached");
  std::size_t of_thread = 0;
  // The comparison adds 0 or 1. A thread with 31 live subscriptions may add one more; with 32 it
  // is refused.
  for (const auto& [id, entry] : entries_) of_thread += entry.subscription.thread_id == thread_id;
  if (of_thread >= kThreadLimit) co_return std::string("thread subscription limit reached");

  Entry entry;
  auto& subscription = entry.subscription;
  subscription.id = kelvo_base::new_uuid_v4();
  subscription.thread_id = thread_id;
  subscription.topic = request.topic;
  subscription.prompt = request.prompt;
  subscription.interval_seconds = request.interval_seconds;
  // A delay without an interval is a one-shot timer.
  subscription.remaining_deliveries =
      request.delay_seconds && !request.interval_seconds ? 1 : request.max_deliveries;
  // The delay wins for the first tick: delay 10 with interval 60 ticks first after 10 seconds,
  // interval 60 alone after 60. Delay 10 alone leaves one delivery even if maxDeliveries was 5.
  // With neither, next_tick stays empty.
  const std::optional<std::uint64_t> first_tick = request.delay_seconds ? request.delay_seconds : request.interval_seconds;
  if (first_tick) {
    subscription.next_tick_at = wall.plus(std::chrono::seconds(*first_tick));
    entry.next_tick = mono + std::chrono::seconds(*first_tick);
  }
  subscription.expires_at = wall.plus(std::chrono::seconds(request.ttl_seconds));
  entry.expiry = mono + std::chrono::seconds(request.ttl_seconds);
  // Serialised before the entry is moved into the map, because subscription is a reference into
  // that entry.
  Json value{{"subscription", kelvo_base::to_json(subscription)}};
  std::string id = subscription.id;
  entries_.emplace(std::move(id), std::move(entry));
  co_return value;
}

// Reaches subscriptions of every thread whose topic is equal byte for byte, with no trimming or
// case folding. An empty message is accepted.
kelvo_base::Task<ThreadEventRegistry::Outcome> ThreadEventRegistry::publish(std::string topic, std::string message) {
  if (!topic_fits(topic)) co_return std::string("topic must contain 1..128 bytes");
  if (message.size() > 8192) co_return std::string("message must be at most 8192 bytes");
  auto guard = co_await mutex_.lock();
  const auto now = clocks_.monotonic();
  std::uint64_t queued = 0;
  for (auto& [id, entry] : entries_) {
    // Publishing does not prune, so dead entries may still be in the map and must be skipped here
    // to stay out of the count.
    if (entry.subscription.topic != topic || entry.expiry <= now || entry.subscription.remaining_deliveries == 0) {
      continue;
    }
    // An entry has one message slot: a second publish before the first message is taken replaces
    // it, and the entry is counted in both calls.
    entry.pending_message = message;
    ++queued;
  }
  co_return Json{{"queuedSubscriptions", queued}};
}

kelvo_base::Task<ThreadEventRegistry::Outcome> ThreadEventRegistry::list(std::string thread_id) {
  auto guard = co_await mutex_.lock();
  // Pruned first, so the answer holds only subscriptions that are live at this moment.
  prune_locked(clocks_.monotonic());
  Json subscriptions = Json::array();
  for (const auto& [id, entry] : entries_) {  // the map keeps ids in byte order
    if (entry.subscription.thread_id == thread_id) subscriptions.push_back(kelvo_base::to_json(entry.subscription));
  }
  co_return Json{{"subscriptions", std::move(subscriptions)}};
}

kelvo_base::Task<ThreadEventRegistry::Outcome> ThreadEventRegistry::cancel(std::string thread_id,
                                                                           std::string subscription_id) {
  auto guard = co_await mutex_.lock();
  bool cancelled = false;
  // Another thread's subscription gives the same false as an unknown id, so a thread can cancel
  // only its own.
  if (auto found = entries_.find(subscription_id);
      found != entries_.end() && found->second.subscription.thread_id == thread_id) {
    entries_.erase(found);
    cancelled = true;
  }
  co_return Json{{"cancelled", cancelled}};
}

kelvo_base::Task<kelvo_api::tools::ToolResult> execute_event_tool(ThreadEventRegistry& registry, EventToolGate gate,
                                                                  std::string thread_id, std::string call_id,
                                                                  std::string tool_name, Json arguments) {
  // This text stands when no branch below matches the tool name, which makes an unknown tool an
  // error result.
  ThreadEventRegistry::Outcome outcome = std::string("unknown thread event tool");
  std::optional<std::string> refused;
  // Only the tools that create work are gated; listing and cancelling still run while the runtime
  // is quiescing or its lease is not live.
  const bool gated = tool_name == "subscribe_event" || tool_name == "publish_event";
  if (gated && gate.lease) {
    try {
      gate.lease->require_live();
    } catch (const kelvo_base::Error& error) {
      refused = error.what();
    }
  }
  // A refusal by the lease is kept in preference to this one.
  if (!refused && gated && !gate.accepting) refused = "runtime is quiescing";
  try {
    if (refused) {
      outcome = *refused;
    } else if (tool_name == "subscribe_event") {
      auto request = kelvo_base::from_json<ThreadEventSubscribeRequest>(arguments);
      outcome = co_await registry.subscribe(thread_id, std::move(request));
    } else if (tool_name == "publish_event") {
      auto request = kelvo_base::from_json<PublishArguments>(arguments);
      outcome = co_await registry.publish(std::move(request.topic), std::move(request.message));
    } else if (tool_name == "list_event_subscriptions") {
      outcome = co_await registry.list(thread_id);
    } else if (tool_name == "cancel_event_subscription") {
      auto request = kelvo_base::from_json<CancelArguments>(arguments);
      outcome = co_await registry.cancel(thread_id, std::move(request.subscription_id));
    }
  } catch (const kelvo_base::JsonError& error) {
    // Arguments that do not decode become an error result instead of an exception for the caller.
    outcome = std::string(error.what());
  }
  kelvo_api::tools::ToolResult result;
  result.call_id = std::move(call_id);
  result.name = std::move(tool_name);
  if (auto* value = std::get_if<Json>(&outcome)) {
    result.data = std::move(*value);
  } else {
    result.data = Json{{"error", std::get<std::string>(outcome)}};
    result.is_error = true;
  }
  // The output is made from data on both paths, so the text and the structured value agree.
  result.output = kelvo_base::to_json_string(result.data);
  co_return result;
}

}  // namespace kelvo_core::tool_calls
