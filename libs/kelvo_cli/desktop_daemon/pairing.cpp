/*
 * Runs the daemon's remote-access listener and answers the desktop's JSON-RPC requests about it.
 * DaemonPairing::request passes queue calls straight on and takes remote_mutex_ for the rest;
 * pairing_action then drives RemotePanel and returns a snapshot of the listener. RemotePanel keeps
 * the current controller in server_; one stopped while clients were still connected moves to
 * stopped_ with its token, so its sessions stay counted until they end or the token changes. The
 * panel takes no lock itself, so its callers have to keep its steps from overlapping.
 */
#include "kelvo_cli/desktop_daemon/pairing.hpp"

#include <cstring>
#include <iostream>

#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/remote/listener.hpp"
#include "kelvo_app_server/remote/guard.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo::desktop_daemon {
namespace {

using kelvo_base::Json;
using kelvo_protocol::JsonRpcError;
using kelvo_protocol::JsonRpcResponse;
namespace pairing = kelvo_app_client::remote::pairing;

bool is_loopback_url(const std::string& url) { return url.starts_with("ws://127.") || url.starts_with("ws://[::1]"); }

// The host part of a "ws://host:port" listen text ("[::]" keeps its brackets).
std::string host_of(const std::string& listen) {
  std::string rest = listen.starts_with("ws://") ? listen.substr(5) : listen;
  auto colon = rest.rfind(':');
  return colon == std::string::npos ? rest : rest.substr(0, colon);
}

// The stored host when it is one an IP listen text can carry; otherwise none.
std::optional<std::string> read_bind_host(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  try {
    std::optional<std::string> text = kelvo_base::read_file_if_exists(file);
    if (!text) return std::nullopt;
    Json value = kelvo_base::parse_json(*text);
    const Json* host = value.is_object() ? value.find("host") : nullptr;
    if (!host || !host->is_string()) return std::nullopt;
    std::string candidate = host->get_string();
    // Called only for its exception: a host that cannot form a listen text throws here and ends up
    // as none, instead of failing later when the listener starts.
    kelvo_app_server::remote::parse_ws_listen("ws://" + candidate + ":0");
    return candidate;
  } catch (const std::exception&) {
    // an unreadable or unusable remembered host counts as none
    return std::nullopt;
  }
}

JsonRpcResponse answer(const kelvo_protocol::JsonRpcRequest& request) {
  JsonRpcResponse response;
  response.id = request.id;
  return response;
}

JsonRpcResponse failure(const kelvo_protocol::JsonRpcRequest& request, std::int32_t code, std::string message) {
  JsonRpcResponse response = answer(request);
  response.error = JsonRpcError{code, std::move(message), std::nullopt};
  return response;
}

}  // namespace

// The error is recognised by the system's text for EADDRINUSE within its message, so code that
// wraps it must keep that text in what().
bool pairing_port_is_occupied(const std::exception& error) {
  return std::strstr(error.what(), std::strerror(EADDRINUSE)) != nullptr;
}

RemotePanel::RemotePanel(std::shared_ptr<kelvo_app_server::AppServer> server, std::filesystem::path pairing_path,
                         std::optional<std::string> workspace, std::string listen, std::filesystem::path bind_file)
    : app_server_(std::move(server)),
      pairing_path_(std::move(pairing_path)),
      workspace_(std::move(workspace)),
      listen_(std::move(listen)),
      bind_file_(std::move(bind_file)) {}

RemotePanel::~RemotePanel() = default;

std::uint16_t RemotePanel::bound_port() const { return server_ ? server_->local_addr().port : 0; }

std::size_t RemotePanel::connected_clients() const {
  std::size_t count = server_ ? server_->connected_clients() : 0;
  for (const auto& stopped : stopped_) count += stopped.server->connected_clients();
  return count;
}

