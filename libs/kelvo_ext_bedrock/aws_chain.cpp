/*
 * Finds AWS credentials by walking an ordered list of sources: the chosen profile, a web identity
 * token file, a container endpoint and finally instance metadata. load_shared_config reads the
 * shared files into a SharedConfig, which load_credentials hands to profile_credentials before it
 * looks at the environment. The first source that is set up decides the outcome, so if it fails
 * the exception ends the search instead of moving on to the next one. Network sources go through
 * fetch, and their JSON or XML answers are turned into AwsCredentials by shared helpers that
 * reject missing keys.
 */
#include "kelvo_ext_bedrock/aws_chain.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_bedrock/engine.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/provider_send.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_bedrock::aws_chain {

using kelvo_base::Error;
using kelvo_base::Json;

namespace {

// Kept short because the metadata address answers only on a cloud instance; elsewhere the wait
// would hold up the final error. It applies to each of the three metadata requests, not to their
// sum.
constexpr auto kMetadataTimeout = std::chrono::seconds(1);
constexpr auto kServiceTimeout = std::chrono::seconds(30);
constexpr auto kProcessTimeout = std::chrono::seconds(60);

// The relative part must begin with a slash because it is appended to HOME directly: /home/u plus
// /.aws/config. The variable, when set, replaces the whole path.
std::string home_file(const char* env, const char* relative) {
  if (auto p = env_nonempty(env)) return *p;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + relative;
}

// An empty value, as left by a line such as "region =", counts as missing. That is what lets
// setting go on from the credentials file to the config file.
std::optional<std::string> get(const IniSection& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The profile's value: the credentials file first, then the config file.
std::optional<std::string> setting(const SharedConfig& shared, const char* key) {
  if (auto v = get(shared.credentials, key)) return v;
  return get(shared.config, key);
}

// Gives lowercase hex, two characters per byte, so a 20-byte SHA-1 digest becomes 40 characters
// and a byte 0xAB becomes "ab". sso needs exactly this form to find the token file that the AWS
// CLI wrote.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Throws when the file cannot be opened, unlike read_ini_file, because callers come here only
// after a setting has made the file necessary.
std::string read_text_file(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string("cannot read ") + what + " " + kelvo_base::debug_quote(path));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// "2026-01-02T03:04:05Z" (fractions and offsets other than Z are not read).
std::optional<std::int64_t> parse_utc_seconds(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  auto days = kelvo_http_kit::days_from_civil(y, static_cast<std::uint32_t>(mo), static_cast<std::uint32_t>(d));
  if (!days) return std::nullopt;
  // With days = 1 and a time of 00:00:01 this gives 86401.
  return *days * 86400 + h * 3600 + mi * 60 + s;
}

// A missing member, a non-string and an empty string are all errors, so callers never receive an
// empty key. The message names the member and the source but not the value.
std::string text_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* v = object.find(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) {
    throw Error(std::string(what) + " answer has no " + std::string(key));
  }
  return v->get_string();
}

// The member names are parameters because the sources spell them differently: the session token is
// "Token" for containers and instance metadata but "sessionToken" for SSO. A missing or empty
// session token is accepted, while the id and the secret are required.
AwsCredentials credentials_from_json(const Json& object, std::string_view id, std::string_view secret, std::string_view token,
                                     std::string_view what) {
  AwsCredentials c{text_member(object, id, what), text_member(object, secret, what), std::nullopt};
  if (const Json* t = object.find(token); t && t->is_string() && !t->get_string().empty()) c.session_token = t->get_string();
  return c;
}

Json parse_answer(const std::string& body, std::string_view what) {
  try {
    Json parsed = kelvo_base::parse_json(body);
    // Thrown inside the try so that the handler below prefixes it with the name of the source, as
    // it does for syntax errors.
    if (!parsed.is_object()) throw Error("not an object");
    return parsed;
  } catch (const std::exception& e) {
    throw Error(std::string(what) + " answer is not a JSON object: " + e.what());
  }
}

// The arguments are taken by value because the coroutine suspends during the request and callers
// pass temporaries.
kelvo_base::Task<std::string> fetch(kelvo_http_kit::HttpRequest request, std::chrono::seconds timeout, std::string what) {
  kelvo_http_kit::HttpSendOptions options;
  options.response_headers_timeout = timeout;
  auto answer = co_await kelvo_http_kit::fetch_text(kelvo_http_kit::shared_http_client_with_read_timeout(timeout),
                                                    std::move(request), 1u << 20, what + " request failed: ", options);
  // An error status becomes an exception carrying at most 300 characters of the body, which keeps
  // the service's explanation without flooding the message.
  if (!answer.is_success()) {
    throw Error(what + " answered " + std::to_string(answer.status) + ": " +
                std::string(kelvo_base::truncate_chars(answer.body, 300)));
  }
  co_return std::move(answer.body);
}

// The service's own variable beats the general AWS_ENDPOINT_URL, so one service can be redirected
// apart from the others.
std::string endpoint(const char* service_variable, std::string fallback) {
  if (auto v = env_nonempty(service_variable)) return *v;
  if (auto v = env_nonempty("AWS_ENDPOINT_URL")) return *v;
  return fallback;
}

// Lets callers append a path that starts with a slash without doubling it, whatever form an
// overridden endpoint has.
std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The text between <tag> and </tag>.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  // A plain search, not an XML parser: it takes the first match, does not decode entities and
  // misses a tag that carries attributes. For "<AccessKeyId>AB</AccessKeyId>" start moves from 0
  // to 13, end is 15, and the result is "AB".
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(xml.substr(start, end - start));
}

