/*
 * Signs a user in through the OAuth authorization-code flow with PKCE and keeps the tokens on
 * disk. login binds the loopback listener, sends the browser to the issuer with a hashed verifier
 * and a random state, waits for the redirect, trades its code for tokens and saves them through
 * Store. Token answers pass from JSON to TokenResponse to Tokens, with the account id taken from
 * JWT claims where possible. Store keeps a primary and a backup file, restores the first from the
 * second on load, and appends an audit line for changes.
 */
#include "kelvo_codex_auth/codex_auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "kelvo_api/cli_identity.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_codex_auth/browser.hpp"
#include "kelvo_codex_auth/callback.hpp"
#include "kelvo_codex_auth/private_files.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_codex_auth {

namespace fs = std::filesystem;

namespace {

// 26 + 26 + 10 + 4 = 66 characters, the same set is_unreserved accepts, so percent_encode leaves a
// random string unchanged. The cut-off of 198 in random_string depends on this length and must
// change with it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%': for "%41" i + 2 is 2 and the size 3, so it becomes 'A',
    // while "%4" and "%zz" are copied as they stand. A '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool valid_utf8(std::string_view text) { return kelvo_base::is_valid_utf8(text); }

std::string trimmed(std::string_view text) { return std::string(kelvo_base::trim(text)); }

std::optional<std::string> account_id_from_claims(const kelvo_base::Json& claims) {
  if (!claims.is_object()) return std::nullopt;
  auto text_of = [](const kelvo_base::Json* value) -> std::string {
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
  };
  if (std::string id = text_of(claims.find("chatgpt_account_id")); !id.empty()) return id;
  if (const kelvo_base::Json* auth = claims.find(kAuthClaim); auth != nullptr && auth->is_object()) {
    if (std::string id = text_of(auth->find("chatgpt_account_id")); !id.empty()) return id;
  }
  if (const kelvo_base::Json* orgs = claims.find("organizations"); orgs != nullptr && orgs->is_array()) {
    const auto& list = orgs->get_array();
    if (!list.empty() && list.front().is_object()) {
      if (std::string id = text_of(list.front().find("id")); !id.empty()) return id;
    }
  }
  return std::nullopt;
}

Tokens load_tokens_from(const fs::path& path) {
  const std::optional<std::string> text = private_files::read_if_exists(path);
  // A missing or blank file means no tokens and is no error, while text that cannot be converted
  // throws. Store::load tries the backup in both cases but records a different audit reason.
  if (!text || kelvo_base::trim(*text).empty()) return Tokens{};
  Tokens tokens = kelvo_base::from_json_text<Tokens>(*text);
  normalize(tokens);
  return tokens;
}

void write_tokens(const fs::path& path, const Tokens& tokens) {
  private_files::write_private_file(path, kelvo_base::to_json_pretty(tokens) + "\n");
}

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

std::optional<std::string> executable_text() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

std::string status_text(const kelvo_http_kit::HttpResponse& response) {
  std::string out = std::to_string(response.status());
  if (!response.reason().empty()) out += " " + response.reason();
  return out;
}

}  // namespace

bool Tokens::present() const { return !kelvo_base::trim(refresh).empty() || !kelvo_base::trim(access).empty(); }

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string random_string(std::size_t length) {
  std::string out;
  out.reserve(length);
  unsigned char buffer[64];
  while (out.size() < length) {
    if (RAND_bytes(buffer, sizeof buffer) != 1) throw kelvo_base::Error("secure random source failed");
    for (unsigned char byte : buffer) {
      // Rejection keeps every character equally likely: 198 = 3 * 66.
      if (byte >= 198) continue;
      out.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

// Makes the S256 challenge of PKCE: only this digest goes into the browser's URL, and the verifier
// follows in the token request so that the issuer can match the two. The raw 32 digest bytes are
// encoded, not their hex form.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw kelvo_base::Error("SHA-256 failed");
  }
  return kelvo_base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Made unsigned first: where char is signed, a byte above 0x7F would be negative and c >> 4
    // would index outside kHex. '/' is 0x2F and becomes "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string authorize_url(std::string_view redirect_uri, std::string_view challenge, std::string_view state,
                          std::string_view issuer) {
  std::string url(issuer);
  url += "/oauth/authorize?response_type=code&client_id=" + percent_encode(kClientId);
  url += "&redirect_uri=" + percent_encode(redirect_uri);
  url += "&scope=" + percent_encode(kScope);
  url += "&code_challenge=" + percent_encode(challenge);
  url += "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true&state=";
  url += percent_encode(state);
  url += "&originator=" + percent_encode("kelvo");
  return url;
}

// The first piece with this name decides: "code=a%2Fb&code=c" gives "a/b". The name is compared
// without decoding, a piece without '=' gives an empty value, and a value that is not UTF-8 counts
// as absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  for (std::string_view piece : kelvo_base::split(query, "&")) {
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key != name) continue;
    const std::string value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

