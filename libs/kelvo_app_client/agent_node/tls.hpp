// The TLS toolkit shared by both ends of the agent-node transport: identities
// as PEM texts, certificate fingerprints, and the client's TLS settings that
// trust the node by a pinned fingerprint instead of a certificate authority.
//
//   auto fp = fingerprint_from_pem(identity.cert_pem);     // 64 lower-case hex digits
//   auto tls = client_tls_config(node_fingerprint, identity);
//
// The settings themselves (an OpenSSL context) are declared in
// tls_context.hpp, which only transport sources include.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_app_client::agent_node::tls {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

// The DER bytes of the first certificate of a PEM text; other sections are
// skipped. Throws kelvo_base::Error "PEM contains no certificate", or
// "invalid certificate PEM" over the reader's error.
std::vector<std::uint8_t> first_cert_der(std::string_view pem);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string fingerprint_der(const std::vector<std::uint8_t>& der);
std::string fingerprint_from_pem(std::string_view pem);
// Checks that the identity yields one certificate and a private key (PKCS #1,
// PKCS #8 or SEC1). Throws "PEM contains no private key" and the like.
void check_credentials(const TlsIdentity& identity);

// Initialises the TLS library once per process.
void ensure_crypto_provider();

struct ClientTlsConfig;  // tls_context.hpp

// What a pinned handshake failed on: the message the handshake's failure
// carries when the node's certificate has another fingerprint.
inline constexpr std::string_view kPinMismatch = "server certificate fingerprint does not match the pinned node identity";

// Client settings that accept the server certificate by `fingerprint` alone
// (compared in lower case) and present `identity` as the client certificate.
// The same pin and identity give the same shared settings again (a few are
// kept per process): they are read-only once built.
std::shared_ptr<ClientTlsConfig> client_tls_config(std::string fingerprint,
                                                   const std::optional<TlsIdentity>& identity);

}  // namespace kelvo_app_client::agent_node::tls
