#include "kelvo_api/mcp_auth.hpp"

#include <mutex>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::mcp_auth {

void TokenRegistry::set(std::string thread_id, std::string token) {
  // A blank token is "no token given", not a request to forget the thread's.
  if (kelvo_base::trim(token).empty()) return;
  std::unique_lock guard(lock_);
  auto it = tokens_.find(thread_id);
  if (it != tokens_.end()) {
    it->second = std::move(token);  // a move never throws: nothing half-done
    return;
  }
  // A single-node insert leaves the map unchanged when allocation fails.
  tokens_.emplace(std::move(thread_id), std::move(token));
}

std::optional<std::string> TokenRegistry::get(std::string_view thread_id) const {
  std::shared_lock guard(lock_);
  auto it = tokens_.find(thread_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void TokenRegistry::clear(std::string_view thread_id) {
  std::unique_lock guard(lock_);
  auto it = tokens_.find(thread_id);
  if (it != tokens_.end()) tokens_.erase(it);
}

TokenRegistry& registry() {
  // Leaked on purpose: MCP calls on other threads may still run while the
  // process exits, so the map must outlive every static destructor.
  static TokenRegistry* const instance = new TokenRegistry();
  return *instance;
}

void set_thread_token(std::string thread_id, std::string token) {
  registry().set(std::move(thread_id), std::move(token));
}

std::optional<std::string> thread_token(std::string_view thread_id) { return registry().get(thread_id); }

void clear_thread_token(std::string_view thread_id) { registry().clear(thread_id); }

}  // namespace kelvo_api::mcp_auth