void redact_json_string_field(std::string& text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\"";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string::npos) return;
    const std::size_t colon = text.find(':', at + needle.size());
    if (colon == std::string::npos) return;
    const std::size_t open = text.find('"', colon + 1);
    if (open == std::string::npos) return;
    // In {"access":"abc"} open is 10 and the scan stops at 14, so three characters are replaced. A
    // backslash skips the character after it, so an escaped quote does not end the value.
    std::size_t i = open + 1;
    bool closed = false;
    for (; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == '"') {
        closed = true;
        break;
      }
    }
    if (!closed) return;
    constexpr std::string_view kRedacted = "[redacted]";
    text.replace(open + 1, i - open - 1, kRedacted);
    // Goes on behind the closing quote, at 22 in that example, so the inserted text is not
    // searched again.
    from = open + 1 + kRedacted.size() + 1;
  }
}

std::string redacted_body_excerpt(std::string_view body) {
  constexpr std::size_t kLimit = 1000;
  const std::size_t chars = kelvo_base::char_count(body);
  std::string out(kelvo_base::truncate_chars(body, kLimit));
  if (chars > kLimit) out += " ...";
  for (std::string_view key : {"access_token", "refresh_token", "id_token", "access", "refresh"}) {
    redact_json_string_field(out, key);
  }
  return out;
}

std::string redacted_body_excerpt(std::string_view body, std::span<const std::string> secrets) {
  // The scrub trims; the white space around the answer is kept as received.
  const std::string_view inner = kelvo_base::trim(body);
  // inner is a view into body, so the pointer difference counts the leading blanks: 2 for "  {}".
  // A body of blanks alone counts as lead entirely, and the tail appended below is then empty.
  const std::size_t lead = inner.empty() ? body.size() : static_cast<std::size_t>(inner.data() - body.data());
  std::string kept(body.substr(0, lead));
  kept += kelvo_api::provider_error::scrub_secrets(inner, secrets, std::numeric_limits<std::size_t>::max());
  kept += body.substr(lead + inner.size());
  return redacted_body_excerpt(kept);
}

TokenResponse parse_token_response(std::string_view body) {
  try {
    return kelvo_base::from_json_text<TokenResponse>(body);
  } catch (const std::exception& error) {
    throw kelvo_base::Error(std::string("codex token response was not valid JSON: ") + error.what() +
                            "; body: " + redacted_body_excerpt(body));
  }
}

std::optional<std::string> jwt_payload(std::string_view jwt) {
  const std::size_t first = jwt.find('.');
  // Takes the part between the first and second dot. Without a second dot the whole rest is
  // decoded; without a first one there is no payload.
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = jwt.substr(first + 1);
  rest = rest.substr(0, rest.find('.'));
  return kelvo_base::try_base64url_decode(rest);
}

std::optional<std::string> account_id_from_jwt(std::string_view jwt) {
  const std::optional<std::string> payload = jwt_payload(jwt);
  if (!payload) return std::nullopt;
  try {
    return account_id_from_claims(kelvo_base::parse_json(*payload));
  } catch (const std::exception&) {
    // a token whose claims cannot be read names no account
    return std::nullopt;
  }
}

Tokens tokens_from_response(TokenResponse response) {
  // Only the access token is required. Tokens without a refresh token are accepted here, but
  // status() reports them as nullopt.
  if (kelvo_base::trim(response.access_token).empty()) {
    throw kelvo_base::Error("codex token response missing access_token");
  }
  Tokens tokens;
  tokens.type = response.token_type.empty() ? "oauth" : response.token_type;
  tokens.refresh = std::move(response.refresh_token);
  tokens.access = response.access_token;
  // Seconds; zero or a negative value counts as one hour. expires is an absolute time in
  // milliseconds, so 3600 adds 3,600,000 to now_millis(). A huge expires_in would overflow plain
  // signed arithmetic, hence the saturating calls.
  const std::int64_t lifetime = response.expires_in > 0 ? response.expires_in : 3600;
  tokens.expires = kelvo_base::saturating_add(now_millis(), kelvo_base::saturating_mul(lifetime, std::int64_t{1000}));
  // The id token's claims come first, then the access token's; the response's own account_id field
  // is used only when neither names an account.
  std::optional<std::string> account = account_id_from_jwt(response.id_token);
  if (!account) account = account_id_from_jwt(response.access_token);
  tokens.account_id = account ? *account : trimmed(response.account_id);
  normalize(tokens);
  return tokens;
}

std::optional<std::string> non_empty(std::string text) {
  std::string out = trimmed(text);
  if (out.empty()) return std::nullopt;
  return out;
}

