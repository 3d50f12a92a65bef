// The agent node: serves one app server over TLS WebSocket to controllers
// admitted by an enrolled client certificate or a one-time pairing token.
// Requests go to the app server (or, for "desktop/" methods from the
// desktop's own certificate over loopback, to the local-control object);
// notifications and every runtime event ("node/event") go to every
// controller.
//
//   auto node = co_await serve_agent_node_with_control(server, {.listen = "127.0.0.1:0",
//                                                               .name = "Kelvo Zinto",
//                                                               .state_dir = dir}, std::nullopt);
//   endpoint.port = node.handle().local_addr.port;
//   co_await node.stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_app_server/node/auth.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server {
class AppServer;
}

namespace kelvo_app_server::agent_node::server {

inline constexpr std::string_view kProtocolVersion = "kelvo.agent-node.v1";

struct AgentNodeOptions {
  std::string listen;  // "host:port"
  std::string name;
  std::filesystem::path state_dir;
  std::optional<std::string> workspace;
  // TLS and WebSocket handshakes of one connection together; a connection
  // that sends no byte within the first limit is dropped before.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration first_byte_timeout = std::chrono::seconds(5);
  std::size_t outgoing_limit = 4096;
};

// Answers the "desktop/" methods of the desktop's own connection.
class NodeLocalControl {
 public:
  virtual ~NodeLocalControl() = default;
  virtual kelvo_base::Task<kelvo_protocol::JsonRpcResponse> request(kelvo_protocol::JsonRpcRequest request) = 0;
};

struct LocalControlBinding {
  std::string controller_fingerprint;
  std::shared_ptr<NodeLocalControl> control;
};

struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  // "ip:port", an IPv6 address in brackets.
  std::string to_string() const;
};

struct AgentNodeHandle {
  std::string node_id;
  std::string fingerprint;
  std::string certificate_pem;
  SocketAddress local_addr;
  std::shared_ptr<auth::ControllerTrust> trust;
  std::shared_ptr<auth::PairingTokens> pairing_tokens;
};

class AgentNodeController {
 public:
  struct State;
  explicit AgentNodeController(std::shared_ptr<State> state);
  AgentNodeController(AgentNodeController&&) noexcept;
  AgentNodeController& operator=(AgentNodeController&&) noexcept;
  // Without stop(): the node stops accepting; open connections go on.
  ~AgentNodeController();

  const AgentNodeHandle& handle() const;
  bool has_connections() const;
  // Notifications and events dropped for controllers that stopped reading.
  std::uint64_t dropped_messages() const;
  // Stops accepting and aborts the connections.
  kelvo_base::Task<void> stop();

 private:
  std::shared_ptr<State> state_;
};

kelvo_base::Task<AgentNodeController> serve_agent_node_with_control(std::shared_ptr<AppServer> server,
                                                                   AgentNodeOptions options,
                                                                   std::optional<LocalControlBinding> control);

}  // namespace kelvo_app_server::agent_node::server
