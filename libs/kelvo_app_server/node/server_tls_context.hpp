// The OpenSSL context of the node's TLS server. Heavy: transport sources only.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "kelvo_app_server/node/tls.hpp"

namespace kelvo_app_server::agent_node::tls {

struct ServerTlsConfig {
  ServerTlsConfig() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
};

}  // namespace kelvo_app_server::agent_node::tls