void normalize(Tokens& tokens) {
  if (tokens.type.empty()) tokens.type = "oauth";
  tokens.refresh = trimmed(tokens.refresh);
  tokens.access = trimmed(tokens.access);
  tokens.account_id = trimmed(tokens.account_id);
}

// ---- store ----------------------------------------------------------------------

fs::path Store::default_auth_dir() {
  // The first variable that is set decides. With only HOME=/home/u the path handed on is
  // /home/u/.kelvo/auth; without a usable HOME it is relative to the working directory.
  fs::path base;
  if (const char* data = std::getenv("KELVO_DATA_DIR"); data != nullptr) {
    base = data;
  } else if (const char* config = std::getenv("KELVO_CONFIG_DIR"); config != nullptr) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".kelvo";
  } else {
    base = ".kelvo";
  }
  return kelvo_api::cli_identity::auth_dir_or(base / "auth");
}

Store Store::make() { return Store(default_auth_dir()); }

// Though const, this can write: a usable backup is copied over a missing, empty or unreadable
// primary file and the restore is audited. An error from reading the backup reaches the caller.
Tokens Store::load() const {
  Tokens primary;
  try {
    primary = load_tokens_from(path());
  } catch (const std::exception& error) {
    return restore_from_backup(std::string("primary_error:") + error.what());
  }
  if (primary.present()) return primary;
  return restore_from_backup("primary_empty");
}

Tokens Store::restore_from_backup(const std::string& reason) const {
  Tokens backup = load_tokens_from(backup_path());
  // An empty backup is returned without touching the primary file or the audit log, so callers
  // must check present() or the token they need.
  if (!backup.present()) return backup;
  write_tokens(path(), backup);
  audit("restore_backup", reason);
  return backup;
}

void Store::save(Tokens tokens) const {
  normalize(tokens);
  private_files::create_private_dir(dir_);
  // The primary is written before the backup: if this write throws, the backup file still holds
  // what it held before, and load can fall back on it. The audit line follows only when both
  // writes have returned.
  write_tokens(path(), tokens);
  write_tokens(backup_path(), tokens);
  audit("save", std::nullopt);
}

void Store::remove() const {
  // Both files must go, because load would put a remaining backup back in place. A file already
  // gone is no error; another failure throws at once, before the audit line.
  for (const fs::path& file : {path(), backup_path()}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      throw kelvo_base::Error("remove " + file.string() + ": " + std::strerror(errno));
    }
  }
  audit("delete", std::nullopt);
}

bool Store::has_tokens() const {
  for (const fs::path& file : {path(), backup_path()}) {
    try {
      if (load_tokens_from(file).present()) return true;
    } catch (const std::exception&) {
      // an unreadable file holds no tokens; the next one is tried
    }
  }
  return false;
}

void Store::audit(std::string_view action, std::optional<std::string> reason) const {
  kelvo_base::Json record = kelvo_base::Json::object();
  record["timestamp_ms"] = kelvo_base::Json(now_millis());
  record["action"] = kelvo_base::Json(std::string(action));
  // Null is stored first so that the key is present even without a reason; cwd and exe follow the
  // same pattern.
  record["reason"] = nullptr;
  if (reason) record["reason"] = std::move(*reason);
  record["pid"] = kelvo_base::Json(static_cast<std::int64_t>(::getpid()));
  const std::optional<std::string> cwd = current_dir_text();
  record["cwd"] = nullptr;
  if (cwd) record["cwd"] = *cwd;
  const std::optional<std::string> exe = executable_text();
  record["exe"] = nullptr;
  if (exe) record["exe"] = *exe;
  private_files::append_private_line(audit_path(), kelvo_base::to_json_string(record));
}

void logout() { Store::make().remove(); }

kelvo_base::Task<std::optional<Tokens>> status() {
  Tokens tokens = Store::make().load();
  // Without a refresh token the user counts as signed out here, even if an access token is
  // present.
  if (kelvo_base::trim(tokens.refresh).empty()) co_return std::nullopt;
  co_return tokens;
}

// ---- login ------------------------------------------------------------------------

std::string issuer_url() {
  // Trailing slashes are stripped below because login appends paths such as "/oauth/token". A
  // value made only of slashes ends up empty and falls back to kIssuer, like an unset or blank
  // one.
  const char* configured = std::getenv("KELVO_CODEX_AUTH_URL");
  std::string url(kelvo_base::trim(configured != nullptr ? configured : ""));
  while (url.ends_with('/')) url.pop_back();
  return url.empty() ? std::string(kIssuer) : url;
}

void check_issuer_url(std::string_view url) {
  if (url.starts_with("https://") && url.size() > 8) return;
  if (url.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    host = host.starts_with("[::1]") ? std::string_view("[::1]") : host.substr(0, host.find(':'));
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return;
  }
  throw kelvo_base::Error("the ChatGPT account service address must use https (plain http only on loopback): " +
                          std::string(url));
}

