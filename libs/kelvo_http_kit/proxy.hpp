// Which proxy, if any, a request goes through, from the usual environment
// variables. Loopback hosts are always reached directly: a proxy elsewhere
// cannot reach this machine's loopback interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_http_kit {

struct ProxyEndpoint {
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 80;
  // "user:password" from the proxy URL's user info, percent-decoded.
  std::optional<std::string> credentials;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

struct ProxySettings {
  std::string http_proxy;   // HTTP_PROXY / http_proxy
  std::string https_proxy;  // HTTPS_PROXY / https_proxy
  std::string all_proxy;    // ALL_PROXY / all_proxy
  std::string no_proxy;     // NO_PROXY / no_proxy

  // Reads the variables through `getenv` (lower case first, as curl does).
  static ProxySettings from_env(const std::function<std::optional<std::string>(const char*)>& getenv);
  static ProxySettings from_process_env();

  // The proxy for a request to scheme://host:port, or none for a direct
  // connection. A proxy URL that cannot be read counts as no proxy.
  std::optional<ProxyEndpoint> proxy_for(std::string_view scheme, std::string_view host, std::uint16_t port) const;
};

// Whether NO_PROXY's comma-separated list exempts the host: "*" exempts all;
// a domain (with or without a leading dot) exempts itself and its subdomains;
// an IP address or IPv4 CIDR block exempts matching addresses; an entry with
// ":port" exempts only that port. Case is ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// "http://user:pw@proxy:3128" or "proxy:3128"; none when unreadable or when
// the scheme is not http (the only proxy protocol supported).
std::optional<ProxyEndpoint> parse_proxy_url(std::string_view url);

}  // namespace kelvo_http_kit
