/*
 * Decides whether a request goes straight to its host or through an HTTP proxy. The environment is
 * read through a lookup function into a ProxySettings, and proxy_for then works from those stored
 * strings alone. It rules out loopback and exempted hosts first, picks a proxy URL by scheme next,
 * and parses that URL last, so an unreadable one ends in a direct connection rather than an error.
 * Hosts are compared as text or as IPv4 literals; no name is resolved here.
 */
#include "kelvo_http_kit/proxy.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {
namespace {

// A variable set to an empty string counts as unset, so an empty lower-case one falls through to
// the upper-case one.
std::string pick(const std::function<std::optional<std::string>(const char*)>& getenv, const char* lower,
                 const char* upper) {
  if (auto v = getenv(lower); v && !v->empty()) return *v;
  if (auto v = getenv(upper); v && !v->empty()) return *v;
  return {};
}

bool is_loopback(std::string_view host) {
  std::string lower = kelvo_base::to_ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost") || lower == "::1") return true;
  in_addr v4{};
  std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool ipv4_in_cidr(std::string_view host, std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net(cidr.substr(0, slash));
  std::string bits_text(cidr.substr(slash + 1));
  std::string addr(host);
  in_addr a{}, n{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || inet_pton(AF_INET, net.c_str(), &n) != 1) return false;
  char* end = nullptr;
  long bits = std::strtol(bits_text.c_str(), &end, 10);
  // The prefix length must be digits to its end and within 0 to 32, which also bounds the shift
  // below.
  if (end == bits_text.c_str() || *end != '\0' || bits < 0 || bits > 32) return false;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ntohl(a.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

}  // namespace

ProxySettings ProxySettings::from_env(const std::function<std::optional<std::string>(const char*)>& getenv) {
  ProxySettings s;
  s.http_proxy = pick(getenv, "http_proxy", "HTTP_PROXY");
  s.https_proxy = pick(getenv, "https_proxy", "HTTPS_PROXY");
  s.all_proxy = pick(getenv, "all_proxy", "ALL_PROXY");
  s.no_proxy = pick(getenv, "no_proxy", "NO_PROXY");
  return s;
}

ProxySettings ProxySettings::from_process_env() {
  return from_env([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::optional<ProxyEndpoint> ProxySettings::proxy_for(std::string_view scheme, std::string_view host,
                                                      std::uint16_t port) const {
  if (is_loopback(host) || no_proxy_matches(no_proxy, host, port)) return std::nullopt;
  const std::string& chosen = scheme == "https" ? https_proxy : http_proxy;
  // all_proxy steps in only when the scheme's own variable is empty, not when its URL fails to
  // parse.
  const std::string& url = chosen.empty() ? all_proxy : chosen;
  if (url.empty()) return std::nullopt;
  return parse_proxy_url(url);
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string h = kelvo_base::to_ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (std::string_view raw : kelvo_base::split(no_proxy, ",")) {
    std::string entry = kelvo_base::to_ascii_lower(kelvo_base::trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional ":port" (not for bare IPv6 addresses, which hold colons).
    std::optional<std::uint16_t> entry_port;
    // Exactly one colon marks a port. If what follows is not a number up to 65535, the entry stays
    // whole.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      std::string digits = entry.substr(colon + 1);
      char* end = nullptr;
      unsigned long p = std::strtoul(digits.c_str(), &end, 10);
      if (!digits.empty() && *end == '\0' && p <= 65535) {
        entry_port = static_cast<std::uint16_t>(p);
        entry = entry.substr(0, colon);
      }
    }
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry_port && *entry_port != port) continue;
    if (entry.find('/') != std::string::npos) {
      if (ipv4_in_cidr(h, entry)) return true;
      continue;
    }
    // Wildcard and dotted forms are reduced to the bare domain: "*.example.com" becomes
    // ".example.com", then "example.com".
    if (entry.front() == '.' || entry.front() == '*') entry = entry.substr(entry.front() == '*' ? 1 : 0);
    if (!entry.empty() && entry.front() == '.') entry = entry.substr(1);
    if (entry.empty()) continue;
    // The character before the suffix must be a dot: with the entry "example.com",
    // "api.example.com" matches but "badexample.com" does not.
    if (h == entry || (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::optional<ProxyEndpoint> parse_proxy_url(std::string_view url) {
  std::string text(kelvo_base::trim(url));
  // parse_uri needs a scheme; without this, "proxy:3128" would be read as the scheme "proxy".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  if (kelvo_base::to_ascii_lower(std::string_view(parsed->scheme())) != "http") return std::nullopt;
  ProxyEndpoint endpoint;
  endpoint.host = std::string(parsed->encoded_host_address().decode());
  if (endpoint.host.size() >= 2 && endpoint.host.front() == '[') endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  if (endpoint.host.empty()) return std::nullopt;
  if (parsed->has_port()) {
    // A port that is written but empty, zero or too large makes the URL unreadable; only a missing
    // one keeps the default.
    if (parsed->port().empty() || parsed->port_number() == 0) return std::nullopt;
    endpoint.port = parsed->port_number();
  }
  if (parsed->has_userinfo()) {
    std::string creds = std::string(parsed->encoded_user().decode());
    // A user without a password is stored without a colon, which keeps it distinct from an empty
    // password.
    if (parsed->has_password()) creds += ":" + std::string(parsed->encoded_password().decode());
    endpoint.credentials = std::move(creds);
  }
  return endpoint;
}

}  // namespace kelvo_http_kit
