#include "kelvo_ext_openai_responses/turn_state.hpp"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_openai_responses {

namespace {

constexpr std::size_t kMaxKeys = 256;

struct StickyTurnStateCache {
  std::mutex mutex;
  std::deque<std::string> order;  // oldest first
  std::map<std::string, std::string> states;

  void touch(const std::string& key) {
    for (auto it = order.begin(); it != order.end(); ++it) {
      if (*it == key) {
        order.erase(it);
        break;
      }
    }
    order.push_back(key);
  }
};

StickyTurnStateCache& cache() {
  static StickyTurnStateCache instance;
  return instance;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1, v2 = 0x6c7967656e657261ULL ^ k0,
                v3 = 0x7465646279746573ULL ^ k1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(p[i + static_cast<std::size_t>(k)]) << (8 * k);
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; k < n - full; ++k) b |= static_cast<std::uint64_t>(p[full + k]) << (8 * k);
  v3 ^= b;
  for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes) { return siphash(0, 0, 1, 3, bytes); }

std::string codex_turn_state_key(std::string_view base_url,
                                 const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                 std::string_view api_key, std::string_view conversation_id) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string identity;
  for (const auto& [name, value] : extra_headers) {
    if (kelvo_base::equals_ignore_ascii_case(name, "chatgpt-account-id")) {
      identity = std::string(kelvo_base::trim(value));
      break;
    }
  }
  if (identity.empty()) identity = std::string(kelvo_base::trim(api_key));
  // The hash input ends in 0xFF, so the token never shows in the key.
  identity.push_back(static_cast<char>(0xFF));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(identity)));
  return std::string(base_url) + "::" + hex + "::" + std::string(conversation_id);
}

std::optional<std::string> get_codex_turn_state(const std::string& key) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.states.find(key);
  if (it == c.states.end()) return std::nullopt;
  c.touch(key);
  return it->second;
}

void record_codex_turn_state(const std::string& key, std::string_view value) {
  auto trimmed = kelvo_base::trim(value);
  if (trimmed.empty()) return;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.states.count(key) && c.states.size() >= kMaxKeys) {
    c.states.erase(c.order.front());
    c.order.pop_front();
  }
  c.touch(key);
  c.states[key] = std::string(trimmed);
}

void clear_codex_turn_state(const std::string& key) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.states.erase(key) == 0) return;
  for (auto it = c.order.begin(); it != c.order.end(); ++it) {
    if (*it == key) {
      c.order.erase(it);
      break;
    }
  }
}

}  // namespace kelvo_ext_openai_responses