// Replaces the listener with one that admits the given token. The old one is stopped first, since
// listen_ may name the same fixed port. If listening then throws, server_ stays empty and
// listener_snapshot reports the panel as not running.
kelvo_base::Task<void> RemotePanel::start_with_token(kelvo_app_client::remote::token::RemoteToken token) {
  if (server_) {
    auto old = std::move(server_);
    auto stopping = old->stop();
    co_await std::move(stopping);
    // Its token no longer admits anyone: the sessions it admitted end too.
    old->close_connections(kelvo_app_server::remote::guard::kCredentialWithdrawn, "pairing token was replaced");
  }
  // So do those a stopped listener admitted with another token.
  for (auto& stopped : stopped_) {
    // Sessions under the same token carry on, so a stop followed by a start with the stored token
    // does not cut them off.
    if (stopped.token != token.value()) {
      stopped.server->close_connections(kelvo_app_server::remote::guard::kCredentialWithdrawn,
                                        "pairing token was replaced");
    }
  }
  std::erase_if(stopped_, [](const Stopped& stopped) { return stopped.server->connected_clients() == 0; });
  token_ = token.value();
  kelvo_app_client::remote::RemoteServerOptions options{listen_, std::move(token), {}, workspace_, std::nullopt,
                                                        false};
  auto listening = kelvo_app_server::remote::listen_remote_websocket_controller(app_server_, std::move(options));
  auto controller = co_await std::move(listening);
  server_ = std::make_unique<kelvo_app_server::remote::RemoteServerController>(std::move(controller));
  // Only the host is stored here; start() joins it to the port from the pairing file. A failed
  // write is reported but does not undo the listener, which is already serving.
  if (!bind_file_.empty()) {
    Json record = Json::object();
    record["host"] = host_of(listen_);
    try {
      kelvo_base::write_file_atomic(bind_file_, kelvo_base::to_json_string(record));
    } catch (const std::exception& error) {
      std::cerr << "Could not remember the remote-access bind: " << kelvo_base::error_chain_text(error) << "\n";
    }
  }
}

kelvo_base::Task<void> RemotePanel::stop_and_forget_bind() {
  auto stopping = stop();
  co_await std::move(stopping);
  if (!bind_file_.empty()) {
    // Without this file the next start() on a remembered port falls back to 127.0.0.1. The stored
    // port is not touched here.
    std::error_code ignored;
    std::filesystem::remove(bind_file_, ignored);
  }
}

// server_ is emptied before the wait, so until that ends the controller is in neither member. It
// goes to stopped_ only if clients remain, together with the token that admitted them, which
// start_with_token compares later.
kelvo_base::Task<void> RemotePanel::stop() {
  auto server = std::move(server_);
  if (server) {
    auto stopping = server->stop();
    co_await std::move(stopping);
    std::erase_if(stopped_, [](const Stopped& stopped) { return stopped.server->connected_clients() == 0; });
    if (server->connected_clients() > 0) stopped_.push_back(Stopped{std::move(server), token_});
  }
}

kelvo_base::Task<void> RemotePanel::start() {
  pairing::PersistedPairing stored = pairing::load_or_create_at(pairing_path_);
  auto token = pairing::token_of(stored);
  if (stored.port != 0 && listen_is_default()) {
    std::string previous = listen_;
    listen_ = "ws://" + read_bind_host(bind_file_).value_or("127.0.0.1") + ":" + std::to_string(stored.port);
    // Carries the failure out of the handler: co_await is not allowed inside a catch block, and
    // the second attempt has to await.
    std::optional<std::string> occupied;
    try {
      auto starting = start_with_token(token);
      co_await std::move(starting);
    } catch (const std::exception& error) {
      // Put back before the rethrow or the second attempt, so a port that failed does not stick in
      // listen_.
      listen_ = previous;
      if (!pairing_port_is_occupied(error)) throw;
      occupied = error.what();
    }
    if (occupied) {
      // Someone else holds the remembered port: an OS-chosen one serves,
      // and the stored port is kept for next time.
      auto again = start_with_token(token);
      co_await std::move(again);
      co_return;
    }
    remember_bound_port();
    co_return;
  }
  auto starting = start_with_token(token);
  co_await std::move(starting);
  remember_bound_port();
}

void RemotePanel::remember_bound_port_with(const std::function<void(std::uint16_t)>& remember) {
  if (!server_) return;
  if (!listen_.ends_with(":0") && !listen_.starts_with("ws://127.0.0.1:")) return;
  remember(bound_port());
}

void RemotePanel::remember_bound_port() {
  remember_bound_port_with([this](std::uint16_t port) { pairing::remember_port_at(pairing_path_, port); });
}

pairing::PersistedPairing RemotePanel::rotate_stored_pairing() { return pairing::rotate_at(pairing_path_); }

