// The remote WebSocket listener: serves the app server to remote clients
// over plain WebSocket with a bearer token, answers health probes
// ("/healthz", "/readyz") and the browser pairing page ("/pair") without
// one, and carries browser-extension frames to the browser bridge.
//
//   auto listener = co_await listen_remote_websocket_controller(server, options);
//   std::cerr << listener.connect_urls().front();
//   co_await listener.stop();   // open connections keep running
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_app_client/remote/server_options.hpp"
#include "kelvo_app_server/node/server.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server {
class AppServer;
}

namespace kelvo_app_server::remote {

using agent_node::server::SocketAddress;
using kelvo_app_client::remote::RemoteServerOptions;

// Throws "remote listen must start with ws://" or "invalid websocket listen
// address \"...\": ...".
SocketAddress parse_ws_listen(const std::string& listen);
namespace network {
// What clients are told to dial, best first: addresses of the families the
// socket serves only (`dual_stack`: one wildcard socket serves both).
std::vector<std::string> connect_urls(const std::string& listen, const SocketAddress& bound, bool dual_stack = false);
// The same over a given list of interface addresses (tests).
std::vector<std::string> connect_urls_from(const std::string& listen, const SocketAddress& bound,
                                           const std::vector<std::string>& interface_addresses,
                                           bool dual_stack = false);
}  // namespace network
// The line to print when the listener serves beyond loopback: its plain
// WebSocket carries the token and everything else unencrypted.
std::optional<std::string> plaintext_warning(const SocketAddress& bound);
bool is_health_probe(std::string_view peeked);
bool is_pair_request(std::string_view peeked);

class RemoteServerController {
 public:
  struct State;
  explicit RemoteServerController(std::shared_ptr<State> state);
  RemoteServerController(RemoteServerController&&) noexcept;
  RemoteServerController& operator=(RemoteServerController&&) noexcept;
  ~RemoteServerController();

  const std::vector<std::string>& connect_urls() const;
  const std::string& token_preview() const;
  const std::string& pairing_url() const;
  const std::string& pair_url() const;
  const SocketAddress& local_addr() const;
  std::size_t connected_clients() const;
  std::uint64_t dropped_messages() const;
  // Closes every open connection with a WebSocket close frame (a rotated
  // token ends the sessions it admitted); how many.
  std::size_t close_connections(std::uint16_t code, const std::string& reason);
  // Stops accepting; connections already open are left running.
  kelvo_base::Task<void> stop();

 private:
  std::shared_ptr<State> state_;
};

kelvo_base::Task<RemoteServerController> listen_remote_websocket_controller(std::shared_ptr<AppServer> server,
                                                                           RemoteServerOptions options);

}  // namespace kelvo_app_server::remote
