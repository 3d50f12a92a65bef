/*
 * Adapts the app server to the interfaces through which the terminal UI offers remote access. The
 * host returned by app_server_remote_host starts a WebSocket listener on that server and hands
 * back its controller wrapped in a listener object. The UI's queries go straight to that
 * controller, while stopping also ends the sessions it admitted.
 */
#include "kelvo_cli/tui/remote_host.hpp"

#include <exception>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/remote/guard.hpp"
#include "kelvo_app_server/remote/listener.hpp"

namespace kelvo::tui {

namespace {

class ServerListener final : public kelvo_tui::app::remote::RemoteListener {
 public:
  explicit ServerListener(kelvo_app_server::remote::RemoteServerController controller)
      : controller_(std::move(controller)) {}
  std::vector<std::string> connect_urls() const override { return controller_.connect_urls(); }
  std::string token_preview() const override { return controller_.token_preview(); }
  std::string pairing_url() const override { return controller_.pairing_url(); }
  std::string pair_url() const override { return controller_.pair_url(); }
  std::uint16_t bound_port() const override { return controller_.local_addr().port; }
  std::uint64_t connected_clients() const override { return controller_.connected_clients(); }
  kelvo_base::Task<void> stop() override {
    // Holds a failed stop until the connections are closed, so that an error in stopping does not
    // leave admitted sessions open.
    std::exception_ptr failure;
    try {
      auto stopping = controller_.stop();
      co_await std::move(stopping);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // Accepting has ended: the token this listener held admits no one any
    // more (a stop, or a rotation that starts a new listener), so the
    // sessions it admitted end too.
    controller_.close_connections(kelvo_app_server::remote::guard::kCredentialWithdrawn,
                                  "remote access was stopped or its pairing token replaced");
    // The caller still learns that stopping failed, but only after the close call above.
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Moved in by listen, so each listener acts on the controller its own call obtained.
  kelvo_app_server::remote::RemoteServerController controller_;
};

class ServerHost final : public kelvo_tui::app::RemoteHost {
 public:
  explicit ServerHost(std::shared_ptr<kelvo_app_server::AppServer> server) : server_(std::move(server)) {}
  kelvo_base::Task<std::unique_ptr<kelvo_tui::app::remote::RemoteListener>> listen(
      kelvo_app_client::remote::RemoteServerOptions options) override {
    // server_ is passed without being moved from, so the same host can listen again after a stop.
    auto listening = kelvo_app_server::remote::listen_remote_websocket_controller(server_, std::move(options));
    kelvo_app_server::remote::RemoteServerController controller = co_await std::move(listening);
    co_return std::make_unique<ServerListener>(std::move(controller));
  }

 private:
  // Shared ownership keeps the server alive for as long as the UI holds this host.
  std::shared_ptr<kelvo_app_server::AppServer> server_;
};

}  // namespace

std::shared_ptr<kelvo_tui::app::RemoteHost> app_server_remote_host(std::shared_ptr<kelvo_app_server::AppServer> server) {
  return std::make_shared<ServerHost>(std::move(server));
}

}  // namespace kelvo::tui
