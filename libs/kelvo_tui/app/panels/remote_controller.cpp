/*
 * Runs remote pairing in one of two modes. Attached, each action is sent to the daemon and its
 * reply becomes the snapshot; otherwise the controller owns the listener itself. Local starts meet
 * in start_on, which chooses an address, has start_with_token replace the listener, and then
 * records the bound port. The address travels between these steps in the member listen, so the
 * order in which it is set, read and put back matters.
 */
#include "kelvo_tui/app/panels/remote_controller.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {

namespace remote {

namespace {

constexpr std::string_view kRemoteNoHost = "Remote pairing is owned by the attached daemon";
constexpr std::string_view kRemoteLoopbackAny = "ws://127.0.0.1:0";
constexpr std::string_view kRemoteLoopbackPrefix = "ws://127.0.0.1:";

// An absent value lets the panel leave out the whole line instead of drawing a bare label.
std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

RemotePanelSnapshot snapshot_of(const RemoteListener& listener, std::uint64_t connected_clients) {
  RemotePanelSnapshot snapshot;
  snapshot.running = true;
  snapshot.connect_urls = listener.connect_urls();
  sort_connect_urls(snapshot.connect_urls);
  snapshot.token_preview = unless_empty(listener.token_preview());
  snapshot.pairing_url = unless_empty(listener.pairing_url());
  snapshot.pair_url = unless_empty(listener.pair_url());
  if (snapshot.pairing_url) {
    try {
      snapshot.pairing_qr = kelvo_app_client::remote::pairing_ui::render_pairing_qr(*snapshot.pairing_url);
    } catch (const std::exception&) {
      // The link and URLs still pair; only the picture is missing.
    }
  }
  snapshot.connected_clients = connected_clients;
  // Reads the URLs already stored in the snapshot, so it has to come after they are filled in.
  snapshot.tls_warning = tls_warning_for(snapshot.connect_urls);
  return snapshot;
}

bool pairing_port_is_occupied(const std::exception& error) {
  // The error code is tried first. An exception of another type, or with another code, still
  // counts if its message contains the system's text for an address in use.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    if (system->code() == std::errc::address_in_use) return true;
  }
  return std::strstr(error.what(), std::strerror(EADDRINUSE)) != nullptr;
}

}  // namespace remote

namespace remote_pairing = kelvo_app_client::remote::pairing;

remote::RemotePanelSnapshot RemotePanelController::snapshot() const {
  // Attached mode wins over a local listener. With neither, the default snapshot reads as stopped.
  if (attached) return attached_snapshot;
  if (server) return remote::snapshot_of(*server, connected_clients);
  return {};
}

std::vector<std::string> RemotePanelController::panel_lines() const {
  std::vector<std::string> lines = remote::render_remote_panel_lines(snapshot());
  // The port warning is not part of the snapshot, so it is added here, and only for a listener of
  // our own.
  if (!attached && server && port_warning) lines.push_back("Warning: " + *port_warning);
  return lines;
}

std::filesystem::path RemotePanelController::pairing_path() const {
  return pairing_file ? *pairing_file : remote_pairing::default_path();
}

kelvo_base::Task<void> RemotePanelController::start() {
  auto starting = start_on(false);
  co_await std::move(starting);
}

kelvo_base::Task<void> RemotePanelController::resume_stored() {
  auto starting = start_on(true);
  co_await std::move(starting);
}

