// Thread-event topics: subscriptions that start turns of a thread when a
// message is published on their topic or their timer fires. The runtime's
// registry does the checking; these handlers shape its answers.
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/thread_events.hpp"

namespace kelvo_app_server {

// Each handler passes the request to the runtime and wraps the answer in a small JSON object.
// Subscribe, list and cancel work on one thread and check its id first, while publish is addressed
// by topic alone. Subscribe and publish report a std::exception from the runtime as invalid
// params, since the values they pass on come straight from the client. No subscription state is
// kept here.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_event_subscribe(
    kelvo_protocol::ThreadEventSubscribeParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  // Filled by position, so the order must follow the struct's fields; swapping two of the same
  // type, such as delay and interval, could compile and change the timing.
  kelvo_core::threads::ThreadEventSubscribeRequest request{params.topic,         params.prompt,
                                                           params.delay_seconds, params.interval_seconds,
                                                           params.max_deliveries, params.ttl_seconds};
  std::optional<JsonRpcError> failure;
  kelvo_base::Json result = kelvo_base::Json::object();
  try {
    auto subscription = co_await runtime_->subscribe_thread_event(params.thread_id, std::move(request));
    result["subscription"] = kelvo_base::to_json(subscription);
  } catch (const std::exception& e) {
    failure = invalid_params_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_event_list(kelvo_protocol::ThreadEventListParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto subscriptions = co_await runtime_->list_thread_event_subscriptions(params.thread_id);
  kelvo_base::Json result = kelvo_base::Json::object();
  result["subscriptions"] = kelvo_base::to_json(subscriptions);
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_event_cancel(kelvo_protocol::ThreadEventCancelParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  // A false result is returned as an ordinary answer with cancelled set to false, not as an error.
  bool cancelled = co_await runtime_->cancel_thread_event_subscription(params.thread_id, params.subscription_id);
  co_return MethodOutcome(kelvo_base::Json{{"cancelled", cancelled}});
}

// Takes no thread id, because one message can reach subscriptions of several threads on the topic.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_event_publish(kelvo_protocol::ThreadEventPublishParams params) {
  std::optional<JsonRpcError> failure;
  std::uint64_t queued = 0;
  try {
    queued = co_await runtime_->publish_thread_event(params.topic, params.message, std::nullopt);
  } catch (const std::exception& e) {
    failure = invalid_params_error(e);
  }
  if (failure) co_return std::move(*failure);
  // The reply gives the count that publish_thread_event returned, under queuedSubscriptions; it
  // says nothing of whether the turns have run.
  co_return MethodOutcome(kelvo_base::Json{{"queuedSubscriptions", queued}});
}

namespace thread_events {
void register_methods(RpcRouter& router) {
  register_typed(router, "thread/events/subscribe", &AppServer::handle_thread_event_subscribe);
  register_typed(router, "thread/events/list", &AppServer::handle_thread_event_list);
  register_typed(router, "thread/events/cancel", &AppServer::handle_thread_event_cancel);
  register_typed(router, "thread/events/publish", &AppServer::handle_thread_event_publish);
}
}  // namespace thread_events

}  // namespace kelvo_app_server
