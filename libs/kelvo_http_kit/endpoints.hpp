// The endpoint of a host that is already a numeric address, for a connect
// that needs no lookup: Asio's asynchronous resolve starts a resolver thread
// of its own only to hand the address back.
//
//   if (auto endpoints = kelvo_http_kit::numeric_endpoints(host, port)) {
//     results = std::move(*endpoints);
//   } else {
//     results = co_await resolver.async_resolve(host, port, ...);
//   }
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvo_http_kit {

// `host` without brackets: "127.0.0.1", "::1", "fe80::1%eth0". Names, and
// the forms only getaddrinfo reads ("127.1"), give nothing and are resolved.
inline std::optional<boost::asio::ip::tcp::resolver::results_type> numeric_endpoints(const std::string& host,
                                                                                    std::uint16_t port) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::resolver::results_type::create(boost::asio::ip::tcp::endpoint(address, port), host,
                                                              std::to_string(port));
}

// The same with the port as text; a port that is not a plain number (a
// service name) is left to the resolver too.
inline std::optional<boost::asio::ip::tcp::resolver::results_type> numeric_endpoints(const std::string& host,
                                                                                    std::string_view port) {
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  auto [last, error] = std::from_chars(port.data(), end, number);
  if (port.empty() || error != std::errc() || last != end) return std::nullopt;
  return numeric_endpoints(host, number);
}

}  // namespace kelvo_http_kit
