// The OpenSSL side of the agent-node TLS settings. Heavy: include only from
// the transport sources.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "kelvo_app_client/agent_node/tls.hpp"

namespace kelvo_app_client::agent_node::tls {

struct ClientTlsConfig {
  ClientTlsConfig() : context(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context context;
  std::string pinned_fingerprint;  // lower case
};

// Loads a PEM certificate and key into an OpenSSL context. Throws
// kelvo_base::Error with the messages of check_credentials.
void use_identity(boost::asio::ssl::context& context, const TlsIdentity& identity);

// Sets the key-exchange groups of a context of ours to X25519, P-256, P-384
// in that order, whatever the system's OpenSSL configuration prefers: both
// ends of an agent-node connection are this program, and P-384 (which some
// systems put first) is the slowest of the three in OpenSSL.
// Throws kelvo_base::Error when the library refuses the list.
void use_fast_key_exchange(SSL_CTX* context);

// The fingerprint of a certificate held by OpenSSL.
std::string fingerprint_x509(X509* cert);

}  // namespace kelvo_app_client::agent_node::tls