Json RemotePanel::listener_snapshot() const {
  Json snapshot = Json::object();
  if (!server_) {
    snapshot["running"] = Json(false);
    snapshot["connectUrls"] = Json::array();
    snapshot["tokenPreview"] = Json();
    snapshot["pairingUrl"] = Json();
    snapshot["pairUrl"] = Json();
    snapshot["pairingQr"] = Json();
    // Can be above zero with no listener running, through the sessions kept in stopped_.
    snapshot["connectedClients"] = Json(static_cast<std::uint64_t>(connected_clients()));
    snapshot["tlsWarning"] = Json();
    return snapshot;
  }
  kelvo_base::JsonArray urls;
  // Reachable beyond loopback when bound so, whatever addresses are listed.
  bool beyond_loopback = kelvo_app_server::remote::plaintext_warning(server_->local_addr()).has_value();
  for (const std::string& url : server_->connect_urls()) {
    urls.push_back(Json(url));
    if (!is_loopback_url(url)) beyond_loopback = true;
  }
  Json qr;
  try {
    qr = Json(kelvo_app_client::remote::pairing_ui::render_pairing_qr(server_->pairing_url()));
  } catch (const std::exception&) {
    // without a QR code the pairing URLs are still shown
  }
  snapshot["running"] = Json(true);
  snapshot["connectUrls"] = Json(std::move(urls));
  snapshot["tokenPreview"] = Json(server_->token_preview());
  snapshot["pairingUrl"] = Json(server_->pairing_url());
  snapshot["pairUrl"] = Json(server_->pair_url());
  snapshot["pairingQr"] = std::move(qr);
  snapshot["connectedClients"] = Json(static_cast<std::uint64_t>(connected_clients()));
  snapshot["tlsWarning"] = beyond_loopback ? Json(kTlsWarning) : Json();
  return snapshot;
}

kelvo_base::Task<std::size_t> DaemonPairing::remote_clients() {
  // Waiting for the lock keeps the count whole: in the middle of a stop the controller is in
  // neither server_ nor stopped_, and its clients would be missed.
  auto locking = remote_mutex_.lock();
  auto guard = co_await std::move(locking);
  co_return panel_->connected_clients();
}

kelvo_base::Task<Json> DaemonPairing::pairing_action(std::string action) {
  if (action == "status") co_return panel_->listener_snapshot();
  if (action == "start") {
    // Starting twice is harmless to clients: a running listener is left alone and just reported.
    if (!panel_->is_running()) {
      auto starting = panel_->start();
      co_await std::move(starting);
    }
    co_return panel_->listener_snapshot();
  }
  if (action == "rotate") {
    auto stored = panel_->rotate_stored_pairing();
    auto starting = panel_->start_with_token(pairing::token_of(stored));
    co_await std::move(starting);
    panel_->remember_bound_port();
    co_return panel_->listener_snapshot();
  }
  // "stop"
  auto stopping = panel_->stop_and_forget_bind();
  co_await std::move(stopping);
  co_return panel_->listener_snapshot();
}

kelvo_base::Task<JsonRpcResponse> DaemonPairing::request(kelvo_protocol::JsonRpcRequest request) {
  // Handled before the lock is taken, so a queue call does not wait for a pairing action to
  // finish.
  if (request.method == "desktop/queue") {
    std::optional<std::string> error;
    Json result;
    try {
      auto asking = queue_->request(request.params);
      result = co_await std::move(asking);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) co_return failure(request, -32000, std::move(*error));
    JsonRpcResponse response = answer(request);
    response.result = std::move(result);
    co_return response;
  }
  auto locking = remote_mutex_.lock();
  // The guard lives in the coroutine frame and so stays held across the awaits below, until the
  // request is answered.
  auto guard = co_await std::move(locking);
  if (request.method != "desktop/pairing") co_return failure(request, -32601, "Unknown desktop method");
  const Json* action = request.params && request.params->is_object() ? request.params->find("action") : nullptr;
  std::string name = action && action->is_string() ? action->get_string() : std::string();
  // pairing_action takes whatever is left as "stop", so without this check a mistyped action would
  // shut the listener down. A missing or non-string action arrives as an empty name and is refused
  // too.
  if (name != "status" && name != "start" && name != "rotate" && name != "stop") {
    co_return failure(request, -32602, "Unknown pairing action");
  }
  std::optional<std::string> error;
  Json result;
  try {
    auto acting = pairing_action(name);
    result = co_await std::move(acting);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) co_return failure(request, -32000, std::move(*error));
  JsonRpcResponse response = answer(request);
  response.result = std::move(result);
  co_return response;
}

}  // namespace kelvo::desktop_daemon
