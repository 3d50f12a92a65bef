// A loopback port on which a connection is refused for as long as this lives.
// A port taken from a closed server can be handed to another test's server
// started in parallel; a bound socket that does not listen keeps the port
// from anyone else and still refuses every connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace kelvo_base::testing {

// A socket bound to a free loopback port, listening or not, held for as long
// as this lives.
class LoopbackPort {
 public:
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  ~LoopbackPort() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

 protected:
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 64) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class RefusedPort : public LoopbackPort {
 public:
  RefusedPort() : LoopbackPort(false) {}
};

// A loopback port whose connections the system takes (into the listen
// backlog) and on which nothing is ever said: a server or proxy that hangs
// before its first byte, be it a TLS handshake or a CONNECT answer.
class SilentPort : public LoopbackPort {
 public:
  SilentPort() : LoopbackPort(true) {}
};

}  // namespace kelvo_base::testing
