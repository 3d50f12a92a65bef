// The local OAuth callback: listens on 127.0.0.1 and [::1] (the redirect URI
// names "localhost", which a browser may resolve either way) and waits for
// the browser to come back to "/auth/callback". Requests for other paths
// (favicon probes, port scanners) are answered 404 and the wait goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_codex_auth {

struct CallbackResult {
  std::string code;
  std::string state;  // empty when the request carried none
};

// The port is taken by another process.
class PortInUse : public kelvo_base::Error {
 public:
  explicit PortInUse(std::uint16_t port);
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::uint16_t port_;
};

class CallbackListener {
 public:
  // Binds 127.0.0.1:port (port 0 picks a free one) and, where the system
  // has IPv6 loopback, [::1] on the same port. Throws PortInUse or the bind
  // error.
  // The listener's sockets live on `executor`.
  static std::unique_ptr<CallbackListener> bind(const kelvo_base::Executor& executor, std::uint16_t port);
  virtual ~CallbackListener() = default;

  virtual std::uint16_t port() const = 0;

  // Serves requests until one reaches "/auth/callback": with a code it
  // answers "Connected to Codex. You can close this tab." and returns it;
  // without one it answers "Codex sign-in failed." and throws "missing
  // authorization code". Throws "timed out waiting for the sign-in callback"
  // after `timeout`. The listener is closed when this returns.
  virtual kelvo_base::Task<CallbackResult> wait(std::chrono::steady_clock::duration timeout) = 0;
};

// The answer written for a callback: status line, headers, body.
std::string callback_answer(std::string_view body);

}  // namespace kelvo_codex_auth
