// LocalAppClient: the AppClient of a server in the same process. Requests go
// through AppServer::handle_request, so an in-process front end sees exactly
// what a remote client sees; nothing is written as JSON text on this road.
#pragma once

#include <memory>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_app_server/app_server.hpp"

namespace kelvo_app_server {

class LocalAppClient final : public kelvo_app_client::AppClient {
 public:
  explicit LocalAppClient(std::shared_ptr<AppServer> server) : server_(std::move(server)) {}

  kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) override;
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override;
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override;

  const std::shared_ptr<AppServer>& server() const noexcept { return server_; }

 private:
  std::shared_ptr<AppServer> server_;
};

}  // namespace kelvo_app_server
