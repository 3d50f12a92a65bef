// ChatGPT-account sign-in: the OAuth 2.0 authorization-code flow with PKCE
// (S256) in the browser, a one-shot local callback, and the token store
// (`codex.json`, its backup `codex.json.bak` and the audit log
// `codex.audit.jsonl` in the auth folder).
//
//   kelvo_codex_auth::Tokens tokens = co_await kelvo_codex_auth::login();
//   std::optional<Tokens> signed_in = co_await kelvo_codex_auth::status();
//
// Token values never reach a log line or an error text: bodies quoted in
// errors are cut to 1000 characters with every token value redacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_http_kit {
class HttpClient;
}

namespace kelvo_codex_auth {

// The OpenAI account service and the application's public OAuth client.
inline constexpr std::string_view kIssuer = "https://auth.openai.com";
inline constexpr std::string_view kClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr std::string_view kScope = "openid profile email offline_access api.connectors.read api.connectors.invoke";
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
inline constexpr std::uint16_t kCallbackPort = 1455;

// The stored sign-in. Printing or logging one is a bug: it holds bearer
// credentials.
struct Tokens {
  std::string type = "oauth";
  std::string refresh;
  std::string access;
  std::int64_t expires = 0;  // ms since the epoch
  std::string account_id;

  // Signed in: a refresh or access token that is not blank.
  bool present() const;
  friend bool operator==(const Tokens&, const Tokens&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Tokens>) {
  using kelvo_base::field;
  return kelvo_base::record<Tokens>("Tokens", field("type", &Tokens::type).with_default(),
                                    field("refresh", &Tokens::refresh).with_default(),
                                    field("access", &Tokens::access).with_default(),
                                    field("expires", &Tokens::expires).with_default(),
                                    field("account_id", &Tokens::account_id).with_default());
}

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string account_id;
  std::string token_type;
  std::int64_t expires_in = 0;
};
constexpr auto json_record(kelvo_base::JsonTag<TokenResponse>) {
  using kelvo_base::field;
  using T = TokenResponse;
  return kelvo_base::record<T>("TokenResponse", field("access_token", &T::access_token).with_default(),
                               field("refresh_token", &T::refresh_token).with_default(),
                               field("id_token", &T::id_token).with_default(),
                               field("account_id", &T::account_id).with_default(),
                               field("token_type", &T::token_type).with_default(),
                               field("expires_in", &T::expires_in).with_default());
}

// ---- building blocks --------------------------------------------------------

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_millis();
// `length` characters drawn uniformly from A-Z a-z 0-9 "-._~" with a
// cryptographically secure generator.
std::string random_string(std::size_t length);
// base64url (unpadded) SHA-256 of the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);
// Every byte but A-Z a-z 0-9 "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
std::string authorize_url(std::string_view redirect_uri, std::string_view challenge, std::string_view state,
                          std::string_view issuer = kIssuer);
// The first parameter named `name` (keys compared undecoded), percent-decoded
// ("+" stays); none when absent or not valid UTF-8.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// Throws "codex token response was not valid JSON: <parser>; body: <excerpt>".
TokenResponse parse_token_response(std::string_view body);
// Throws "codex token response missing access_token".
Tokens tokens_from_response(TokenResponse response);
// The account id carried by a JWT's claims, if any.
std::optional<std::string> account_id_from_jwt(std::string_view jwt);
// The payload of a JWT (between its first two dots), base64url-decoded and
// parsed; none when it has no dot or does not decode.
std::optional<std::string> jwt_payload(std::string_view jwt);

// Replaces the string value of every occurrence of "key" with "[redacted]".
void redact_json_string_field(std::string& text, std::string_view key);
// The first 1000 characters (+ " ..." when longer), token values redacted.
std::string redacted_body_excerpt(std::string_view body);
// The same excerpt of a token service's answer, with every credential the
// request carried (`secrets`) redacted first: a service may echo them back.
std::string redacted_body_excerpt(std::string_view body, std::span<const std::string> secrets);

std::optional<std::string> non_empty(std::string text);
void normalize(Tokens& tokens);

// ---- the store --------------------------------------------------------------

class Store {
 public:
  explicit Store(std::filesystem::path auth_dir) : dir_(std::move(auth_dir)) {}
  // KELVO_DATA_DIR, else KELVO_CONFIG_DIR, else ~/.kelvo (./.kelvo without a
  // home), then "auth"; the command-line identity's folder wins. Creates
  // nothing.
  static Store make();
  // The same choice of folder, for the other sign-in stores.
  static std::filesystem::path default_auth_dir();

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path path() const { return dir_ / "codex.json"; }
  std::filesystem::path backup_path() const { return dir_ / "codex.json.bak"; }
  std::filesystem::path audit_path() const { return dir_ / "codex.audit.jsonl"; }

  // The signed-in tokens, restoring codex.json from the backup when it is
  // missing, empty or unreadable; the empty record when neither holds any.
  Tokens load() const;
  void save(Tokens tokens) const;
  // Removes both token files (a missing one is fine) and audits "delete".
  void remove() const;
  bool has_tokens() const;
  Tokens restore_from_backup(const std::string& reason) const;
  void audit(std::string_view action, std::optional<std::string> reason) const;

 private:
  std::filesystem::path dir_;
};

void logout();
// The stored tokens when their refresh token is not blank.
kelvo_base::Task<std::optional<Tokens>> status();

// ---- the sign-in --------------------------------------------------------------

// The account service's base address: KELVO_CODEX_AUTH_URL when set and not
// blank (trimmed, trailing slashes dropped), else kIssuer. Lets a sign-in
// run against a stand-in of the service.
std::string issuer_url();
// Throws unless the address is https, or plain http to a loopback host: the
// authorization code and verifier travel in it.
void check_issuer_url(std::string_view url);
// The callback port: KELVO_CODEX_AUTH_CALLBACK_PORT when set (0 asks the
// system for a free one), else kCallbackPort. Throws for a value that is
// not a port number.
std::uint16_t callback_port();

struct LoginOptions {
  std::string issuer = issuer_url();
  // The built-in port stands for callback_port(), which an environment
  // setting may replace; any other value is used as it is (0: any free one).
  std::uint16_t port = kCallbackPort;
  // How long to wait for the browser to come back.
  std::chrono::steady_clock::duration callback_timeout = std::chrono::minutes(10);
  std::shared_ptr<kelvo_http_kit::HttpClient> client;  // the shared client when none
  std::optional<std::filesystem::path> auth_dir;        // Store::make() when none
  std::ostream* messages = nullptr;                     // standard error when none
};

// The whole sign-in; saves and returns the tokens.
kelvo_base::Task<Tokens> login(LoginOptions options = {});

}  // namespace kelvo_codex_auth