kelvo_base::Task<void> RemotePanelController::start_on(bool loopback_only) {
  if (attached) {
    auto forwarding = update_attached("start");
    co_await std::move(forwarding);
    co_return;
  }
  port_warning.reset();
  const remote_pairing::PersistedPairing stored = remote_pairing::load_or_create_at(pairing_path());
  const kelvo_app_client::remote::token::RemoteToken stored_token = remote_pairing::token_of(stored);
  // Kept because listen is overwritten below to pass an address to start_with_token.
  const std::string previous = listen;
  // Unasked, the listener never leaves the loopback interface.
  const std::string fallback = loopback_only && listen_is_default() ? std::string(remote::kRemoteLoopbackAny) : listen;
  bool occupied = false;
  // Port 0 means that none is remembered. An address set to something other than the default takes
  // precedence over the stored one.
  if (stored.port != 0 && listen_is_default()) {
    // The remembered host, as an explicit start bound it; loopback when it
    // is unknown (an older file) or the start is held there.
    if (loopback_only || !stored.host) {
      listen = std::string(remote::kRemoteLoopbackPrefix) + std::to_string(stored.port);
    } else {
      listen = "ws://" + *stored.host + ":" + std::to_string(stored.port);
    }
    // The retry further down awaits, which C++ does not allow inside a catch handler, so the
    // handler only notes the outcome. An occupied port leads to the retry; any other failure is
    // rethrown once listen is restored.
    std::exception_ptr failure;
    try {
      auto starting = start_with_token(stored_token);
      co_await std::move(starting);
    } catch (const std::exception& error) {
      listen = previous;
      if (remote::pairing_port_is_occupied(error)) {
        occupied = true;
      } else {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (!occupied) {
      // Reads listen, so it runs before the address is put back. An explicit start that succeeds
      // here keeps the remembered address in listen.
      remember_or_warn(loopback_only);
      // Held to loopback, the listen address stays as it was, so that an
      // explicit start later binds the remembered host.
      if (loopback_only) listen = previous;
      co_return;
    }
  }
  // The remembered port is taken (it stays remembered for next time), or
  // there is none.
  listen = fallback;
  std::exception_ptr failure;
  try {
    auto starting = start_with_token(stored_token);
    co_await std::move(starting);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Restored before the rethrow, so success and failure both leave the address as it was.
  listen = previous;
  if (failure) std::rethrow_exception(failure);
  if (!occupied) {
    // Remembered as it was asked for; a start held to loopback keeps the
    // host an explicit one chose.
    const bool held = fallback != previous;
    // Set once more for the call, which reads from listen both whether the port is recorded and
    // which host goes with it.
    listen = fallback;
    remember_or_warn(held);
    listen = previous;
  }
}

kelvo_base::Task<void> RemotePanelController::start_with_token(kelvo_app_client::remote::token::RemoteToken new_token) {
  // The old listener goes first, which frees its port for the new one. This also clears the token
  // and any port warning.
  if (server) {
    auto stopping = stop();
    co_await std::move(stopping);
  }
  if (!host) throw kelvo_base::Error(std::string(remote::kRemoteNoHost));
  // Takes a copy of the token, because the original is moved into the member at the end.
  kelvo_app_client::remote::RemoteServerOptions options{listen, new_token, {}, project_label, std::nullopt, false};
  auto listening = host->listen(std::move(options));
  std::unique_ptr<remote::RemoteListener> started = co_await std::move(listening);
  // Reached only when listening succeeded, so a throw above never leaves a half-started listener
  // in server.
  server = std::move(started);
  token = std::move(new_token);
  connected_clients = 0;
}

kelvo_base::Task<void> RemotePanelController::stop() {
  if (attached) {
    auto forwarding = update_attached("stop");
    co_await std::move(forwarding);
    co_return;
  }
  // Moved out before the await, so snapshot() already reads as stopped while the listener is
  // closing.
  std::unique_ptr<remote::RemoteListener> taken = std::move(server);
  if (taken) {
    auto stopping = taken->stop();
    co_await std::move(stopping);
  }
  token.reset();
  connected_clients = 0;
  port_warning.reset();
}

kelvo_base::Task<void> RemotePanelController::rotate_pairing() {
  if (attached) {
    auto forwarding = update_attached("rotate");
    co_await std::move(forwarding);
    co_return;
  }
  port_warning.reset();
  // The stored pairing changes before the listener restarts with its token. Rotating also starts a
  // listener when none was running.
  const remote_pairing::PersistedPairing rotated = rotate_stored_pairing();
  auto starting = start_with_token(remote_pairing::token_of(rotated));
  co_await std::move(starting);
  remember_or_warn(false);
}

kelvo_base::Task<void> RemotePanelController::attach(std::shared_ptr<kelvo_app_client::AppClient> connection) {
  daemon = std::move(connection);
  // Set before the request, since update_attached throws otherwise. If the request fails the
  // controller stays attached and shows an empty, stopped snapshot.
  attached = true;
  attached_snapshot = {};
  auto asking = update_attached("status");
  co_await std::move(asking);
}

kelvo_base::Task<void> RemotePanelController::update_attached(std::string action) {
  if (!attached || !daemon) throw kelvo_base::Error("Missing daemon connection");
  kelvo_base::JsonObject params;
  params.insert_or_assign("action", kelvo_base::Json(std::move(action)));
  auto sending = daemon->send_request(make_request("desktop/pairing", kelvo_base::Json(std::move(params))));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  // Replaced only after a reply has been decoded; a request that throws leaves the previous
  // snapshot in place.
  attached_snapshot = decode_response<remote::RemotePanelSnapshot>(std::move(response));
}

void RemotePanelController::remember_bound_port_with(const std::function<void(std::uint16_t)>& remember) {
  if (!server) return;
  // Records a port the system chose (":0") or any on the loopback prefix; a fixed port on another
  // host is skipped.
  if (!listen.ends_with(":0") && !listen.starts_with(remote::kRemoteLoopbackPrefix)) return;
  // Asked of the listener, because with ":0" the real port is known only after binding.
  remember(server->bound_port());
}

void RemotePanelController::remember_bound_port() {
  const std::filesystem::path path = pairing_path();
  std::optional<std::string> host = remote_pairing::listen_host(listen);
  // The callback runs at most once, so the host may be moved out of the capture.
  remember_bound_port_with(
      [&](std::uint16_t port) { remote_pairing::remember_listener_at(path, port, std::move(host)); });
}

void RemotePanelController::remember_or_warn(bool keep_host) {
  try {
    // Keeping the host writes the port alone; otherwise the host taken from listen is stored with
    // it.
    if (keep_host) {
      const std::filesystem::path path = pairing_path();
      remember_bound_port_with([&path](std::uint16_t port) { remote_pairing::remember_port_at(path, port); });
    } else {
      remember_bound_port();
    }
  } catch (const std::exception& error) {
    // The listener is already running, so a failed write becomes a warning instead of failing the
    // start.
    port_warning = "could not remember the pairing port: " + std::string(error.what());
  }
}

remote_pairing::PersistedPairing RemotePanelController::rotate_stored_pairing() {
  return remote_pairing::rotate_at(pairing_path());
}

}  // namespace kelvo_tui::app
