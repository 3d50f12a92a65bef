/*
 * Signs HTTP requests with AWS Signature Version 4 and builds the URL of a ConverseStream call.
 * The signer writes method, path, query, headers and body hash as one canonical text, hashes that,
 * and signs the hash with a key derived from the secret. The request sent must match what was
 * signed, so a change to the URL, body or a signed header after signing makes the signature wrong.
 * Nothing is kept between calls, and the caller passes the time, so equal input gives equal
 * output.
 */
#include "kelvo_ext_bedrock/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <ctime>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_bedrock {

namespace {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return kelvo_base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Returns the raw 32 bytes, not hex, because each result serves as the key of the next step. The
// bytes may include zeros, hence the explicit length.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// With keep_slash the separators of a path survive; without it "/" is encoded too, as query parts
// and model ids need.
std::string uri_encode(std::string_view text, bool keep_slash) {
  return kelvo_http_kit::percent_encode(text, keep_slash ? "/" : "");
}

// A blank is written only once a later character follows it, so "a \t b" becomes "a b" and an
// all-blank value becomes empty.
std::string collapse_spaces(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : kelvo_base::trim(value)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> sigv4_sign(std::string_view method, std::string_view url,
                                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                                            std::string_view body, std::string_view service,
                                                            std::string_view region, const AwsCredentials& credentials,
                                                            std::chrono::system_clock::time_point now) {
  // parse_uri wants a scheme, so a bare "/model/x" throws here.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw kelvo_base::Error("cannot sign request for invalid URL " + std::string(url));
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sizes include the closing zero: "20240102T030405Z" is 16 characters and "20240102" is 8. Both
  // come from one UTC time, so the day in the scope agrees with the stamp.
  char stamp[17], day[9];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);

  std::vector<std::pair<std::string, std::string>> canonical;
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    std::string lower = kelvo_base::to_ascii_lower(name);
    has_host = has_host || lower == "host";
    canonical.emplace_back(lower, collapse_spaces(value));
  }
  if (!has_host) {
    std::string host(parsed->encoded_host());
    // A port counts only when the URL spells it out, as in "localhost:8080". The Host header that
    // is sent must be the same text.
    if (parsed->has_port()) host += ":" + std::string(parsed->port());
    canonical.emplace_back("host", host);
  }
  // Date and token join the list before the sort, so they are signed along with the caller's
  // headers.
  canonical.emplace_back("x-amz-date", stamp);
  if (credentials.session_token) canonical.emplace_back("x-amz-security-token", *credentials.session_token);
  std::stable_sort(canonical.begin(), canonical.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Takes the path still encoded: "v1%3A0" in the URL becomes "v1%253A0" in the canonical text.
  std::string path = std::string(parsed->encoded_path());
  if (path.empty()) path = "/";
  // Each segment is encoded once more (the path is already encoded), as the
  // services other than S3 expect.
  std::string canonical_path = uri_encode(path, true);
  std::vector<std::pair<std::string, std::string>> query;
  // Parameters are decoded, then encoded in one uniform way; a name without "=" is signed as
  // "name=".
  for (auto param : parsed->params()) {
    query.emplace_back(uri_encode(param.key, false), uri_encode(param.has_value ? std::string(param.value) : "", false));
  }
  // Sorting follows encoding because the order is defined on the encoded text: "b=2&a=1" is signed
  // as "a=1&b=2".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;

  std::string header_lines, signed_headers;
  for (const auto& [name, value] : canonical) {
    header_lines += name + ":" + value + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + name;
  }
  // header_lines already ends in a newline, so the extra one makes the blank line that the format
  // requires before the signed names.
  std::string request = std::string(method) + "\n" + canonical_path + "\n" + canonical_query + "\n" + header_lines + "\n" +
                        signed_headers + "\n" + sha256_hex(body);
  std::string scope = std::string(day) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + sha256_hex(request);
  // The steps must run in the order day, region, service, as in the scope. The final key is
  // therefore good for just that combination.
  std::string key = hmac("AWS4" + credentials.secret_access_key, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string signature = kelvo_base::hex_encode(hmac(key, to_sign));

  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("x-amz-date", stamp);
  if (credentials.session_token) out.emplace_back("x-amz-security-token", *credentials.session_token);
  out.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                                        ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return out;
}

// Slashes inside the id are encoded, so an ARN stays a single path segment.
std::string converse_stream_url(std::string_view base_url, std::string_view model_id) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/model/" + uri_encode(model_id, false) + "/converse-stream";
}

}  // namespace kelvo_ext_bedrock
