/*
 * Reads certificates and keys from PEM text, computes certificate fingerprints and builds the
 * OpenSSL client settings that accept a node by its pin. PEM text goes through read_sections, and
 * the fingerprint helpers end in fingerprint_der, so the pin and the presented certificate are
 * compared in the same form. client_tls_config ties the parts together: it initialises the
 * library, normalises the pin, then looks in a process-wide cache guarded by a mutex before
 * building a new context.
 */
#include "kelvo_app_client/agent_node/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <deque>
#include <mutex>

#include "kelvo_app_client/agent_node/tls_context.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_client::agent_node::tls {
namespace {

// Takes the oldest queued error and drops the rest, so that a later call on this thread doesn't
// report them. An empty queue gives the fixed text.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed PEM section";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct PemSection {
  std::string name;
  std::vector<std::uint8_t> data;
};

// Reads every PEM section in order; a malformed one stops with the reader's
// error after the sections before it.
std::vector<PemSection> read_sections(std::string_view text, std::optional<std::string>& error) {
  std::vector<PemSection> sections;
  auto bio = memory_bio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The error queue is per thread; emptying it first makes the code peeked at below belong to
    // this read.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      unsigned long code = ERR_peek_last_error();
      // Running out of BEGIN lines is the normal end of the text, so empty input gives no sections
      // and no error. Other reasons are reported.
      if (ERR_GET_REASON(code) != PEM_R_NO_START_LINE) error = openssl_error_text();
      ERR_clear_error();
      break;
    }
    // The bytes are copied here because OpenSSL allocated the three buffers, which have to go back
    // through OPENSSL_free.
    sections.push_back({name, std::vector<std::uint8_t>(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return sections;
}

// Shared by the callers in this process; a thread arriving during the first initialisation waits
// until it is done.
std::once_flag provider_once;

// Every build of OpenSSL we link has these three; X25519 is the cheapest.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

}  // namespace

std::vector<std::uint8_t> first_cert_der(std::string_view pem) {
  std::optional<std::string> error;
  auto sections = read_sections(pem, error);
  for (auto& section : sections) {
    if (section.name == "CERTIFICATE") return std::move(section.data);
  }
  // Reached only when no certificate was found: a malformed section after a good certificate does
  // not matter. The reader's error takes precedence over the plain "no certificate" message.
  if (error) throw kelvo_base::Error(*error).context("invalid certificate PEM");
  throw kelvo_base::Error("PEM contains no certificate");
}

std::string fingerprint_der(const std::vector<std::uint8_t>& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first, so the byte 0x3F becomes "3f", and the 32 digest bytes give 64 digits.
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

std::string fingerprint_from_pem(std::string_view pem) { return fingerprint_der(first_cert_der(pem)); }

// Encodes the certificate back to DER and hashes that, which makes the result comparable with
// fingerprint_from_pem. Returns an empty string when the certificate cannot be encoded.
std::string fingerprint_x509(X509* cert) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes written, hence a separate variable
  // instead of the vector's own pointer.
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return fingerprint_der(der);
}

// Looks at the key's section label only and does not decode the key; use_identity does that when
// it loads it.
void check_credentials(const TlsIdentity& identity) {
  first_cert_der(identity.cert_pem);
  std::optional<std::string> error;
  auto sections = read_sections(identity.key_pem, error);
  for (const auto& section : sections) {
    if (section.name == "PRIVATE KEY" || section.name == "RSA PRIVATE KEY" || section.name == "EC PRIVATE KEY") {
      return;
    }
  }
  if (error) throw kelvo_base::Error(*error);
  throw kelvo_base::Error("PEM contains no private key");
}

void ensure_crypto_provider() {
  std::call_once(provider_once, [] { OPENSSL_init_ssl(0, nullptr); });
}

void use_identity(boost::asio::ssl::context& context, const TlsIdentity& identity) {
  // Runs before OpenSSL is asked to load anything, so a missing section is reported in plain words
  // instead of as a library error.
  check_credentials(identity);
  // Only the first certificate is presented.
  auto der = first_cert_der(identity.cert_pem);
  const unsigned char* in = der.data();
  X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  // The context takes its own reference to the certificate, so ours is released on both paths. The
  // null test comes first and keeps a failed decode away from OpenSSL.
  if (!cert || SSL_CTX_use_certificate(context.native_handle(), cert) != 1) {
    if (cert) X509_free(cert);
    throw kelvo_base::Error(openssl_error_text()).context("TLS layer refused the certificate");
  }
  X509_free(cert);
  auto bio = memory_bio(identity.key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) throw kelvo_base::Error(openssl_error_text()).context("TLS layer refused the private key");
  int used = SSL_CTX_use_PrivateKey(context.native_handle(), key);
  EVP_PKEY_free(key);
  // The check compares the key with the certificate already in the context, which is why the
  // certificate is loaded first. A key of another pair fails here, before a connection is tried.
  if (used != 1 || SSL_CTX_check_private_key(context.native_handle()) != 1) {
    throw kelvo_base::Error(openssl_error_text()).context("TLS layer refused the private key");
  }
}

void use_fast_key_exchange(SSL_CTX* context) {
  if (SSL_CTX_set1_groups_list(context, kKeyExchangeGroups) != 1) {
    throw kelvo_base::Error(openssl_error_text()).context("TLS layer refused the key-exchange groups");
  }
}

namespace {

std::shared_ptr<ClientTlsConfig> build_client_tls_config(std::string fingerprint,
                                                         const std::optional<TlsIdentity>& identity) {
  auto config = std::make_shared<ClientTlsConfig>();
  // Copied here because the verify callback below takes the string over by move.
  config->pinned_fingerprint = fingerprint;
  SSL_CTX* ctx = config->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  use_fast_key_exchange(ctx);
  config->context.set_verify_mode(boost::asio::ssl::verify_peer);
  // Only the end-entity certificate's fingerprint counts: chain, name and
  // validity errors are overridden, a different fingerprint is not.
  config->context.set_verify_callback([pin = std::move(fingerprint)](bool, boost::asio::ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    // Depth 0 is the server's own certificate; higher depths are issuers, which are let through
    // because the pin alone decides.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert && fingerprint_x509(cert) == pin) {
      // Clears an error OpenSSL may have found earlier, such as a self-signed certificate, so that
      // the handshake's verify result agrees with the pin.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return true;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return false;
  });
  if (identity) use_identity(config->context, *identity);
  return config;
}

// Building a context costs milliseconds with OpenSSL 3 (algorithm fetches,
// PEM decoding), more than the handshake itself on loopback; a process
// attaches to the same few nodes with the same identity again and again.
struct CachedClientConfig {
  std::string key;  // pin, certificate and key, as given
  std::shared_ptr<ClientTlsConfig> config;
};
// When eight are held, the next build drops the oldest built. A hit does not move an entry, so
// this is order of building, not of use.
constexpr std::size_t kCachedClientConfigs = 8;
struct ClientConfigCache {
  std::mutex mutex;
  std::deque<CachedClientConfig> entries;  // most recently built last
};
// Never destroyed: OpenSSL's own clean-up at exit may run first.
ClientConfigCache& client_configs() {
  static ClientConfigCache* cache = new ClientConfigCache;
  return *cache;
}

}  // namespace

std::shared_ptr<ClientTlsConfig> client_tls_config(std::string fingerprint,
                                                   const std::optional<TlsIdentity>& identity) {
  ensure_crypto_provider();
  // Fingerprints computed here are lower case and compared exactly, so a pin given as "AB12" has
  // to become "ab12". Doing it before the key is formed also lets both spellings share one entry.
  for (char& c : fingerprint) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string key = fingerprint;
  // The zero byte marks where one part ends, so that different splits of the same characters don't
  // give the same key. Without an identity the key is the pin and this byte.
  key.push_back('\0');
  if (identity) {
    key += identity->cert_pem;
    key.push_back('\0');
    key += identity->key_pem;
  }
  ClientConfigCache& cache = client_configs();
  {
    std::lock_guard lock(cache.mutex);
    for (const auto& cached : cache.entries) {
      if (cached.key == key) return cached.config;
    }
  }
  // Built outside the lock; two racing first connections build it twice,
  // which is harmless.
  auto config = build_client_tls_config(std::move(fingerprint), identity);
  std::lock_guard lock(cache.mutex);
  // Dropping an entry releases only the cache's share; connections still holding those settings
  // keep them alive.
  if (cache.entries.size() >= kCachedClientConfigs) cache.entries.pop_front();
  cache.entries.push_back({std::move(key), config});
  return config;
}

}  // namespace kelvo_app_client::agent_node::tls
