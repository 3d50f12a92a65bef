// RemoteAppClient: the AppClient of an app server in another process, over
// the agent node's TLS WebSocket or an SSH channel. Every JSON-RPC message is
// one text message.
//
//   auto client = co_await RemoteAppClient::connect({.address = "127.0.0.1:4100",
//                                                    .fingerprint = endpoint.fingerprint,
//                                                    .identity = desktop_identity});
//   auto response = co_await client.request(request);   // never throws
//
// Copies share the connection, the request numbering and the channels. A
// lost connection fails what waits on it and is reopened after 250 ms,
// doubling up to 10 s, until the last copy is dropped; nothing is replayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_app_client/agent_node/tls.hpp"
#include "kelvo_app_client/app_client.hpp"
#include "kelvo_app_client/remote/ssh_command.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_client::remote_client {

struct RemoteNodeConnection {
  std::string address;  // "host:port"
  std::string fingerprint;
  agent_node::tls::TlsIdentity identity;
  // A one-time pairing token, sent as "authorization: Bearer <token>".
  std::optional<std::string> token;
};

// An agent node, or an app server started over a remote shell.
using Transport = std::variant<RemoteNodeConnection, remote_client_stdio::SshCommand>;

// A WebSocket message stream in the client role. Its operations run on
// executor(), one read and one write at a time; shut_down() may be called
// from anywhere and makes pending operations fail.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  virtual kelvo_base::Executor executor() const = 0;
  // The next text message; binary messages and control frames are skipped.
  // Nothing once the peer closed; throws on a read error.
  virtual kelvo_base::Task<std::optional<std::string>> read_text() = 0;
  virtual kelvo_base::Task<void> write_text(std::string text) = 0;
  virtual void shut_down() = 0;
};

// Opens one connection; called again for every reconnection.
using StreamOpener = std::function<kelvo_base::Task<std::shared_ptr<MessageStream>>()>;

struct RemoteClientLimits {
  std::size_t max_in_flight = 256;
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration first_reconnect_delay = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration max_reconnect_delay = std::chrono::seconds(10);
};

// Opens a message stream to an agent node, or over SSH (SshCommand::open in
// remote_client_stdio.hpp). For a node it throws kelvo_base::Error with the
// contexts "connect to agent node <address>", "TLS handshake with agent node
// failed (certificate trust)", "bearer header" and "agent node rejected the
// connection (authorization)".
kelvo_base::Task<std::shared_ptr<MessageStream>> open_socket(Transport transport);

class RemoteAppClient final : public AppClient {
 public:
  struct Inner;
  struct Alive;

  static kelvo_base::Task<RemoteAppClient> connect(RemoteNodeConnection connection, RemoteClientLimits limits = {});
  static kelvo_base::Task<RemoteAppClient> connect_transport(Transport transport, RemoteClientLimits limits = {});
  // The same over any opener (tests, other transports).
  static kelvo_base::Task<RemoteAppClient> connect_with(StreamOpener opener, RemoteClientLimits limits = {});

  // Never throws: failures come back as error responses with the caller's id.
  // Abandoning the operation frees its in-flight slot at once.
  kelvo_base::Task<JsonRpcResponse> request(JsonRpcRequest request) const;

  kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) override;
  std::unique_ptr<AppEventReceiver> subscribe_events() override;
  std::unique_ptr<AppNotificationReceiver> subscribe_notifications() override;

  // Ends once no connection is open: at once while offline, else when the
  // open one is lost (the client goes on reconnecting meanwhile).
  kelvo_base::Task<void> connection_lost() const;

  // Requests waiting for an answer right now.
  std::size_t in_flight() const;

 private:
  RemoteAppClient(std::shared_ptr<Alive> alive, std::shared_ptr<Inner> inner)
      : alive_(std::move(alive)), inner_(std::move(inner)) {}

  std::shared_ptr<Alive> alive_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace kelvo_app_client::remote_client
