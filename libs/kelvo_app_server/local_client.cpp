/*
 * Passes requests and subscriptions straight to an app server in the same process, wrapping its
 * broadcast receivers in the client's receiver types.
 */
#include "kelvo_app_server/local_client.hpp"

namespace kelvo_app_server {

kelvo_base::Task<JsonRpcResponse> LocalAppClient::send_request(JsonRpcRequest request) {
  // The coroutine holds its own reference, so the server outlives the wait even if this client is
  // destroyed meanwhile.
  auto server = server_;
  co_return co_await server->handle_request(std::move(request));
}

std::unique_ptr<kelvo_app_client::AppEventReceiver> LocalAppClient::subscribe_events() {
  return std::make_unique<kelvo_app_client::BroadcastEventReceiver>(server_->subscribe_events());
}

std::unique_ptr<kelvo_app_client::AppNotificationReceiver> LocalAppClient::subscribe_notifications() {
  return std::make_unique<kelvo_app_client::BroadcastNotificationReceiver>(server_->subscribe_notifications());
}

}  // namespace kelvo_app_server