AwsCredentials sts_credentials(std::string_view xml, std::string_view what) {
  auto id = xml_text(xml, "AccessKeyId");
  auto secret = xml_text(xml, "SecretAccessKey");
  if (!id || !secret) throw Error(std::string(what) + " answer has no credentials");
  return AwsCredentials{*id, *secret, xml_text(xml, "SessionToken")};
}

// --- the sources -------------------------------------------------------------------

kelvo_base::Task<AwsCredentials> credential_process(std::string command) {
  kelvo_base::ProcessOptions options;
  options.program = "sh";
  // The shell splits the command line, so quoting and arguments in the profile's setting work as
  // they would in a terminal.
  options.args = {"-c", command};
  options.max_output_bytes = 1u << 20;
  auto out = co_await kelvo_base::run_process(std::move(options), kProcessTimeout);
  if (out.timed_out) throw Error("credential_process timed out");
  // The code is an optional that is empty after a signal. An empty optional also compares unequal
  // to 0, so this branch covers both cases.
  if (out.status.code != 0) {
    throw Error("credential_process exited with " + (out.status.code ? std::to_string(*out.status.code) : std::string("a signal")) +
                ": " + std::string(kelvo_base::trim(kelvo_base::truncate_chars(out.stderr_bytes, 300))));
  }
  Json answer = parse_answer(out.stdout_bytes, "credential_process");
  // A missing, non-numeric or non-integer Version fails here too, since the comparison is with an
  // optional that holds 1.
  if (const Json* v = answer.find("Version"); !v || !v->is_number() || v->as_i64() != std::optional<std::int64_t>(1)) {
    throw Error("credential_process answer must have Version 1");
  }
  co_return credentials_from_json(answer, "AccessKeyId", "SecretAccessKey", "SessionToken", "credential_process");
}

