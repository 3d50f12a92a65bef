// What a user is shown to pair a client with the remote listener: the deep
// link a companion app opens, the web pairing URL for a browser on this
// machine, and the plain-text view the app-server subcommand prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_app_client::remote::pairing_ui {

struct RemotePairingPayload {
  std::string url;
  std::string token;
  std::optional<std::string> workspace;
};

RemotePairingPayload pairing_payload(std::string primary_url, std::string token, std::optional<std::string> workspace);
kelvo_base::Json payload_json(const RemotePairingPayload& payload);
// "kelvo://connect?payload=" + URL-safe base64 of the compact payload.
std::string pairing_deep_link(const RemotePairingPayload& payload);
// "http://127.0.0.1:<port>/pair#kelvo-pair=<base64 of endpoint and token>".
std::string pairing_web_url(std::uint16_t bound_port, const std::string& token);

// The QR code drawn with half-block characters. Throws kelvo_base::Error
// when no QR encoder is built in or the text does not fit.
std::string render_pairing_qr(const std::string& text);

struct TerminalPairingView {
  std::string pairing_url;
  std::vector<std::string> connect_urls;
  std::string token_preview;
};
std::string render_terminal_pairing(const TerminalPairingView& view);

}  // namespace kelvo_app_client::remote::pairing_ui
