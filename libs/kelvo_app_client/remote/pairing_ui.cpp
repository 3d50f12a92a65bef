/*
 * Turns a listener's address and token into the texts a client pairs with. For the companion app,
 * the payload goes through payload_json into the deep link; the browser URL carries its own
 * smaller object with just endpoint and token. Neither link needs percent-escaping, as the encoded
 * part uses only letters, digits, "-" and "_".
 */
#include "kelvo_app_client/remote/pairing_ui.hpp"

#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_client::remote::pairing_ui {

RemotePairingPayload pairing_payload(std::string primary_url, std::string token, std::optional<std::string> workspace) {
  return {std::move(primary_url), std::move(token), std::move(workspace)};
}

kelvo_base::Json payload_json(const RemotePairingPayload& payload) {
  kelvo_base::Json headers = kelvo_base::Json::object();
  headers["Authorization"] = "Bearer " + payload.token;
  kelvo_base::Json json = kelvo_base::Json::object();
  json["type"] = "kelvo.remote.v1";
  json["name"] = "Kelvo Tepo";
  json["url"] = payload.url;
  json["headers"] = std::move(headers);
  // A browser's WebSocket API can offer subprotocols but not set request headers, so the token is
  // carried in both forms.
  json["subprotocols"] = kelvo_base::Json::array({"kelvo.remote.v1", kelvo_base::Json("bearer." + payload.token)});
  // The key is present either way, null when no workspace is set.
  json["workspace"] = payload.workspace ? kelvo_base::Json(*payload.workspace) : kelvo_base::Json(nullptr);
  return json;
}

std::string pairing_deep_link(const RemotePairingPayload& payload) {
  return "kelvo://connect?payload=" + token::base64url_encode(kelvo_base::to_json_string(payload_json(payload)));
}

std::string pairing_web_url(std::uint16_t bound_port, const std::string& token) {
  std::string port = std::to_string(bound_port);
  kelvo_base::Json object = kelvo_base::Json::object();
  object["endpoint"] = "ws://127.0.0.1:" + port;
  object["token"] = token;
  // Browsers keep what follows "#" out of the HTTP request, so the token is not sent in the
  // request line.
  return "http://127.0.0.1:" + port + "/pair#kelvo-pair=" + token::base64url_encode(kelvo_base::to_json_string(object));
}

std::string render_terminal_pairing(const TerminalPairingView& view) {
  std::string out = "Remote app-server listening\n\n";
  // A failed QR costs only the picture: its reason is printed instead and the URLs below still
  // follow.
  try {
    out += render_pairing_qr(view.pairing_url);
  } catch (const std::exception& e) {
    out += std::string("QR unavailable: ") + e.what();
  }
  out += "\nurls:\n";
  for (std::size_t i = 0; i < view.connect_urls.size(); ++i) {
    if (i) out += "\n";
    out += "  " + view.connect_urls[i];
  }
  out += "\ntoken: " + view.token_preview;
  out += "\nconnect: " + view.pairing_url + "\n";
  return out;
}

}  // namespace kelvo_app_client::remote::pairing_ui
