// What keeps the remote listener and the agent node serving under attack:
// the accept loops' back-off after a failed accept (out of descriptors, say),
// caps on connections that have not authenticated yet, per peer address and
// overall, and the register of open connections through which revoked or
// superseded sessions are closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel.hpp"

namespace kelvo_app_server::remote::guard {

// The key of a peer address for per-address limits: the IP address as text,
// an IPv4 address mapped into IPv6 written as IPv4.
std::string client_key(const std::string& ip);

// After a failed accept the loop waits 10 ms, doubling to 1 s while the
// failures go on, and logs once per burst; a successful accept ends it.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMost{1000};

  // `log` gets one line per burst.
  explicit AcceptBackoff(std::string who, std::function<void(const std::string&)> log = {});

  // The pause before the next accept.
  std::chrono::milliseconds failed(const std::string& error);
  void succeeded() noexcept;

 private:
  std::string who_;
  std::function<void(const std::string&)> log_;
  std::chrono::milliseconds next_ = kFirst;
  bool in_burst_ = false;
};

// The top of the descriptor table that accepted connections may not take:
// the process keeps it for its own files, its log and the commands it runs
// while a flood of connections holds the rest, and a table that never fills
// also keeps the sanitizer builds' type checks working (they need two free
// descriptors). Descriptors are handed out lowest first, so a connection
// given one of these means fewer than that many are free: the loop closes it
// and backs off as if the accept had failed.
std::size_t kept_descriptors(std::uint64_t table_size) noexcept;
// Whether `fd` lies in that top of a table of `table_size` descriptors.
bool in_kept_descriptors(int fd, std::uint64_t table_size) noexcept;
// This process's table: its soft limit on open files; none when unlimited.
std::optional<std::uint64_t> descriptor_table_size() noexcept;

// A few descriptors held back (on /dev/null) so that a process whose table
// fills up all the same (its own work took the kept top) keeps some for its
// own files (and its log): given back when an accept finds the table full,
// taken again before the loop accepts anything more.
class DescriptorReserve {
 public:
  static constexpr std::size_t kCount = 8;
  DescriptorReserve() { restore(); }
  ~DescriptorReserve() { release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;
  bool held() const noexcept { return !fds_.empty(); }
  void release() noexcept;
  // All of them or none.
  bool restore() noexcept;
  // Whether an accept failed for want of descriptors.
  static bool is_exhaustion(int error_number) noexcept;

 private:
  std::vector<int> fds_;
};

// Connections that have not passed their handshake yet, counted per peer
// address and overall. A connection past either cap is closed at accept, so
// a flood of silent connections cannot take the descriptors of
// authenticated users.
class HandshakeSlots {
 public:
  struct Limits {
    std::size_t per_address = 16;
    std::size_t overall = 256;
  };
  // The overall cap is at most a quarter of the descriptor limit.
  static Limits default_limits();

  explicit HandshakeSlots(Limits limits = default_limits()) : limits_(limits) {}

  // Held by a connection until it authenticated (or ended).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() noexcept;

   private:
    friend class HandshakeSlots;
    Slot(std::shared_ptr<HandshakeSlots> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    std::shared_ptr<HandshakeSlots> owner_;
    std::string key_;
  };

  // None when the address or everyone is at the cap.
  static std::optional<Slot> try_take(const std::shared_ptr<HandshakeSlots>& slots, const std::string& key);
  std::size_t in_use() const;
  const Limits& limits() const noexcept { return limits_; }

 private:
  void give_back(const std::string& key) noexcept;

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> per_address_;
  std::size_t total_ = 0;
};

// The open, authenticated connections of one listener, each with a key (the
// controller's fingerprint on the agent node) and a way to close it with a
// WebSocket close code.
class ConnectionRegistry {
 public:
  using Closer = std::function<void(std::uint16_t code, const std::string& reason)>;

  std::uint64_t add(std::string key, Closer closer);
  void remove(std::uint64_t id) noexcept;
  // Closes every connection whose key `drop` selects; how many.
  std::size_t close_if(const std::function<bool(const std::string& key)>& drop, std::uint16_t code,
                       const std::string& reason);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    Closer closer;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// The time limits of a connection's handshake, the same on every listener:
// a connection that sends no byte within `first_byte` is cut (a silent one
// holds its slot no longer than that), and one whose whole handshake has not
// ended within `handshake` too (a slow header). An end or a reset of the
// peer frees the connection at once. KELVO_REMOTE_FIRST_BYTE_TIMEOUT_MS and
// KELVO_REMOTE_HANDSHAKE_TIMEOUT_MS, in milliseconds, replace them.
struct HandshakeLimits {
  static constexpr std::chrono::seconds kFirstByte{5};
  std::chrono::steady_clock::duration first_byte = kFirstByte;
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
};
HandshakeLimits handshake_limits(std::chrono::steady_clock::duration handshake,
                                 std::chrono::steady_clock::duration first_byte = HandshakeLimits::kFirstByte);

// Waits until the socket has a byte to read or its peer ended, for at most
// `limit`; false when the limit passed first. Nothing is read. The socket's
// executor must be the caller's (a strand).
kelvo_base::Task<bool> await_first_byte(boost::asio::ip::tcp::socket& socket,
                                        std::chrono::steady_clock::duration limit);

// A listener's accept loop: hands every accepted socket to `take` until
// `stop` fires (a value, or its sender dropped), the task is aborted or
// `take` answers false. A failed accept never ends it: the loop waits with
// the back-off (logged as `who`) and, when the table was full, accepts again
// only once its descriptor reserve is back. A socket given one of the kept
// descriptors is closed at once and counts as a failed accept.
kelvo_base::Task<void> accept_until_stopped(boost::asio::ip::tcp::acceptor& acceptor,
                                            kelvo_base::OneshotReceiver<bool>& stop, std::string who,
                                            std::function<bool(boost::asio::ip::tcp::socket)> take);

// "Policy violation": a session whose credential was withdrawn.
inline constexpr std::uint16_t kCredentialWithdrawn = 1008;

}  // namespace kelvo_app_server::remote::guard
