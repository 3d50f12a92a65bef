/*
 * Stores one string per key in a mutex-guarded map and drops the least recently used key when the
 * map is full. Callers build a key from endpoint, account and conversation, then look up, record
 * or clear with that same key. A successful lookup and a record both count as use and move the key
 * to the newest end.
 */
#include "kelvo_ext_openai_responses/turn_state.hpp"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_openai_responses {

namespace {

constexpr std::size_t kMaxKeys = 256;

// Invariant: order and states hold the same keys, each once. touch keeps this by removing an old
// entry before appending, and it expects the caller to hold the mutex.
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

}  // namespace

std::string codex_turn_state_key(std::string_view base_url,
                                 const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                 std::string_view api_key, std::string_view conversation_id) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string identity;
  for (const auto& [name, value] : extra_headers) {
    if (kelvo_base::equals_ignore_ascii_case(name, "chatgpt-account-id")) {
      identity = std::string(kelvo_base::trim(value));
      // The first matching header decides, even when its value is blank; the API key then stands
      // in.
      break;
    }
  }
  if (identity.empty()) identity = std::string(kelvo_base::trim(api_key));
  // The hash input ends in 0xFF, so the token never shows in the key.
  identity.push_back(static_cast<char>(0xFF));
  // Sixteen hex digits plus the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kelvo_base::siphash13(identity)));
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
  // A blank value leaves the stored state as it was.
  if (trimmed.empty()) return;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Only a new key can evict. With 256 keys stored, rewriting one removes nothing, while another
  // key first drops order.front().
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
