#include "kelvo_app_server/remote/guard.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <iostream>
#include <vector>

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
  if (held()) return true;
  for (std::size_t i = 0; i < kCount; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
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

HandshakeSlots::Limits HandshakeSlots::default_limits() {
  Limits limits;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.overall = std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 4), 4, limits.overall);
    limits.per_address = std::min(limits.per_address, limits.overall);
  }
  return limits;
}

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
  if (auto owner = std::move(owner_)) owner->give_back(key_);
}

std::optional<HandshakeSlots::Slot> HandshakeSlots::try_take(const std::shared_ptr<HandshakeSlots>& slots,
                                                             const std::string& key) {
  std::lock_guard lock(slots->mutex_);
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
  if (--found->second == 0) per_address_.erase(found);
  --total_;
}

std::size_t HandshakeSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return total_;
}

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
      if (drop(entry.key)) closing.push_back(entry.closer);
    }
  }
  // Outside the lock: a closer may end its connection, which removes it.
  for (auto& closer : closing) closer(code, reason);
  return closing.size();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kelvo_app_server::remote::guard
