// The bearer check of every WebSocket handshake on the remote listener: an
// "authorization: Bearer" header or a "bearer.<token>" subprotocol item,
// compared by digest in constant time, and an advertised back-off for
// clients that keep failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_app_server::remote::auth {

// Request headers in order, as received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (case-insensitive), if any.
const std::string* first_header(const Headers& headers, std::string_view name);

class RemoteAuth {
 public:
  static RemoteAuth enabled_until(const kelvo_app_client::remote::token::RemoteToken& token,
                                  std::optional<kelvo_base::DateTime> expires_at);
  bool verify_request(const Headers& headers) const;
  bool verify_request_at(const Headers& headers, kelvo_base::DateTime now) const;

 private:
  std::string token_digest_;
  std::optional<kelvo_base::DateTime> expires_at_;
};

// The client offers the "kelvo.remote.v1" subprotocol.
bool request_supports_remote_protocol(const Headers& headers);

// Failure counts per client IP. From the third failure in a row a client is
// held back: until its delay has passed it is refused without its token
// being looked at, so guessing from one address is slowed to the schedule
// instead of merely being told to wait. Entries idle for longer than the
// longest delay are forgotten, so the table cannot grow without bound.
class RemoteAuthBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kIdleForget{32};
  static constexpr std::size_t kMaxClients = 4096;

  // The delay to advertise ("retry-after"), from the third failure on; the
  // client is held back for that long.
  std::optional<std::chrono::seconds> record_failure(const std::string& client, Clock::time_point now = Clock::now());
  // While the client is held back: what is left of its delay, in whole
  // seconds rounded up. Asking counts as activity.
  std::optional<std::chrono::seconds> held_back(const std::string& client, Clock::time_point now = Clock::now());
  void reset(const std::string& client);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point last;
    Clock::time_point held_until;
  };
  void forget_idle_locked(Clock::time_point now);
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  Clock::time_point last_sweep_{};
};

}  // namespace kelvo_app_server::remote::auth
