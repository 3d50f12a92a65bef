// "remote-pairing.json" in the configuration folder: the remote-access token
// and the port the listener last bound, so that a paired phone or browser
// keeps working after a restart. Written atomically, mode 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_app_client/remote/token.hpp"

namespace kelvo_app_client::remote::pairing {

struct PersistedPairing {
  std::string token;
  std::uint16_t port = 0;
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
token::RemoteToken token_of(const PersistedPairing& pairing);

}  // namespace kelvo_app_client::remote::pairing
