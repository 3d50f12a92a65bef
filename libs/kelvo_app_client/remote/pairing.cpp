/*
 * Keeps a pairing, made of a token, a port and an optional listen host, in one small JSON file.
 * The functions that take a path do the work, and the short forms apply them to default_path().
 * Updates load the whole pairing, change a copy and write the file anew. A damaged file reads as
 * no pairing, so the next load-or-create call replaces it with a fresh token.
 */
#include "kelvo_app_client/remote/pairing.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_app_client::remote::pairing {

std::filesystem::path default_path() {
  std::filesystem::path dir;
  // The first variable that is set and not empty wins. Without any of them the folder is relative
  // to the working directory.
  if (const char* config = std::getenv("KELVO_CONFIG_DIR"); config && *config) {
    dir = config;
  } else if (const char* data = std::getenv("KELVO_DATA_DIR"); data && *data) {
    dir = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::filesystem::path(home) / ".kelvo";
  } else {
    dir = ".kelvo";
  }
  return dir / "remote-pairing.json";
}

namespace {

// A host as a listen address holds it: a name, an IPv4 address or a
// bracketed IPv6 one. Anything else would make a listen address of another
// shape out of a damaged file.
bool is_listen_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-:[]") ==
         std::string_view::npos;
}

}  // namespace

std::optional<std::string> listen_host(std::string_view listen) {
  constexpr std::string_view kScheme = "ws://";
  if (!listen.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = listen.substr(kScheme.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, colon);
  if (!is_listen_host(host)) return std::nullopt;
  return std::string(host);
}

std::optional<PersistedPairing> read_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    kelvo_base::Json value = kelvo_base::parse_json(text.str());
    if (!value.is_object()) return std::nullopt;
    const kelvo_base::Json* token = value.find("token");
    if (!token || !token->is_string() || token->get_string().empty()) return std::nullopt;
    // Port 0 stands for a missing or null port.
    PersistedPairing pairing{token->get_string(), 0};
    if (const kelvo_base::Json* port = value.find("port"); port && !port->is_null()) {
      auto number = port->as_u64();
      // Rejected before the cast, which would turn 65536 into 0.
      if (!number || *number > 65535) return std::nullopt;
      pairing.port = static_cast<std::uint16_t>(*number);
    }
    // An unfit host is only left out, unlike a bad token or port, which discards the whole
    // pairing.
    if (const kelvo_base::Json* host = value.find("host"); host && host->is_string() && is_listen_host(host->get_string())) {
      pairing.host = host->get_string();
    }
    return pairing;
  } catch (...) {
    // an unreadable pairing counts as none: the user pairs again
    return std::nullopt;
  }
}

void write_to(const std::filesystem::path& path, const PersistedPairing& pairing) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::string token_json;
  // Written through the JSON writer so that quotes and control characters in the value are
  // escaped.
  kelvo_base::write_json_string(token_json, pairing.token);
  std::string text = "{\n  \"token\": " + token_json + ",\n  \"port\": " + std::to_string(pairing.port);
  if (pairing.host) {
    std::string host_json;
    kelvo_base::write_json_string(host_json, *pairing.host);
    text += ",\n  \"host\": " + host_json;
  }
  text += "\n}";
  // Atomic and owner-only from the first byte: the file holds a credential.
  kelvo_base::write_file_atomic(path, text, 0600);
}

// Parses the file, so one that is present but damaged counts as absent.
bool exists() { return read_from(default_path()).has_value(); }

PersistedPairing load_or_create_at(const std::filesystem::path& path) {
  // A stored pairing is returned without touching the file.
  if (auto stored = read_from(path)) return *stored;
  PersistedPairing fresh{token::generate_token_text(), 0};
  write_to(path, fresh);
  return fresh;
}

PersistedPairing load_or_create() { return load_or_create_at(default_path()); }

PersistedPairing rotate_at(const std::filesystem::path& path) {
  // Nothing is read first: the remembered port and host go away together with the old token.
  PersistedPairing fresh{token::generate_token_text(), 0};
  write_to(path, fresh);
  return fresh;
}

PersistedPairing rotate() { return rotate_at(default_path()); }

void remember_port_at(const std::filesystem::path& path, std::uint16_t port) {
  PersistedPairing pairing = load_or_create_at(path);
  // An unchanged port causes no write. If there was no pairing, the call above has already created
  // one.
  if (pairing.port == port) return;
  pairing.port = port;
  write_to(path, pairing);
}

void remember_port(std::uint16_t port) { remember_port_at(default_path(), port); }

void remember_listener_at(const std::filesystem::path& path, std::uint16_t port, std::optional<std::string> host) {
  PersistedPairing pairing = load_or_create_at(path);
  PersistedPairing wanted = pairing;
  wanted.port = port;
  // A missing or unfit host leaves the stored one in place, so a caller that knows only the port
  // does not erase it.
  if (host && is_listen_host(*host)) wanted.host = std::move(host);
  // Comparing whole pairings means the file is rewritten only when the port or the host really
  // changed.
  if (wanted == pairing) return;
  write_to(path, wanted);
}

token::RemoteToken token_of(const PersistedPairing& pairing) { return token::RemoteToken(pairing.token); }

}  // namespace kelvo_app_client::remote::pairing
