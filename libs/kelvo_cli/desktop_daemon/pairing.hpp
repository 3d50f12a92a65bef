// The daemon's local control: "desktop/queue" goes to the prompt queue, and
// "desktop/pairing" drives the daemon's remote-access listener (the WebSocket
// listener with a bearer token through which a phone or browser reaches the
// daemon's app server), so that every window of the project shares one
// pairing state and pairing survives closing the window.
//
//   auto panel = std::make_shared<RemotePanel>(server, pairing::default_path(), workspace);
//   auto control = std::make_shared<DaemonPairing>(queue, panel);
//   auto response = co_await control->request(request);   // never throws
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_app_server/node/server.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_cli/desktop_daemon/queue.hpp"

namespace kelvo_app_server {
class AppServer;
namespace remote {
class RemoteServerController;
}
}  // namespace kelvo_app_server

namespace kelvo::desktop_daemon {

inline constexpr std::string_view kTlsWarning =
    "LAN remote app-server uses bearer auth without TLS; prefer Tailscale or a trusted network.";

// Whether the failure is the operating system's "address in use".
bool pairing_port_is_occupied(const std::exception& error);

// The daemon's own remote-access panel controller: it owns the listener and
// is never attached to another daemon. Not thread-safe: DaemonPairing holds
// it behind its mutex.
class RemotePanel {
 public:
  // `bind_file` (beside the daemon's endpoint) keeps the host the listener
  // last served on, so that a restarted daemon resumes on the same one.
  RemotePanel(std::shared_ptr<kelvo_app_server::AppServer> server, std::filesystem::path pairing_path,
              std::optional<std::string> workspace, std::string listen = "ws://0.0.0.0:0",
              std::filesystem::path bind_file = {});
  ~RemotePanel();

  bool is_running() const noexcept { return server_ != nullptr; }
  bool listen_is_default() const { return listen_.size() >= 2 && listen_.ends_with(":0"); }
  const std::string& listen() const noexcept { return listen_; }
  void set_listen(std::string listen) { listen_ = std::move(listen); }
  const std::filesystem::path& pairing_path() const noexcept { return pairing_path_; }
  std::uint16_t bound_port() const;
  // The clients served, those of stopped listeners among them.
  std::size_t connected_clients() const;

  // Stops a running listener and closes the sessions its token admitted,
  // then listens on listen() with the token.
  kelvo_base::Task<void> start_with_token(kelvo_app_client::remote::token::RemoteToken token);
  kelvo_base::Task<void> stop();
  // Stopping on request: a restart then resumes on loopback only.
  kelvo_base::Task<void> stop_and_forget_bind();
  // Starts with the stored pairing (the remembered port first when free, on
  // the host the listener last served on, else on loopback).
  kelvo_base::Task<void> start();
  // Stores the bound port when listen() is the default or a loopback one
  // and a listener runs.
  void remember_bound_port_with(const std::function<void(std::uint16_t)>& remember);
  void remember_bound_port();
  kelvo_app_client::remote::pairing::PersistedPairing rotate_stored_pairing();
  // "running", "connectUrls", "tokenPreview", "pairingUrl", "pairUrl",
  // "pairingQr", "connectedClients", "tlsWarning".
  kelvo_base::Json listener_snapshot() const;

 private:
  std::shared_ptr<kelvo_app_server::AppServer> app_server_;
  std::filesystem::path pairing_path_;
  std::optional<std::string> workspace_;
  std::string listen_;
  std::filesystem::path bind_file_;
  std::unique_ptr<kelvo_app_server::remote::RemoteServerController> server_;
  std::string token_;  // the running listener's
  // Listeners stopped while clients they admitted were still connected: a
  // stop keeps those clients, and the count of clients counts them.
  struct Stopped {
    std::unique_ptr<kelvo_app_server::remote::RemoteServerController> server;
    std::string token;
  };
  std::vector<Stopped> stopped_;
};

class DaemonPairing final : public kelvo_app_server::agent_node::server::NodeLocalControl {
 public:
  DaemonPairing(std::shared_ptr<queue::Queue> queue, std::shared_ptr<RemotePanel> panel)
      : queue_(std::move(queue)), panel_(std::move(panel)) {}

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> request(kelvo_protocol::JsonRpcRequest request) override;

  // For the update check: clients of the remote-access listener.
  kelvo_base::Task<std::size_t> remote_clients();

 private:
  kelvo_base::Task<kelvo_base::Json> pairing_action(std::string action);

  std::shared_ptr<queue::Queue> queue_;
  std::shared_ptr<RemotePanel> panel_;
  kelvo_base::AsyncMutex remote_mutex_;
};

}  // namespace kelvo::desktop_daemon
