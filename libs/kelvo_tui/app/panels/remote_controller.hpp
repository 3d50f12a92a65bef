// The remote-access state the UI owns: either a WebSocket listener it runs
// itself on an in-process app server (the host), with the pairing token of
// "remote-pairing.json", or, in a desktop tab, the pairing of the project's
// daemon, reached through "desktop/pairing".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_app_client/remote/server_options.hpp"
#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/panels/remote.hpp"

namespace kelvo_tui::app {

namespace remote {

// One running listener.
class RemoteListener {
 public:
  virtual ~RemoteListener() = default;
  virtual std::vector<std::string> connect_urls() const = 0;
  virtual std::string token_preview() const = 0;
  virtual std::string pairing_url() const = 0;
  virtual std::string pair_url() const = 0;
  virtual std::uint16_t bound_port() const = 0;
  virtual std::uint64_t connected_clients() const = 0;
  // Stops accepting and ends the sessions its token admitted; throws when
  // the listener's task failed.
  virtual kelvo_base::Task<void> stop() = 0;
};

// The snapshot of a running listener: URLs in rank order, the QR code of
// its deep link (none when it cannot be drawn) and the TLS warning when it
// is reachable beyond loopback.
RemotePanelSnapshot snapshot_of(const RemoteListener& listener, std::uint64_t connected_clients);

// Whether the failure is the operating system's "address in use".
bool pairing_port_is_occupied(const std::exception& error);

}  // namespace remote

// The server through which the UI's app server can be offered to remote
// clients; the in-process server plays this part on the command line.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  virtual kelvo_base::Task<std::unique_ptr<remote::RemoteListener>> listen(
      kelvo_app_client::remote::RemoteServerOptions options) = 0;
};

class RemotePanelController {
 public:
  static constexpr std::string_view kDefaultListen = "ws://0.0.0.0:0";

  RemotePanelController() = default;
  RemotePanelController(std::shared_ptr<RemoteHost> host, std::optional<std::string> workspace)
      : project_label(std::move(workspace)), host(std::move(host)) {}

  std::string listen = std::string(kDefaultListen);
  // The workspace label of the pairing payload.
  std::optional<std::string> project_label;
  std::shared_ptr<RemoteHost> host;
  std::unique_ptr<remote::RemoteListener> server;
  std::optional<kelvo_app_client::remote::token::RemoteToken> token;
  // Attached to a desktop daemon: every action goes there.
  bool attached = false;
  std::shared_ptr<kelvo_app_client::AppClient> daemon;
  remote::RemotePanelSnapshot attached_snapshot;
  std::uint64_t connected_clients = 0;
  // The pairing file; the configuration folder's "remote-pairing.json" when unset.
  std::optional<std::filesystem::path> pairing_file;
  // Set when the last start could not remember its port: the listener runs.
  std::optional<std::string> port_warning;

  bool is_running() const { return attached ? attached_snapshot.running : server != nullptr; }
  bool has_local_server() const { return server != nullptr; }
  bool listen_is_default() const { return listen.size() >= 2 && listen.ends_with(":0"); }
  remote::RemotePanelSnapshot snapshot() const;
  // The panel's lines, with the port warning when there is one.
  std::vector<std::string> panel_lines() const;

  // Throw std::exception with the reason.
  kelvo_base::Task<void> start();
  // What start-up does with a stored pairing: the same on loopback only, so
  // a restart never opens the server to the network unasked.
  kelvo_base::Task<void> resume_stored();
  kelvo_base::Task<void> start_with_token(kelvo_app_client::remote::token::RemoteToken new_token);
  kelvo_base::Task<void> stop();
  kelvo_base::Task<void> rotate_pairing();
  kelvo_base::Task<void> attach(std::shared_ptr<kelvo_app_client::AppClient> connection);
  kelvo_base::Task<void> update_attached(std::string action);

  void remember_bound_port_with(const std::function<void(std::uint16_t)>& remember);
  // Remembers the bound port with the host of `listen`.
  void remember_bound_port();
  kelvo_app_client::remote::pairing::PersistedPairing rotate_stored_pairing();

 private:
  std::filesystem::path pairing_path() const;
  kelvo_base::Task<void> start_on(bool loopback_only);
  // Remembers the bound port, and the host unless `keep_host` (a start that
  // was held to loopback must not narrow what an explicit start binds); a
  // failure leaves the listener running with a warning.
  void remember_or_warn(bool keep_host);
};

}  // namespace kelvo_tui::app
