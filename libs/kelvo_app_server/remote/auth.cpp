/*
 * Checks whether request headers carry the expected token, and separately counts failures per
 * client to work out how long each is held back. Nothing here ties the two together, so the order
 * is the caller's: held_back before the check, then record_failure or reset by its outcome. The
 * token check only reads its digest and expiry and takes no lock, while the back-off table is
 * changed by its calls and guarded by a mutex.
 */
#include "kelvo_app_server/remote/auth.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace kelvo_app_server::remote::auth {
namespace {

// Gives the 32 raw bytes, not hex. They may include zero bytes, hence the explicit length.
std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// An empty value passes; bytes from 0x80 up do not.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

// Folds only A to Z, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The views point into `headers`, which must outlive them. "kelvo.remote.v1, bearer.x" gives two
// trimmed items; empty pieces are kept as empty items. Only the first header of the name is read.
std::vector<std::string_view> protocol_items(const Headers& headers) {
  std::vector<std::string_view> items;
  const std::string* value = first_header(headers, "sec-websocket-protocol");
  if (!value || !visible_ascii(*value)) return items;
  std::string_view rest = *value;
  for (;;) {
    auto comma = rest.find(',');
    // For the last item `comma` is npos, and substr then takes all that is left.
    items.push_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

// The pointer is into `headers` and lasts only while they are unchanged.
const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

// Keeps the token's digest rather than its text. Without `expires_at` the token does not expire.
RemoteAuth RemoteAuth::enabled_until(const kelvo_app_client::remote::token::RemoteToken& token,
                                     std::optional<kelvo_base::DateTime> expires_at) {
  RemoteAuth auth;
  auth.token_digest_ = sha256(token.value());
  auth.expires_at_ = expires_at;
  return auth;
}

bool RemoteAuth::verify_request(const Headers& headers) const {
  return verify_request_at(headers, kelvo_base::DateTime::now_utc());
}

// The instant of expiry already counts as expired. A header starting with exactly "Bearer "
// decides alone: if its token is wrong, the subprotocol items are not tried. Any other
// authorization value falls through to them.
bool RemoteAuth::verify_request_at(const Headers& headers, kelvo_base::DateTime now) const {
  if (expires_at_ && now >= *expires_at_) return false;
  std::optional<std::string_view> presented;
  const std::string* authorization = first_header(headers, "authorization");
  if (authorization && visible_ascii(*authorization) && authorization->rfind("Bearer ", 0) == 0) {
    presented = std::string_view(*authorization).substr(7);
  } else {
    for (std::string_view item : protocol_items(headers)) {
      if (item.rfind("bearer.", 0) == 0) {
        // This view is of the header's own text, so it stays valid after the loop's temporary
        // vector is gone.
        presented = item.substr(7);
        break;
      }
    }
  }
  if (!presented) return false;
  std::string digest = sha256(*presented);
  // Differences are gathered without an early exit, so the time does not tell where the first one
  // is. token_digest_ must hold 32 bytes, as enabled_until leaves it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) diff |= static_cast<unsigned char>(digest[i] ^ token_digest_[i]);
  return diff == 0;
}

bool request_supports_remote_protocol(const Headers& headers) {
  for (std::string_view item : protocol_items(headers)) {
    if (item == "kelvo.remote.v1") return true;
  }
  return false;
}

// Needs mutex_ held. Makes room for one new client, so the insert that follows cannot take the
// table past kMaxClients.
void RemoteAuthBackoff::forget_idle_locked(Clock::time_point now) {
  // At most once a second: many new addresses must not each cost a sweep.
  if (now - last_sweep_ >= std::chrono::seconds(1) || now < last_sweep_) {
    // A `now` before the last sweep also lands here; otherwise sweeps would pause until time
    // caught up with the old mark.
    last_sweep_ = now;
    std::erase_if(entries_, [&](const auto& entry) {
      return now - entry.second.last > kIdleForget && now >= entry.second.held_until;
    });
  }
  if (entries_.size() < kMaxClients) return;
  // Full of recent clients (many addresses): the least recently seen goes.
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  entries_.erase(oldest);
}

std::optional<std::chrono::seconds> RemoteAuthBackoff::record_failure(const std::string& client,
                                                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(client);
  // The sweep's own test, repeated because a sweep runs only for new clients and at most once a
  // second.
  if (found != entries_.end() && now - found->second.last > kIdleForget && now >= found->second.held_until) {
    entries_.erase(found);  // idle long enough: starts again
    found = entries_.end();
  }
  // Erases only when the client has no entry, so a valid `found` is never invalidated.
  if (found == entries_.end()) forget_idle_locked(now);
  Entry& entry = found != entries_.end() ? found->second : entries_[client];
  // Stops at the maximum; wrapping to 0 would end the back-off.
  if (entry.failures < UINT32_MAX) ++entry.failures;
  entry.last = now;
  if (entry.failures <= 2) return std::nullopt;
  // The third failure gives 1 second, the fourth 2, then 4, 8 and 16; from the eighth on it stays
  // at 32.
  std::chrono::seconds delay(1u << std::min<std::uint32_t>(entry.failures - 3, 5));
  entry.held_until = now + delay;
  return delay;
}

std::optional<std::chrono::seconds> RemoteAuthBackoff::held_back(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(client);
  if (found == entries_.end() || now >= found->second.held_until) return std::nullopt;
  // Keeps the entry from counting as idle but does not extend the hold. With 2.3 seconds left the
  // answer is 3.
  found->second.last = now;
  auto left = found->second.held_until - now;
  auto whole = std::chrono::ceil<std::chrono::seconds>(left);
  return std::max(whole, std::chrono::seconds(1));
}

// Clears the count as well as the hold, so the next failure is a first one again.
void RemoteAuthBackoff::reset(const std::string& client) {
  std::lock_guard lock(mutex_);
  entries_.erase(client);
}

// May include idle clients that no sweep has removed yet.
std::size_t RemoteAuthBackoff::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kelvo_app_server::remote::auth
