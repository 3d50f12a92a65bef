// What starts a remote WebSocket listener (the listener itself lives in the
// app-server library).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/remote/token.hpp"

namespace kelvo_app_client::remote {

struct RemoteServerOptions {
  std::string listen;  // "ws://" + IP socket address; port 0 picks one
  token::RemoteToken token;
  std::vector<std::string> allowed_origins;  // empty: every origin
  std::optional<std::string> workspace;
  std::optional<std::chrono::seconds> token_ttl;
  bool print_qr = true;
  // Upgrade handshakes that take longer are dropped, and connections that
  // send no byte within the first limit.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration first_byte_timeout = std::chrono::seconds(5);
  std::size_t outgoing_limit = 4096;
  // The clock of the bearer back-off; the steady clock when unset.
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
};

}  // namespace kelvo_app_client::remote
