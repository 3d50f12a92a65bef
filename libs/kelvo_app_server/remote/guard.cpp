/*
 * Guards a listener's accept path and the bookkeeping of its connections. The accept loop races
 * each accept against the stop signal, passes good sockets to its callback and turns failures,
 * including a socket numbered too high in the descriptor table, into a growing pause. Handshake
 * slots and the connection registry are shared between tasks, so each guards its maps with a mutex
 * of its own. A slot gives its place back when it is released or destroyed, while a registry entry
 * stays until remove is called with its id.
 */
#include "kelvo_app_server/remote/guard.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <vector>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_server::remote::guard {

std::string client_key(const std::string& ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

AcceptBackoff::AcceptBackoff(std::string who, std::function<void(const std::string&)> log)
    : who_(std::move(who)), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { std::cerr << line << std::endl; };
}

std::chrono::milliseconds AcceptBackoff::failed(const std::string& error) {
  if (!in_burst_) {
    in_burst_ = true;
    log_(who_ + ": accepting a connection failed (" + error + "); retrying with a back-off of up to 1 s");
  }
  // Returns the current pause and doubles it for the next call: 10, 20, 40 and so on to 640, then
  // 1000 from the eighth failure in a row, since 1280 is cut to kMost.
  auto pause = next_;
  next_ = std::min(next_ * 2, kMost);
  return pause;
}

void AcceptBackoff::succeeded() noexcept {
  in_burst_ = false;
  next_ = kFirst;
}

void DescriptorReserve::release() noexcept {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

bool DescriptorReserve::restore() noexcept {
  // Already held counts as success, so a repeated call opens nothing more.
  if (held()) return true;
  for (std::size_t i = 0; i < kCount; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Gives back the ones opened so far; held() tests for a non-empty list and would otherwise
      // take a partial reserve for a whole one.
      release();
      return false;
    }
    fds_.push_back(fd);
  }
  return true;
}

bool DescriptorReserve::is_exhaustion(int error_number) noexcept {
  return error_number == EMFILE || error_number == ENFILE;
}

// An eighth of the table, but no fewer than 8 and no more than 256: 1024 gives 128, 40 gives 8 and
// 4096 gives 256.
std::size_t kept_descriptors(std::uint64_t table_size) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(table_size / 8, 8, 256));
}

bool in_kept_descriptors(int fd, std::uint64_t table_size) noexcept {
  if (fd < 0) return false;
  auto kept = kept_descriptors(table_size);
  // With a table of 1024 the kept part starts at descriptor 896. The first test covers a table no
  // larger than the kept part, where the unsigned subtraction could wrap round.
  return table_size <= kept || static_cast<std::uint64_t>(fd) >= table_size - kept;
}

std::optional<std::uint64_t> descriptor_table_size() noexcept {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(files.rlim_cur);
}

HandshakeSlots::Limits HandshakeSlots::default_limits() {
  Limits limits;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 gives 256 overall; a limit of 8 gives 4, and the cap per address then comes
    // down to 4 as well, so that it does not exceed the overall one.
    limits.overall = std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 4), 4, limits.overall);
    limits.per_address = std::min(limits.per_address, limits.overall);
  }
  return limits;
}

// Moving the owner leaves the source's pointer null, so its destructor gives nothing back and the
// place is counted once.
HandshakeSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), key_(std::move(other.key_)) {}

HandshakeSlots::Slot& HandshakeSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void HandshakeSlots::Slot::release() noexcept {
  // Moving the owner out first makes a second release do nothing, and the local pointer keeps the
  // slots alive until give_back has unlocked their mutex.
  if (auto owner = std::move(owner_)) owner->give_back(key_);
}

std::optional<HandshakeSlots::Slot> HandshakeSlots::try_take(const std::shared_ptr<HandshakeSlots>& slots,
                                                             const std::string& key) {
  std::lock_guard lock(slots->mutex_);
  // Tested before the map is touched, so a refusal at the overall cap adds no entry for a new
  // address.
  if (slots->total_ >= slots->limits_.overall) return std::nullopt;
  std::size_t& mine = slots->per_address_[key];
  if (mine >= slots->limits_.per_address) return std::nullopt;
  ++mine;
  ++slots->total_;
  return Slot(slots, key);
}

void HandshakeSlots::give_back(const std::string& key) noexcept {
  std::lock_guard lock(mutex_);
  auto found = per_address_.find(key);
  if (found == per_address_.end()) return;
  // An address whose count falls to zero is erased, so the map does not grow with each address
  // ever seen.
  if (--found->second == 0) per_address_.erase(found);
  --total_;
}

std::size_t HandshakeSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// Ids count up from 1 and are not reused, so a late remove cannot hit a newer connection.
std::uint64_t ConnectionRegistry::add(std::string key, Closer closer) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(key), std::move(closer)});
  return id;
}

void ConnectionRegistry::remove(std::uint64_t id) noexcept {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t ConnectionRegistry::close_if(const std::function<bool(const std::string&)>& drop, std::uint16_t code,
                                         const std::string& reason) {
  std::vector<Closer> closing;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      // The predicate runs under the lock and must not call back into this registry, as the mutex
      // is not recursive. The closers are copied because their entries may be gone by the time
      // they run.
      if (drop(entry.key)) closing.push_back(entry.closer);
    }
  }
  // Outside the lock: a closer may end its connection, which removes it.
  for (auto& closer : closing) closer(code, reason);
  // Counts the closers called, not the connections that have ended by now.
  return closing.size();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// Takes whole decimal milliseconds from 1 to 3,600,000, one hour. Unset, empty, zero, overflowing