std::uint16_t callback_port() {
  const char* configured = std::getenv("KELVO_CODEX_AUTH_CALLBACK_PORT");
  if (configured == nullptr) return kCallbackPort;
  const std::string_view text = kelvo_base::trim(configured);
  unsigned long value = 0;
  // Five digits at most keep value at 99999 or less, so an accepted text cannot overflow it;
  // "70000" passes here and is refused by the range check below. A variable that is set but blank
  // throws instead of giving the default.
  bool valid = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') {
      valid = false;
    } else {
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  if (!valid || value > 65535) {
    throw kelvo_base::Error("KELVO_CODEX_AUTH_CALLBACK_PORT must be a port number from 0 to 65535, not " +
                            kelvo_base::to_json_string(kelvo_base::Json(kelvo_base::from_utf8_lossy(configured))));
  }
  return static_cast<std::uint16_t>(value);
}

kelvo_base::Task<Tokens> login(LoginOptions options) {
  std::ostream& messages = options.messages != nullptr ? *options.messages : std::cerr;
  check_issuer_url(options.issuer);
  // A caller's port equal to kCallbackPort cannot be told from the default, so the environment
  // setting applies to it too. Other ports are used as given, and 0 lets the system pick one.
  const std::uint16_t listen_port = options.port == kCallbackPort ? callback_port() : options.port;
  // The state travels through the browser and comes back in the redirect, while the verifier stays
  // here until the token request. 43 characters is the shortest verifier PKCE allows.
  const std::string verifier = random_string(43);
  const std::string challenge = code_challenge(verifier);
  const std::string state = random_string(43);

  const kelvo_base::Executor executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<CallbackListener> listener;
  try {
    // Bound before the browser is opened, so that the redirect finds a listener however soon it
    // comes.
    listener = CallbackListener::bind(executor, listen_port);
  } catch (const PortInUse& busy) {
    const std::string port = std::to_string(busy.port());
    throw kelvo_base::Error("Port " + port + " is already in use by another process.\nThis usually happens if another " +
                            kelvo_api::cli_identity::cli_identity().program +
                            " instance, background app-server, or a previous login process is still running.\n\n"
                            "Please close or kill that process to free the port. You can run the following command "
                            "to force-kill it:\nlsof -t -i :" +
                            port + " | xargs kill -9\n");
  }
  // Asks the listener for its port, since listen_port may be 0. The same text goes into the
  // sign-in URL and the token request, because OAuth requires the two to match.
  const std::string redirect_uri = "http://localhost:" + std::to_string(listener->port()) + "/auth/callback";
  const std::string url = authorize_url(redirect_uri, challenge, state, options.issuer);
  // Printed before the browser is tried: if that fails, the user can open the URL by hand while
  // the wait below goes on.
  messages << "Codex sign-in URL: " << url << "\n";
  try {
    auto opening = browser::open_browser(url);
    co_await std::move(opening);
  } catch (const std::exception& error) {
    messages << "Could not open browser automatically: " << error.what() << "\n";
  }

  // Only the redirect that carries this state ends the wait.
  auto waiting = listener->wait(options.callback_timeout, state);
  const CallbackResult callback = co_await std::move(waiting);

  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  request.url = options.issuer + "/oauth/token";
  request.headers.add("content-type", "application/x-www-form-urlencoded");
  // The form body is joined by hand, so a '&' or '=' inside the code must be percent-encoded or it
  // would be read as form syntax.
  request.body = "grant_type=authorization_code&code=" + percent_encode(callback.code) +
                 "&redirect_uri=" + percent_encode(redirect_uri) + "&client_id=" + percent_encode(kClientId) +
                 "&code_verifier=" + percent_encode(verifier);
  const std::shared_ptr<kelvo_http_kit::HttpClient> client =
      options.client ? options.client : kelvo_http_kit::shared_http_client();
  kelvo_http_kit::HttpSendOptions send_options;
  send_options.response_headers_timeout = std::chrono::seconds(30);
  auto sending = client->send(std::move(request), send_options);
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  auto reading = response.read_all();
  const std::string body = kelvo_base::from_utf8_lossy(co_await std::move(reading));
  if (!response.is_success()) {
    throw kelvo_base::Error("codex token request failed: " + status_text(response) + " " +
                            redacted_body_excerpt(kelvo_base::trim(body)));
  }
  Tokens tokens = tokens_from_response(parse_token_response(body));
  const Store store = options.auth_dir ? Store(*options.auth_dir) : Store::make();
  // Saving waits until the answer has been parsed and found to hold an access token, so a sign-in
  // that fails earlier leaves the stored tokens as they were.
  store.save(tokens);
  co_return tokens;
}

}  // namespace kelvo_codex_auth
