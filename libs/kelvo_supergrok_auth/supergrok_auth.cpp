/*
 * Signs in to the account service with the device grant, keeps the tokens in one file and hands
 * out access tokens, refreshing stale ones. device_flow runs discovery, asks for a device code,
 * shows the user code and polls the token endpoint until tokens arrive, which it then saves.
 * access_token reads that file and goes to the network only when the token is near its end,
 * holding a process mutex and a file lock around the refresh. Both paths send their requests
 * through exchange, and discovered endpoints are checked before anything is posted to them.
 */
#include "kelvo_supergrok_auth/supergrok_auth.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_codex_auth/browser.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_codex_auth/private_files.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_supergrok_auth {

namespace fs = std::filesystem;
namespace codex = kelvo_codex_auth;
namespace files = kelvo_codex_auth::private_files;
using kelvo_base::Error;

namespace {

// Tokens with more than this left are used as they are.
constexpr std::int64_t kRefreshMarginMs = 180'000;
constexpr std::int64_t kDefaultIntervalS = 5;
constexpr std::int64_t kMaxIntervalS = 60;
constexpr std::chrono::seconds kResponseTimeout{30};

std::string trimmed(std::string_view text) { return std::string(kelvo_base::trim(text)); }

std::int64_t now_of(const AuthOptions& options) {
  return options.now_millis ? options.now_millis() : codex::now_millis();
}

std::shared_ptr<kelvo_http_kit::HttpClient> client_of(const AuthOptions& options) {
  return options.client ? options.client : auth_client();
}

// An HTTP error status is an ordinary Reply, not an exception, so callers must test ok()
// themselves. The polling in device_flow depends on this to read the error code in the body.
struct Reply {
  std::uint16_t status = 0;
  std::string status_text;  // "400 Bad Request"
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// Parameters are taken by value because the coroutine may need them after the caller's temporaries
// are gone. The form names are views and must refer to lasting storage, such as literals. An empty
// form sends neither body nor content type.
kelvo_base::Task<Reply> exchange(std::shared_ptr<kelvo_http_kit::HttpClient> client, std::string method,
                                 std::string url, std::vector<std::pair<std::string_view, std::string>> form) {
  kelvo_http_kit::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.add("user-agent", std::string(kUserAgent));
  request.headers.add("accept", "application/json");
  if (!form.empty()) {
    request.headers.add("content-type", "application/x-www-form-urlencoded");
    for (const auto& [name, value] : form) {
      if (!request.body.empty()) request.body += '&';
      // Only values are encoded, so a token holding & or = cannot split the form; names must need
      // no encoding.
      request.body += std::string(name) + "=" + codex::percent_encode(value);
    }
  }
  // An account service that never answers must not hold a turn forever.
  kelvo_http_kit::HttpSendOptions send_options;
  send_options.response_headers_timeout = kResponseTimeout;
  auto sending = client->send(std::move(request), send_options);
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  Reply reply;
  reply.status = response.status();
  reply.status_text = std::to_string(response.status());
  if (!response.reason().empty()) reply.status_text += " " + response.reason();
  auto reading = response.read_all();
  reply.body = kelvo_base::from_utf8_lossy(co_await std::move(reading));
  co_return reply;
}

// Sign-in errors quote bodies only as redacted excerpts.
std::string quoted_body(std::string_view body) { return codex::redacted_body_excerpt(kelvo_base::trim(body)); }

kelvo_base::Task<DiscoveryDocument> discover(AuthOptions options) {
  auto fetching = exchange(client_of(options), "GET", options.issuer + "/.well-known/openid-configuration", {});
  const Reply reply = co_await std::move(fetching);
  if (!reply.ok()) throw Error("supergrok discovery failed: " + reply.status_text + " " + quoted_body(reply.body));
  DiscoveryDocument document = kelvo_base::from_json_text<DiscoveryDocument>(reply.body);
  validate_discovery(document, options);
  co_return document;
}

// An unreadable payload, claims that are not an object, and an email that is missing or not a
// string all give empty text, so they do not fail a sign-in or refresh.
std::string email_from_id_token(std::string_view id_token) {
  const std::optional<std::string> payload = codex::jwt_payload(id_token);
  if (!payload) return "";
  try {
    const kelvo_base::Json claims = kelvo_base::parse_json(*payload);
    const kelvo_base::Json* email = claims.is_object() ? claims.find("email") : nullptr;
    const std::string* text = email != nullptr ? email->if_string() : nullptr;
    return text != nullptr ? trimmed(*text) : std::string();
  } catch (const std::exception&) {
    // claims that are not JSON name no email
    return "";
  }
}

// The comparison is strict: with expires at 1,000,000 the token is usable at 819,999 but not at
// 820,000, where exactly three minutes are left. The saturating sum cannot wrap round and make an
// old token look fresh.
bool usable(const Tokens& tokens, std::int64_t now_ms) {
  return !kelvo_base::trim(tokens.access).empty() && kelvo_base::saturating_add(now_ms, kRefreshMarginMs) < tokens.expires;
}

// One refresh at a time in this process; never destroyed, so a refresh that
// is still running at exit cannot meet a destroyed mutex.
kelvo_base::AsyncMutex& refresh_mutex() {
  static kelvo_base::AsyncMutex* const mutex = new kelvo_base::AsyncMutex;
  return *mutex;
}

// Call with both locks held, because it uses the stored refresh token and replaces the file. store
// is a reference, so the caller must keep it alive until the task ends, as access_token does by
// awaiting it.
kelvo_base::Task<std::string> refresh(AuthOptions options, const Store& store, Tokens stored) {
  auto discovering = discover(options);
  const DiscoveryDocument document = co_await std::move(discovering);
  validate_xai_https_endpoint(document.token_endpoint, options.domain);
  auto posting = exchange(client_of(options), "POST", document.token_endpoint,
                          {{"grant_type", "refresh_token"},
                           {"refresh_token", stored.refresh},
                           {"client_id", std::string(kClientId)}});
  const Reply reply = co_await std::move(posting);
  if (!reply.ok()) {
    throw Error("supergrok token request failed: " + reply.status_text + " " + codex::redacted_body_excerpt(reply.body));
  }
  Tokens fresh = tokens_from_response(parse_token_response(reply.body), now_of(options));
  // A reply may leave out the refresh token when the old one stays in force. Without this the save
  // below would drop it, and the next refresh would be impossible.
  if (fresh.refresh.empty()) fresh.refresh = stored.refresh;
  if (fresh.email.empty()) fresh.email = stored.email;
  store.save(fresh);
  co_return fresh.access;
}

}  // namespace

std::string issuer_url() {
  const char* configured = std::getenv("KELVO_SUPERGROK_AUTH_URL");
  std::string url = trimmed(configured != nullptr ? configured : "");
  while (url.ends_with('/')) url.pop_back();
  return url.empty() ? std::string(kIssuer) : url;
}

std::string issuer_domain() {
  const std::string url = issuer_url();
  // The built-in service is held to the whole of x.ai, not just to its own host auth.x.ai, so
  // discovery may name endpoints on sister hosts.
  if (url == kIssuer) return std::string(kDomain);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "";
  // host() leaves out the port and user part. Lower case is needed because
  // validate_xai_https_endpoint lower-cases the endpoint's host but not the domain it is given.
  std::string host = parsed->host();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::shared_ptr<kelvo_http_kit::HttpClient> auth_client() {
  // Built once on first use, then shared by callers that bring no client of their own. A creation
  // that throws ends the process instead of reaching the caller.
  static const std::shared_ptr<kelvo_http_kit::HttpClient> client = [] {
    try {
      return kelvo_http_kit::HttpClient::create();
    } catch (const std::exception& error) {
      std::cerr << "failed to construct the HTTP client for xAI SuperGrok auth: "
                << kelvo_base::error_chain_text(error) << "\n";
      std::abort();
    }
  }();
  return client;
}

void validate_xai_https_endpoint(std::string_view url, std::string_view domain) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw Error(parsed.error().message());
  if (parsed->scheme() != "https") throw Error("supergrok oauth endpoint must use https");
  std::string host = parsed->host();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading dot keeps look-alike hosts out: for x.ai, auth.x.ai passes and notx.ai does not.
  // x.ai itself passes by equality.
  const std::string suffix = "." + std::string(domain);
  const bool inside = host == domain || (host.size() > suffix.size() && host.ends_with(suffix));
  if (host.empty() || domain.empty() || !inside) {
    throw Error("supergrok oauth endpoint must be hosted on " + std::string(domain));
  }
}

void validate_discovery(const DiscoveryDocument& document, const AuthOptions& options) {
  // The match is exact, so even a trailing slash in the document's issuer makes it fail;
  // issuer_url strips such slashes from the configured address.
  if (document.issuer != options.issuer) throw Error("supergrok discovery issuer mismatch");
  validate_xai_https_endpoint(document.authorization_endpoint, options.domain);
  validate_xai_https_endpoint(document.token_endpoint, options.domain);
  // The endpoint may be absent, since a refresh does not need it; device_flow rejects its absence
  // itself.
  if (document.device_authorization_endpoint) {
    validate_xai_https_endpoint(*document.device_authorization_endpoint, options.domain);
  }
}

// The fields all have defaults, so a JSON object without a token parses here and is caught in
// tokens_from_response.
TokenResponse parse_token_response(std::string_view body) {
  try {
    return kelvo_base::from_json_text<TokenResponse>(body);
  } catch (const std::exception& error) {
    throw Error(std::string("supergrok token response was not valid JSON: ") + error.what() +
                "; body: " + codex::redacted_body_excerpt(body));
  }
}

Tokens tokens_from_response(TokenResponse response, std::int64_t now_ms) {
  if (kelvo_base::trim(response.access_token).empty()) throw Error("supergrok token response missing access_token");
  Tokens tokens;
  tokens.type = response.token_type.empty() ? "oauth" : response.token_type;
  tokens.refresh = std::move(response.refresh_token);
  tokens.access = std::move(response.access_token);
  tokens.id_token = std::move(response.id_token);
  // A missing, zero or negative lifetime counts as one hour. At now_ms 1,000 that gives 1,000 +
  // 3,600 * 1,000 = 3,601,000.
  const std::int64_t lifetime = response.expires_in > 0 ? response.expires_in : 3600;
  tokens.expires = kelvo_base::saturating_add(now_ms, kelvo_base::saturating_mul(lifetime, std::int64_t{1000}));
  tokens.email = email_from_id_token(tokens.id_token);
  normalize(tokens);
  return tokens;
}

// Run on each response, load and save, so that later empty() tests also cover blank text. id_token
// and expires are left as they are.
void normalize(Tokens& tokens) {
  if (tokens.type.empty()) tokens.type = "oauth";
  tokens.refresh = trimmed(tokens.refresh);
  tokens.access = trimmed(tokens.access);
  tokens.email = trimmed(tokens.email);
}

Store Store::make(const AuthOptions& options) {
  return Store(options.auth_dir ? *options.auth_dir : codex::Store::default_auth_dir());
}

Tokens Store::load() const {
  const std::optional<std::string> text = files::read_if_exists(path());
  // A missing or blank file means signed out and gives empty tokens, while text that does not
  // parse throws.
  if (!text || kelvo_base::trim(*text).empty()) return Tokens{};
  Tokens tokens = kelvo_base::from_json_text<Tokens>(*text);
  normalize(tokens);
  return tokens;
}

void Store::save(Tokens tokens) const {
  normalize(tokens);
  files::create_private_dir(dir_);
  files::write_private_file(path(), kelvo_base::to_json_pretty(tokens) + "\n");
}

void Store::remove() const {
  std::error_code ec;
  // Removing a file that is not there sets no error, so a second logout succeeds. The lock file
  // stays.
  fs::remove(path(), ec);
  if (ec) throw Error("remove " + path().string() + ": " + ec.message());
}

void logout(const AuthOptions& options) { Store::make(options).remove(); }

kelvo_base::Task<std::optional<Tokens>> status(AuthOptions options) {
  Tokens tokens = Store::make(options).load();
  // Only the file is consulted: expired tokens are still returned, and an access token without a
  // refresh token reads as signed out, though access_token may still serve it.
  if (kelvo_base::trim(tokens.refresh).empty()) co_return std::nullopt;
  co_return tokens;
}

kelvo_base::Task<std::optional<std::string>> access_token(AuthOptions options) {
  const Store store = Store::make(options);
  Tokens tokens = store.load();
  if (tokens.refresh.empty() && tokens.access.empty()) co_return std::nullopt;
  // A fresh token is returned without taking either lock, so ordinary calls do not wait for a
  // refresh under way.
  if (usable(tokens, now_of(options))) co_return tokens.access;
  // A stale token that cannot be renewed counts as not signed in.
  if (tokens.refresh.empty()) co_return std::nullopt;

  // The mutex comes first, so at most one caller here waits for the file lock. Both are locals and
  // end in reverse order, file lock before mutex, after refresh has saved the new tokens.
  auto locking = refresh_mutex().lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  const fs::path lock_path = store.lock_path();
  // Waiting for another process can block, so the lock is taken away from the coroutine's own
  // thread.
  auto file_locking = kelvo_base::spawn_blocking([lock_path] { return std::make_shared<files::FileLock>(lock_path); });
  const std::shared_ptr<files::FileLock> file_lock = co_await std::move(file_locking);
  // Another turn or process may have refreshed while this one waited.
  tokens = store.load();
  if (tokens.refresh.empty() && tokens.access.empty()) co_return std::nullopt;
  if (usable(tokens, now_of(options))) co_return tokens.access;
  if (tokens.refresh.empty()) co_return std::nullopt;
  auto refreshing = refresh(options, store, std::move(tokens));
  co_return co_await std::move(refreshing);
}

kelvo_base::Task<Tokens> device_flow(AuthOptions options) {
  std::ostream& messages = options.messages != nullptr ? *options.messages : std::cerr;
  auto discovering = discover(options);
  const DiscoveryDocument document = co_await std::move(discovering);
  if (!document.device_authorization_endpoint) {
    throw Error("supergrok device authorization endpoint not available in discovery");
  }
  validate_xai_https_endpoint(*document.device_authorization_endpoint, options.domain);

  auto authorizing = exchange(client_of(options), "POST", *document.device_authorization_endpoint,
                              {{"client_id", std::string(kClientId)}, {"scope", std::string(kScope)}});
  const Reply authorization = co_await std::move(authorizing);
  if (!authorization.ok()) {
    throw Error("supergrok device authorization request failed: " + authorization.status_text + " " +
                quoted_body(authorization.body));
  }
  DeviceAuthorizationResponse device;
  try {
    device = kelvo_base::from_json_text<DeviceAuthorizationResponse>(authorization.body);
  } catch (const std::exception& error) {
    throw Error(std::string("supergrok device authorization response was not valid JSON: ") + error.what() + "\n" +
                quoted_body(authorization.body));
  }

  const std::string& verification = device.verification_uri_complete ? *device.verification_uri_complete
                                                                       : device.verification_uri;
  messages << "SuperGrok device sign-in\n"
           << "User code: " << device.user_code << "\n"
           << "Open: " << verification << "\n";
  // A browser that fails to open does not end the sign-in, because the user can still follow the
  // printed address.
  try {
    auto opening = codex::browser::open_browser(verification);
    co_await std::move(opening);
  } catch (const std::exception& error) {
    messages << "Could not open browser automatically: " << error.what() << "\n";
  }

  std::int64_t interval = device.interval > 0 ? device.interval : kDefaultIntervalS;
  // In milliseconds on the clock the loop tests: expires_in 900 at 1,000 gives 901,000. The
  // arithmetic saturates, so a huge lifetime cannot wrap into a deadline in the past.
  const std::int64_t deadline =
      kelvo_base::saturating_add(now_of(options), kelvo_base::saturating_mul(device.expires_in, std::int64_t{1000}));
  std::optional<Tokens> tokens;
  while (!tokens) {
    // Tested before each poll; the first poll follows at once, without waiting an interval.
    if (now_of(options) >= deadline) throw Error("supergrok device sign-in expired");
    auto polling = exchange(client_of(options), "POST", document.token_endpoint,
                            {{"grant_type", std::string(kDeviceGrantType)},
                             {"device_code", device.device_code},
                             {"client_id", std::string(kClientId)}});
    const Reply reply = co_await std::move(polling);
    if (reply.ok()) {
      tokens = tokens_from_response(parse_token_response(reply.body), now_of(options));
      break;
    }
    DeviceTokenErrorResponse error;
    try {
      error = kelvo_base::from_json_text<DeviceTokenErrorResponse>(reply.body);
    } catch (const std::exception&) {
      throw Error("supergrok device token request failed: " + reply.status_text + " " + quoted_body(reply.body));
    }
    // Only slow_down and authorization_pending lead to another poll; a refusal or an unknown code
    // ends the sign-in.
    if (error.error == "slow_down") {
      // The longer interval holds for later polls too: 5 becomes 10, then 15, and 58 would become
      // 60.
      interval = std::min(interval + 5, kMaxIntervalS);
    } else if (error.error == "expired_token") {
      throw Error("supergrok device sign-in expired (expired_token)");
    } else if (error.error != "authorization_pending") {
      throw Error("supergrok device sign-in error: " + error.error_description.value_or(error.error));
    }
    auto waiting = options.sleep ? options.sleep(std::chrono::seconds(interval))
                                 : kelvo_base::sleep(kelvo_base::seconds_limit(static_cast<std::uint64_t>(interval)));
    co_await std::move(waiting);
  }
  // Written only once tokens have arrived, so a failed or expired sign-in leaves the stored one as
  // it was.
  Store::make(options).save(*tokens);
  co_return *tokens;
}

}  // namespace kelvo_supergrok_auth
