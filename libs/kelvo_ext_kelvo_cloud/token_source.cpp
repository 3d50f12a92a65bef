/*
 * Trades the long-lived API key for short-lived bearer tokens and remembers the last one. token()
 * answers from the cache while it is fresh and otherwise goes through exchange(), while refresh()
 * skips that check; both take the same mutex and store the result. exchange() itself neither locks
 * nor stores, so it can run while the mutex is held. Text quoted from the service in an error
 * passes through redaction of the API key first.
 */
#include "kelvo_ext_kelvo_cloud/token_source.hpp"

#include <boost/beast/http/status.hpp>

#include <vector>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace kelvo_ext_kelvo_cloud {

namespace codex = kelvo_codex_auth;
using kelvo_base::Json;

// Gives "503 Service Unavailable" for a known code. Beast answers an unknown one with a
// placeholder, which is replaced here: 600 becomes "600 <unknown status code>".
std::string status_text(std::uint16_t status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

std::chrono::seconds token_refresh_delay(std::uint64_t lifetime) {
  std::uint64_t l = std::max<std::uint64_t>(lifetime, 1);
  // The comparison keeps the unsigned subtraction from wrapping: a lifetime of 30 gives 0 here and
  // 1 after the next line.
  std::uint64_t d = l > 60 ? l - 60 : 0;
  d = std::max<std::uint64_t>(d, 1);
  // Clamp what the clock cannot hold: such a token counts as fresh until rejected.
  d = std::min<std::uint64_t>(d, 100ull * 365 * 24 * 3600);
  return std::chrono::seconds(static_cast<std::int64_t>(d));
}

KelvoCloudTokenSource::KelvoCloudTokenSource(std::string api_key, std::string_view web_base_url,
                                             std::shared_ptr<kelvo_http_kit::HttpClient> client)
    : api_key_(std::move(api_key)), http_(client ? std::move(client) : kelvo_http_kit::shared_http_client()) {
  while (!web_base_url.empty() && web_base_url.back() == '/') web_base_url.remove_suffix(1);
  // Trailing slashes are gone by now, so paths that begin with a slash can be appended.
  base_url_ = std::string(web_base_url);
}

kelvo_base::Task<CachedToken> KelvoCloudTokenSource::exchange() {
  // Keeps the source alive while the coroutine is suspended, even if the caller drops its last
  // pointer.
  auto self = shared_from_this();
  std::string url = base_url_ + "/api/v1/inference_tokens";
  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("Authorization", "Bearer " + api_key_, true);
  request.headers.add("content-type", "application/json");
  auto response = co_await kelvo_http_kit::fetch_text(http_, std::move(request), 1u << 20,
                                                      "kelvonet token exchange failed at " + url + ": ");
  const std::string& body = response.body;
  std::uint16_t status = response.status;
  // The service's answer is quoted when it refuses: the key this request
  // carried never is (a service may echo it), and the answer only as an
  // excerpt (up to 1 MiB is read).
  const std::vector<std::string> secrets{api_key_};
  // A 401 is told apart from other failures because the user can act on it. A reason is taken only
  // when "error" is a string.
  if (status == 401) {
    std::string reason;
    try {
      Json v = kelvo_base::parse_json(body);
      if (const Json* e = v.find("error"); e && e->is_string()) reason = e->get_string();
    } catch (const std::exception&) {
      // a body that is not JSON gives no reason
    }
    throw kelvo_base::Error("kelvonet rejected the API key (" + codex::redacted_body_excerpt(reason, secrets) +
                            "); create a key at " + base_url_ +
                            "/teams and set KELVO_CLOUD_API_KEY or [providers.kelvo-cloud].api_key");
  }
  if (status < 200 || status > 299) {
    throw kelvo_base::Error("kelvonet token exchange failed at " + url + ": HTTP " + status_text(status) + ": " +
                            codex::redacted_body_excerpt(kelvo_base::from_utf8_lossy(body), secrets));
  }
  std::string token;
  // An absent or null expires_in leaves 0, which token_refresh_delay turns into one second.
  std::uint64_t expires = 0;
  try {
    Json v = kelvo_base::parse_json(body);
    const Json* t = v.find("token");
    // This throw and the one for expires_in land in the catch below, so they too are reported as
    // malformed JSON.
    if (!t || !t->is_string()) throw kelvo_base::Error("missing field `token`");
    token = t->get_string();
    if (const Json* e = v.find("expires_in"); e && !e->is_null()) {
      if (!e->is_integer() || !e->as_u64()) throw kelvo_base::Error("invalid type for `expires_in`");
      expires = *e->as_u64();
    }
  } catch (const std::exception& e) {
    throw kelvo_base::Error("kelvonet token exchange returned malformed JSON: " +
                            kelvo_api::provider_error::scrub_secrets(e.what(), secrets, 2000));
  }
  // Trimming serves this test alone; the token is handed on as received.
  if (kelvo_base::trim(token).empty()) throw kelvo_base::Error("kelvonet token exchange returned an empty token");
  co_return CachedToken{std::move(token), std::chrono::steady_clock::now() + token_refresh_delay(expires)};
}

kelvo_base::Task<std::string> KelvoCloudTokenSource::token() {
  auto self = shared_from_this();
  // The lock is held across the exchange: callers that arrive meanwhile wait, then use the new
  // token if it is still fresh instead of sending a request of their own.
  auto guard = co_await mutex_.lock();
  if (cache_ && cache_->is_fresh()) co_return cache_->token;
  CachedToken fresh = co_await exchange();
  cache_ = fresh;
  co_return fresh.token;
}

kelvo_base::Task<std::string> KelvoCloudTokenSource::refresh() {
  auto self = shared_from_this();
  auto guard = co_await mutex_.lock();
  CachedToken fresh = co_await exchange();
  // Reached only when the exchange succeeded; a throw leaves the earlier token in the cache.
  cache_ = fresh;
  co_return fresh.token;
}

}  // namespace kelvo_ext_kelvo_cloud
