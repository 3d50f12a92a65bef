// "remote-pairing.json" in the configuration folder: the remote-access token
// and the port the listener last bound with the host it was bound on, so
// that a paired phone or browser keeps working after a restart. Written
// atomically, mode 0600. Files written before the host was kept read with
// no host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_app_client/remote/token.hpp"

namespace kelvo_app_client::remote::pairing {

struct PersistedPairing {
  std::string token;
  std::uint16_t port = 0;
  // The listen address's host ("0.0.0.0", "127.0.0.1", "[::]"); none when
  // not known. A damaged one reads as none, the token and port still count.
  std::optional<std::string> host{};
  friend bool operator==(const PersistedPairing&, const PersistedPairing&) = default;
};

std::filesystem::path default_path();
// None for a missing, unreadable or damaged file, or an empty token.
std::optional<PersistedPairing> read_from(const std::filesystem::path& path);
void write_to(const std::filesystem::path& path, const PersistedPairing& pairing);
bool exists();
PersistedPairing load_or_create_at(const std::filesystem::path& path);
PersistedPairing load_or_create();
PersistedPairing rotate_at(const std::filesystem::path& path);
PersistedPairing rotate();
void remember_port_at(const std::filesystem::path& path, std::uint16_t port);
void remember_port(std::uint16_t port);
// Stores the port and, when given, the host; the file is rewritten only
// when something changed.
void remember_listener_at(const std::filesystem::path& path, std::uint16_t port, std::optional<std::string> host);
// The host of a "ws://HOST:PORT" listen address; none for another form.
std::optional<std::string> listen_host(std::string_view listen);
token::RemoteToken token_of(const PersistedPairing& pairing);

}  // namespace kelvo_app_client::remote::pairing