kelvo_base::Task<AwsCredentials> web_identity(std::string token_file, std::string role_arn, std::string session_name,
                                              std::string region) {
  // The file is read again on each call, so a rotated token is picked up. Trimming matters because
  // a trailing newline would otherwise be percent-encoded into the token.
  std::string token = std::string(kelvo_base::trim(read_text_file(token_file, "web identity token file")));
  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  // This request is not signed: the token itself proves the identity, so no AWS keys are needed
  // beforehand.
  request.url = trim_slashes(endpoint("AWS_ENDPOINT_URL_STS", "https://sts." + region + ".amazonaws.com")) + "/";
  request.headers.add("content-type", "application/x-www-form-urlencoded");
  request.body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + kelvo_http_kit::percent_encode(role_arn) +
                 "&RoleSessionName=" + kelvo_http_kit::percent_encode(session_name) + "&WebIdentityToken=" + kelvo_http_kit::percent_encode(token);
  std::string xml = co_await fetch(std::move(request), kServiceTimeout, "STS AssumeRoleWithWebIdentity");
  co_return sts_credentials(xml, "STS AssumeRoleWithWebIdentity");
}

// STS AssumeRole, signed with the source profile's credentials.
kelvo_base::Task<AwsCredentials> assume_role(AwsCredentials source, std::string role_arn, std::string session_name,
                                             std::optional<std::string> external_id, std::string region) {
  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  request.url = trim_slashes(endpoint("AWS_ENDPOINT_URL_STS", "https://sts." + region + ".amazonaws.com")) + "/";
  request.headers.add("content-type", "application/x-www-form-urlencoded");
  request.body = "Action=AssumeRole&Version=2011-06-15&RoleArn=" + kelvo_http_kit::percent_encode(role_arn) +
                 "&RoleSessionName=" + kelvo_http_kit::percent_encode(session_name);
  if (external_id) request.body += "&ExternalId=" + kelvo_http_kit::percent_encode(*external_id);
  // The URL, body and headers must be final by now, because the signature is computed over them.
  // Changing the body after this point, for instance by adding a parameter, would make STS reject
  // the request.
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& h : request.headers) signed_headers.emplace_back(h.name, h.value);
  for (auto& [name, value] :
       sigv4_sign("POST", request.url, signed_headers, request.body, "sts", region, source, std::chrono::system_clock::now())) {
    // The two headers that carry credentials get the same true flag as the other token headers in
    // these sources.
    request.headers.set(name, value, name == "authorization" || name == "x-amz-security-token");
  }
  std::string xml = co_await fetch(std::move(request), kServiceTimeout, "STS AssumeRole");
  co_return sts_credentials(xml, "STS AssumeRole");
}

// Trades the access token cached by an earlier "aws sso login" for role credentials. It neither
// logs in nor refreshes the token.
kelvo_base::Task<AwsCredentials> sso(SharedConfig shared) {
  auto account = setting(shared, "sso_account_id");
  auto role = setting(shared, "sso_role_name");
  std::optional<std::string> start_url = setting(shared, "sso_start_url");
  std::optional<std::string> sso_region = setting(shared, "sso_region");
  std::string cache_key;
  // The cache file is named after the session when the profile refers to one, and after the start
  // URL otherwise. Values in the sso-session section override those of the profile itself.
  if (auto session = setting(shared, "sso_session")) {
    auto it = shared.config_file.find("sso-session " + *session);
    if (it == shared.config_file.end()) throw Error("sso-session " + kelvo_base::debug_quote(*session) + " is not configured");
    if (auto u = get(it->second, "sso_start_url")) start_url = u;
    if (auto r = get(it->second, "sso_region")) sso_region = r;
    cache_key = *session;
  } else if (start_url) {
    cache_key = *start_url;
  }
  if (!account || !role || !sso_region || cache_key.empty()) {
    throw Error("profile " + shared.profile + " has an incomplete SSO configuration");
  }
  const char* home = std::getenv("HOME");
  std::string cache = std::string(home ? home : "") + "/.aws/sso/cache";
  Json token_file = parse_answer(read_text_file(cache + "/" + sha1_hex(cache_key) + ".json", "SSO token cache"), "SSO token cache");
  std::string token = text_member(token_file, "accessToken", "SSO token cache");
  if (const Json* expires = token_file.find("expiresAt"); expires && expires->is_string()) {
    auto at = parse_utc_seconds(expires->get_string());
    // A token that expires this very second counts as expired. If expiresAt is missing or cannot
    // be parsed, the request is still sent and the service decides.
    if (at && *at <= static_cast<std::int64_t>(std::time(nullptr))) {
      throw Error("the SSO session of profile " + shared.profile + " has expired; run aws sso login");
    }
  }
  kelvo_http_kit::HttpRequest request;
  request.url = trim_slashes(endpoint("AWS_ENDPOINT_URL_SSO", "https://portal.sso." + *sso_region + ".amazonaws.com")) +
                "/federation/credentials?account_id=" + kelvo_http_kit::percent_encode(*account) + "&role_name=" + kelvo_http_kit::percent_encode(*role);
  request.headers.add("x-amz-sso_bearer_token", token, true);
  std::string answer_body = co_await fetch(std::move(request), kServiceTimeout, "SSO GetRoleCredentials");
  Json answer = parse_answer(answer_body, "SSO GetRoleCredentials");
  // The keys sit one level down in this answer, so the inner object is what gets converted.
  const Json* role_credentials = answer.find("roleCredentials");
  if (role_credentials == nullptr || !role_credentials->is_object()) throw Error("SSO GetRoleCredentials answer has no roleCredentials");
  co_return credentials_from_json(*role_credentials, "accessKeyId", "secretAccessKey", "sessionToken", "SSO GetRoleCredentials");
}

