// The hosted service's short-lived bearer tokens: the long-lived API key is
// exchanged at the web site, and the last token is kept until shortly
// before it expires.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_kelvo_cloud {

struct CachedToken {
  std::string token;
  std::chrono::steady_clock::time_point refresh_at;
  bool is_fresh() const { return std::chrono::steady_clock::now() < refresh_at; }
};

class KelvoCloudTokenSource : public std::enable_shared_from_this<KelvoCloudTokenSource> {
 public:
  KelvoCloudTokenSource(std::string api_key, std::string_view web_base_url,
                        std::shared_ptr<kelvo_http_kit::HttpClient> client = nullptr);

  // A fresh cached token, else a new one from the exchange. Throws kelvo_base::Error.
  kelvo_base::Task<std::string> token();
  // A new token; the cache is not touched.
  kelvo_base::Task<CachedToken> exchange();
  // Exchanges regardless of freshness and stores the result (after a 401).
  kelvo_base::Task<std::string> refresh();

  const std::string& base_url() const noexcept { return base_url_; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<kelvo_http_kit::HttpClient> http_;
  kelvo_base::AsyncMutex mutex_;
  std::optional<CachedToken> cache_;  // guarded by mutex_
};

// The refresh delay for a lifetime in seconds: max(max(L, 1) - 60, 1).
std::chrono::seconds token_refresh_delay(std::uint64_t lifetime_seconds);

}  // namespace kelvo_ext_kelvo_cloud