// or trailing text such as "5s" gives none, and the caller's default stands.
std::optional<std::chrono::milliseconds> limit_from_env(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  // Cleared first, because strtoull reports overflow through errno and leaves it alone on success.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 3'600'000) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

HandshakeLimits handshake_limits(std::chrono::steady_clock::duration handshake,
                                 std::chrono::steady_clock::duration first_byte) {
  HandshakeLimits limits;
  limits.handshake = limit_from_env("KELVO_REMOTE_HANDSHAKE_TIMEOUT_MS").value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(handshake));
  limits.first_byte = limit_from_env("KELVO_REMOTE_FIRST_BYTE_TIMEOUT_MS").value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(first_byte));
  // The first byte is part of the handshake, so its limit cannot be the longer one: 60 s against a
  // handshake of 30 s becomes 30 s.
  limits.first_byte = std::min(limits.first_byte, limits.handshake);
  return limits;
}

kelvo_base::Task<bool> await_first_byte(boost::asio::ip::tcp::socket& socket,
                                        std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  // A timer that cancels the wait, rather than a race of the two: the wait
  // for readability ends on data, on the peer's end and on a reset alike.
  // Both handlers run on the caller's strand; the flags keep the timer's
  // from touching the socket once the wait is over.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The flags live on the heap because a cancelled timer's handler may still run after this
  // coroutine's frame is gone.
  auto waiting = std::make_shared<bool>(true);
  auto expired = std::make_shared<bool>(false);
  timer.async_wait([&socket, waiting, expired](const boost::system::error_code& error) {
    // A timer that has already fired can have its handler queued when cancel is called; it then
    // arrives without an error, and the flag is what stops it.
    if (error || !*waiting) return;
    *expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  boost::system::error_code ec;
  co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  *waiting = false;
  timer.cancel();
  // A reset or another socket error still answers true: the caller meets it at its next read.
  co_return !*expired && ec != asio::error::operation_aborted;
}

namespace {

// False when the stop signal came first.
kelvo_base::Task<bool> rest(std::chrono::milliseconds pause, kelvo_base::OneshotReceiver<bool>& stop) {
  auto resting = kelvo_base::sleep(pause);
  kelvo_base::QuietWait stopping(stop.settled_or_cancelled());
  auto rested = co_await kelvo_base::select(std::move(resting), std::move(stopping));
  co_return rested.index() == 0;
}

}  // namespace

kelvo_base::Task<void> accept_until_stopped(boost::asio::ip::tcp::acceptor& acceptor,
                                            kelvo_base::OneshotReceiver<bool>& stop, std::string who,
                                            std::function<bool(boost::asio::ip::tcp::socket)> take) {
  namespace asio = boost::asio;
  AcceptBackoff backoff(std::move(who));
  DescriptorReserve reserve;
  for (;;) {
    std::optional<std::string> failure;
    // After a full table the reserve must be whole again before the next accept. If it cannot be,
    // the pass counts as a failure without accepting anything.
    if (!reserve.held() && !reserve.restore()) {
      failure = kelvo_base::os_error_message(EMFILE);
    } else {
      // A failed accept comes back as a code: an exception out of the race
      // with the stop signal would take the loop down with it.
      boost::system::error_code accept_error;
      auto accepting = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
      // The stop mostly loses to the next connection: it waits quietly.
      kelvo_base::QuietWait stopping(stop.settled_or_cancelled());
      std::optional<asio::ip::tcp::socket> socket;
      try {
        auto raced = co_await kelvo_base::select(std::move(accepting), std::move(stopping));
        // Index 1 is the stop signal; an aborted accept means the acceptor was cancelled or
        // closed, so trying again would be pointless.
        if (raced.index() == 1 || accept_error == asio::error::operation_aborted) co_return;
        if (accept_error) {
          failure = accept_error.message();
          // Out of descriptors: the reserve goes back, so that the process
          // keeps some for its own work while connections hold the rest.
          if (DescriptorReserve::is_exhaustion(accept_error.value())) reserve.release();
        } else {
          socket.emplace(std::move(std::get<0>(raced)));
        }
      } catch (...) {
        co_return;  // the task was aborted
      }
      // Read at each accept: the limit may be raised while the server runs.
      auto table = socket ? descriptor_table_size() : std::nullopt;
      if (table && in_kept_descriptors(socket->native_handle(), *table)) {
        boost::system::error_code ignored;
        socket->close(ignored);
        // Emptied so that the success branch below is skipped and the burst of failures goes on.
        socket.reset();
        failure = "Too many open files: the last " + std::to_string(kept_descriptors(*table)) + " of " +
                  std::to_string(*table) + " descriptors are kept for this server's own work";
      }
      if (socket) {
        backoff.succeeded();
        if (!take(std::move(*socket))) co_return;
        continue;
      }
    }
    // Each path that gets here has set `failure`, since an accepted socket has already left
    // through continue or co_return.
    auto resting = rest(backoff.failed(*failure), stop);
    if (!co_await std::move(resting)) co_return;
  }
}

}  // namespace kelvo_app_server::remote::guard