// The relative variable wins when both are set, and its value must start with a slash because it
// is joined directly to the fixed host. An empty result means that no container source is set up.
std::optional<std::string> container_url() {
  if (auto relative = env_nonempty("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) return "http://169.254.170.2" + *relative;
  return env_nonempty("AWS_CONTAINER_CREDENTIALS_FULL_URI");
}

kelvo_base::Task<AwsCredentials> container(std::string url) {
  kelvo_http_kit::HttpRequest request;
  request.url = std::move(url);
  std::optional<std::string> token;
  // The token file takes precedence over the variable. The value is sent as it stands, with no
  // scheme added, and with neither one set the request carries no authorization header.
  if (auto file = env_nonempty("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    token = std::string(kelvo_base::trim(read_text_file(*file, "container authorization token file")));
  } else {
    token = env_nonempty("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    request.headers.add("authorization", *token, true);
  }
  std::string answer_body = co_await fetch(std::move(request), kServiceTimeout, "container credentials");
  Json answer = parse_answer(answer_body, "container credentials");
  co_return credentials_from_json(answer, "AccessKeyId", "SecretAccessKey", "Token", "container credentials");
}

// Only the word "true", in any letter case, turns metadata off; a value such as "1" does not.
bool metadata_disabled() {
  auto v = env_nonempty("AWS_EC2_METADATA_DISABLED");
  return v && kelvo_base::equals_ignore_ascii_case(*v, "true");
}

// Takes three requests in a fixed order: a PUT for a session token, a GET for the role name and a
// GET for that role's keys. Both GETs must carry the token, so it has to be fetched first.
kelvo_base::Task<AwsCredentials> instance_metadata() {
  std::string base = trim_slashes(env_nonempty("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254"));
  kelvo_http_kit::HttpRequest token_request;
  token_request.method = "PUT";
  token_request.url = base + "/latest/api/token";
  // The lifetime is in seconds: 21600 is six hours, far longer than the two requests that follow
  // need.
  token_request.headers.add("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  std::string token = co_await fetch(std::move(token_request), kMetadataTimeout, "instance metadata token");
  auto get_with_token = [&](std::string path) {
    kelvo_http_kit::HttpRequest r;
    r.url = base + path;
    r.headers.add("x-aws-ec2-metadata-token", token, true);
    return r;
  };
  std::string roles = co_await fetch(get_with_token("/latest/meta-data/iam/security-credentials/"), kMetadataTimeout,
                                     "instance metadata");
  // Only the first line is used, so "a\nb" gives "a". Without a newline find returns npos and
  // substr keeps the whole text.
  std::string role(kelvo_base::trim(roles.substr(0, roles.find('\n'))));
  if (role.empty()) throw Error("instance metadata lists no IAM role");
  std::string answer_body = co_await fetch(get_with_token("/latest/meta-data/iam/security-credentials/" + role),
                                            kMetadataTimeout, "instance metadata");
  Json answer = parse_answer(answer_body, "instance metadata");
  co_return credentials_from_json(answer, "AccessKeyId", "SecretAccessKey", "Token", "instance metadata");
}

}  // namespace

// A file that cannot be opened gives an empty result, not an error, because having no shared files
// is a normal setup.
IniFile read_ini_file(const std::string& path) {
  IniFile out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  IniSection* current = nullptr;
  while (std::getline(in, line)) {
    auto t = kelvo_base::trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // "[ profile dev ]" becomes "profile dev". A header that appears twice reopens the same
      // section, so later keys are added to it or overwrite earlier ones.
      current = &out[std::string(kelvo_base::trim(t.substr(1, t.size() - 2)))];
      continue;
    }
    // Splitting at the first '=' keeps any further ones in the value, which commands and encoded
    // keys may contain. Lines without '=' or ahead of the first header are ignored.
    auto eq = t.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    (*current)[std::string(kelvo_base::trim(t.substr(0, eq)))] = std::string(kelvo_base::trim(t.substr(eq + 1)));
  }
  return out;
}

// A profile found in neither file leaves both sections empty and raises no error here;
// profile_credentials then finds no source in it.
SharedConfig load_shared_config(std::optional<std::string> profile) {
  SharedConfig shared;
  shared.profile = profile.value_or("default");
  auto credentials = read_ini_file(home_file("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"));
  if (auto it = credentials.find(shared.profile); it != credentials.end()) shared.credentials = it->second;
  // The whole config file is kept, not just the profile's section, because sso looks up
  // "sso-session" sections in it.
  shared.config_file = read_ini_file(home_file("AWS_CONFIG_FILE", "/.aws/config"));
  // The config file writes "[profile dev]" where the credentials file writes "[dev]"; "default"
  // has no prefix in either.
  auto section = shared.profile == "default" ? shared.config_file.find("default") : shared.config_file.find("profile " + shared.profile);
  if (section != shared.config_file.end()) shared.config = section->second;
  shared.region = get(shared.config, "region");
  return shared;
}

namespace {

// Depth starts at 0 and a profile at depth 4 may not name another, so four source_profile steps
// are allowed. Two profiles that name each other run into the same limit.
constexpr int kMaxSourceProfiles = 4;

// The credentials the profile itself names (none when it names no source).
// Awaited into locals first: g++ 12 destroys a co_await result twice when it
// sits inside the braces of a co_return.
kelvo_base::Task<std::optional<ChainCredentials>> profile_credentials(SharedConfig shared, std::string region, int depth) {
  AwsCredentials c;
  // The tests below run in order of precedence, and the first match commits to that source. A
  // role_arn with neither a token file nor a source matches nothing by itself, so the profile's
  // SSO, process or static settings are tried next.
  auto role_arn = setting(shared, "role_arn");
  std::string session = setting(shared, "role_session_name").value_or("kelvo-bedrock");
  if (role_arn && setting(shared, "web_identity_token_file")) {
    c = co_await web_identity(*setting(shared, "web_identity_token_file"), *role_arn, session, region);
    co_return ChainCredentials{std::move(c), "web_identity"};
  }
  if (role_arn && (setting(shared, "source_profile") || setting(shared, "credential_source"))) {
    AwsCredentials source;
    if (auto source_profile = setting(shared, "source_profile")) {
      if (depth >= kMaxSourceProfiles) {
        throw Error("the source_profile chain of profile " + shared.profile + " is too long or loops");
      }
      // Recursion resolves the innermost profile first. If A names B and B names C, which has
      // static keys, C's keys assume B's role and the result assumes A's role. A source profile
      // must supply credentials itself; the environment sources of load_credentials are not tried
      // for it.
      auto from = co_await profile_credentials(load_shared_config(*source_profile), region, depth + 1);
      if (!from) throw Error("source_profile " + *source_profile + " of profile " + shared.profile + " has no credentials");
      source = std::move(from->credentials);
    } else {
      // The enclosing condition guarantees this value, since one of the two settings is present
      // and source_profile is not.
      std::string kind = *setting(shared, "credential_source");
      if (kind == "Environment") {
        auto id = env_nonempty("AWS_ACCESS_KEY_ID");
        auto secret = env_nonempty("AWS_SECRET_ACCESS_KEY");
        if (!id || !secret) throw Error("credential_source Environment needs AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
        source = AwsCredentials{*id, *secret, env_nonempty("AWS_SESSION_TOKEN")};
      } else if (kind == "Ec2InstanceMetadata") {
        source = co_await instance_metadata();
      } else if (kind == "EcsContainer") {
        auto url = container_url();
        if (!url) throw Error("credential_source EcsContainer needs AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI");
        source = co_await container(*url);
      } else {
        throw Error("unknown credential_source " + kelvo_base::debug_quote(kind) + " in profile " + shared.profile);
      }
    }
    c = co_await assume_role(std::move(source), *role_arn, session, setting(shared, "external_id"), region);
    co_return ChainCredentials{std::move(c), "assume_role"};
  }
  // Any one of these settings commits the profile to SSO, so a partial setup is reported as
  // incomplete instead of being passed over.
  if (setting(shared, "sso_session") || setting(shared, "sso_start_url") || setting(shared, "sso_account_id")) {
    c = co_await sso(shared);
    co_return ChainCredentials{std::move(c), "sso"};
  }
  if (auto command = setting(shared, "credential_process")) {
    c = co_await credential_process(*command);
    co_return ChainCredentials{std::move(c), "credential_process"};
  }
  auto id = setting(shared, "aws_access_key_id");
  auto secret = setting(shared, "aws_secret_access_key");
  // Half a key pair counts as none, and the profile then yields nullopt.
  if (id && secret) co_return ChainCredentials{AwsCredentials{*id, *secret, setting(shared, "aws_session_token")}, "profile"};
  co_return std::nullopt;
}

}  // namespace

// Static keys in the environment are not looked at here as a source of their own;
// resolve_region_and_credentials has already tried them before it calls this.
kelvo_base::Task<ChainCredentials> load_credentials(SharedConfig shared, std::string region) {
  // The profile's own source comes first.
  auto own = co_await profile_credentials(shared, region, 0);
  if (own) co_return std::move(*own);
  AwsCredentials c;
  if (auto token_file = env_nonempty("AWS_WEB_IDENTITY_TOKEN_FILE")) {
    auto role = env_nonempty("AWS_ROLE_ARN");
    // Once the token file is set, a missing role is an error, so a half-finished setup does not
    // silently end up using another identity.
    if (!role) throw Error("AWS_WEB_IDENTITY_TOKEN_FILE is set without AWS_ROLE_ARN");
    std::string session = env_nonempty("AWS_ROLE_SESSION_NAME").value_or("kelvo-bedrock");
    c = co_await web_identity(*token_file, *role, session, region);
    co_return ChainCredentials{std::move(c), "web_identity"};
  }
  if (auto url = container_url()) {
    c = co_await container(*url);
    co_return ChainCredentials{std::move(c), "container"};
  }
  // Comes last because no setting has to name it: it is a guess that costs a network wait. If the
  // guess fails, the caller gets the request's error, not NotConfigured.
  if (!metadata_disabled()) {
    c = co_await instance_metadata();
    co_return ChainCredentials{std::move(c), "imds"};
  }
  // Reached only when no source is set up and metadata is turned off, which lets the caller tell
  // missing configuration from a source that failed.
  throw NotConfigured();
}

}  // namespace kelvo_ext_bedrock::aws_chain
