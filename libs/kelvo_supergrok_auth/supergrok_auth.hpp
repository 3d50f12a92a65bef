// SuperGrok sign-in: the OAuth 2.0 device authorization grant against the
// xAI account service (endpoints from its OpenID Connect discovery
// document), the token file `supergrok.json` in the auth folder, and fresh
// access tokens for the SuperGrok engine, refreshed when under three minutes
// of validity are left.
//
// Refreshes are serialised (a mutex in the process, a file lock across
// processes) and re-read the file once they hold the lock, so two turns that
// both find the token stale refresh it once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_http_kit {
class HttpClient;
}

namespace kelvo_supergrok_auth {

inline constexpr std::string_view kIssuer = "https://auth.x.ai";
inline constexpr std::string_view kDomain = "x.ai";
// The application's public OAuth client id at the xAI account service.
inline constexpr std::string_view kClientId = "5f2b7c1e-8d4a-4e6b-9c3f-0a1d2e3f4b5c";
inline constexpr std::string_view kScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view kUserAgent = "Kelvo/1.0 (+https://kelvonet.dev)";

// The stored sign-in. Holds bearer credentials: never print one.
struct Tokens {
  std::string type = "oauth";
  std::string refresh;
  std::string access;
  std::int64_t expires = 0;  // ms since the epoch
  std::string id_token;
  std::string email;
  friend bool operator==(const Tokens&, const Tokens&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Tokens>) {
  using kelvo_base::field;
  return kelvo_base::record<Tokens>(
      "Tokens", field("type", &Tokens::type).with_default(), field("refresh", &Tokens::refresh).with_default(),
      field("access", &Tokens::access).with_default(), field("expires", &Tokens::expires).with_default(),
      field("id_token", &Tokens::id_token).with_default(), field("email", &Tokens::email).with_default());
}

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string token_type;
  std::int64_t expires_in = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<TokenResponse>) {
  using kelvo_base::field;
  using T = TokenResponse;
  return kelvo_base::record<T>("TokenResponse", field("access_token", &T::access_token).with_default(),
                               field("refresh_token", &T::refresh_token).with_default(),
                               field("id_token", &T::id_token).with_default(),
                               field("token_type", &T::token_type).with_default(),
                               field("expires_in", &T::expires_in).with_default());
}

struct DiscoveryDocument {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;
};
constexpr auto json_record(kelvo_base::JsonTag<DiscoveryDocument>) {
  using kelvo_base::field;
  using T = DiscoveryDocument;
  return kelvo_base::record<T>("DiscoveryDocument", field("issuer", &T::issuer),
                               field("authorization_endpoint", &T::authorization_endpoint),
                               field("token_endpoint", &T::token_endpoint),
                               field("device_authorization_endpoint", &T::device_authorization_endpoint));
}

struct DeviceAuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<DeviceAuthorizationResponse>) {
  using kelvo_base::field;
  using T = DeviceAuthorizationResponse;
  return kelvo_base::record<T>("DeviceAuthorizationResponse", field("device_code", &T::device_code),
                               field("user_code", &T::user_code), field("verification_uri", &T::verification_uri),
                               field("verification_uri_complete", &T::verification_uri_complete),
                               field("expires_in", &T::expires_in), field("interval", &T::interval).with_default());
}

struct DeviceTokenErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
};
constexpr auto json_record(kelvo_base::JsonTag<DeviceTokenErrorResponse>) {
  using kelvo_base::field;
  using T = DeviceTokenErrorResponse;
  return kelvo_base::record<T>("DeviceTokenErrorResponse", field("error", &T::error),
                               field("error_description", &T::error_description));
}

// The account service's base address: KELVO_SUPERGROK_AUTH_URL when set and
// not blank (trimmed, trailing slashes dropped), else kIssuer. Lets a
// sign-in run against a stand-in of the service.
std::string issuer_url();
// The domain every endpoint must belong to: kDomain for the built-in
// service, else the host of KELVO_SUPERGROK_AUTH_URL (lower-cased; empty when
// it has none, so that no endpoint passes).
std::string issuer_domain();

// The account service, the client and the clock: fixed in production,
// replaced by tests.
struct AuthOptions {
  std::string issuer = issuer_url();
  std::string domain = issuer_domain();
  std::shared_ptr<kelvo_http_kit::HttpClient> client;  // auth_client() when none
  std::optional<std::filesystem::path> auth_dir;        // the default auth folder when none
  std::ostream* messages = nullptr;                     // standard error when none
  std::function<kelvo_base::Task<void>(std::chrono::seconds)> sleep;  // kelvo_base::sleep when none
  std::function<std::int64_t()> now_millis;                          // the system clock when none
};

// The client of every request here: default settings (the user agent goes
// on each request).
std::shared_ptr<kelvo_http_kit::HttpClient> auth_client();

// Throws "supergrok discovery issuer mismatch" or the endpoint's error.
void validate_discovery(const DiscoveryDocument& document, const AuthOptions& options = {});
// https only ("supergrok oauth endpoint must use https"), on the domain or a
// sub-domain of it ("supergrok oauth endpoint must be hosted on <domain>").
void validate_xai_https_endpoint(std::string_view url, std::string_view domain = kDomain);

// Throws "supergrok token response was not valid JSON: ...; body: <excerpt>".
TokenResponse parse_token_response(std::string_view body);
// Throws "supergrok token response missing access_token".
Tokens tokens_from_response(TokenResponse response, std::int64_t now_ms);
void normalize(Tokens& tokens);

class Store {
 public:
  explicit Store(std::filesystem::path auth_dir) : dir_(std::move(auth_dir)) {}
  static Store make(const AuthOptions& options = {});
  std::filesystem::path path() const { return dir_ / "supergrok.json"; }
  std::filesystem::path lock_path() const { return dir_ / "supergrok.json.lock"; }
  Tokens load() const;
  void save(Tokens tokens) const;
  void remove() const;

 private:
  std::filesystem::path dir_;
};

void logout(const AuthOptions& options = {});
// The stored tokens when their refresh token is not blank.
kelvo_base::Task<std::optional<Tokens>> status(AuthOptions options = {});
// A usable access token, refreshed first when it has three minutes or less
// left; none when not signed in.
kelvo_base::Task<std::optional<std::string>> access_token(AuthOptions options = {});
// The whole device sign-in; saves and returns the tokens.
kelvo_base::Task<Tokens> device_flow(AuthOptions options = {});

}  // namespace kelvo_supergrok_auth
