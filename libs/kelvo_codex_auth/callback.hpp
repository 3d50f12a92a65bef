// The local OAuth callback: listens on 127.0.0.1 and [::1] (the redirect URI
// names "localhost", which a browser may resolve either way) and waits for
// the browser to come back to "/auth/callback". Requests for other paths
// (favicon probes, port scanners) are answered 404 and the wait goes on, and
// so is a callback that does not carry the sign-in's own state: any page
// the user has open can send one (an <img> is enough), and it must neither
// end the sign-in nor take the place of the real redirect.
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

  // Serves requests until one reaches "/auth/callback" with `state`: with a
  // code it answers "Connected to Codex. You can close this tab." and
  // returns it; without one it answers "Codex sign-in failed." and throws
  // "missing authorization code". A callback with another state, or none,
  // is answered 400 with a short page and the wait goes on. Throws "timed
  // out waiting for the sign-in callback" after `timeout`. The listener is
  // closed when this returns.
  virtual kelvo_base::Task<CallbackResult> wait(std::chrono::steady_clock::duration timeout,
                                                std::string state) = 0;
};

// The answer written for a callback: status line, headers, body.
std::string callback_answer(std::string_view body);

// The answer to a callback whose state is not the sign-in's.
std::string foreign_callback_answer();

}  // namespace kelvo_codex_auth
