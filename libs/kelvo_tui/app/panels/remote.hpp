// What the remote-access panel shows: the state of the WebSocket listener
// through which a phone or another local client reaches the app server, and
// the text lines that the panel, "/remote" and the Chrome panel draw of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_tui::app::remote {

inline constexpr std::string_view kTlsWarning =
    "LAN remote app-server uses bearer auth without TLS; prefer Tailscale or a trusted network.";

// Never the token itself: only its preview.
struct RemotePanelSnapshot {
  bool running = false;
  std::vector<std::string> connect_urls;
  std::optional<std::string> token_preview;
  std::optional<std::string> pairing_url;
  std::optional<std::string> pair_url;
  std::optional<std::string> pairing_qr;
  std::uint64_t connected_clients = 0;
  std::optional<std::string> tls_warning;
  friend bool operator==(const RemotePanelSnapshot&, const RemotePanelSnapshot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemotePanelSnapshot>) {
  using kelvo_base::field;
  using S = RemotePanelSnapshot;
  return kelvo_base::record<S>("RemotePanelSnapshot", field("running", &S::running),
                               field("connectUrls", &S::connect_urls), field("tokenPreview", &S::token_preview),
                               field("pairingUrl", &S::pairing_url), field("pairUrl", &S::pair_url),
                               field("pairingQr", &S::pairing_qr), field("connectedClients", &S::connected_clients),
                               field("tlsWarning", &S::tls_warning));
}

// 0 for the shared address space 100.64.0.0/10, 2 for loopback, else 1.
int remote_url_rank(std::string_view url);
// Sorted stably by (rank, URL bytes).
void sort_connect_urls(std::vector<std::string>& urls);
// The warning when any URL is reachable beyond loopback; none otherwise.
std::optional<std::string> tls_warning_for(const std::vector<std::string>& urls);
// Two lines when stopped; else state, clients, token, URLs, pairing, QR, warning.
std::vector<std::string> render_remote_panel_lines(const RemotePanelSnapshot& snapshot);
// First 8, "…", last 8 characters of a fingerprint longer than 16.
std::string short_fingerprint(std::string_view fingerprint);

}  // namespace kelvo_tui::app::remote
