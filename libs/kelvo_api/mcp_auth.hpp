// Per-thread bearer tokens for remote MCP servers.
//
// A client may hand the app server a token for a thread ("mcpAuthToken" of
// "thread/start" and "turn/start"); the app server stores it here under the
// thread id, the MCP client looks it up for that thread's remote calls in
// place of the server's configured token, and unloading or forgetting the
// thread clears it. Tokens live in memory only: this module never writes one
// to disk or to a log.
//
// Thread safety: one process-wide map behind one read-write lock, created on
// first use (exactly once, whichever thread gets there first). Lookups share
// the lock; stores and removals exclude everything else. No lock is held
// across any call out of this module.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kelvo_api::mcp_auth {

// The lock-guarded map from thread id to token. Keys and tokens are kept
// exactly as given (no trimming, no case folding); at most one token per
// thread. A failed update (only an allocation can fail) leaves the map as it
// was and throws; the map stays usable afterwards.
class TokenRegistry {
 public:
  TokenRegistry() = default;
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  // Stores `token` under `thread_id`, replacing an earlier one. A token that
  // is empty or all white space is ignored, and an earlier token stays.
  void set(std::string thread_id, std::string token);
  // A copy of the stored token, made under the lock.
  std::optional<std::string> get(std::string_view thread_id) const;
  // Removes the entry; a missing entry is no error.
  void clear(std::string_view thread_id);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::string, std::less<>> tokens_;
};

// The process-wide registry; never destroyed.
TokenRegistry& registry();

void set_thread_token(std::string thread_id, std::string token);
std::optional<std::string> thread_token(std::string_view thread_id);
void clear_thread_token(std::string_view thread_id);

}  // namespace kelvo_api::mcp_auth
