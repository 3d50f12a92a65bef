#include "kelvo_app_server/node/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

#include "kelvo_app_client/agent_node/tls_context.hpp"
#include "kelvo_app_server/node/server_tls_context.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_app_server::agent_node::tls {
namespace client_tls = kelvo_app_client::agent_node::tls;
namespace {

[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  throw kelvo_base::Error(text);
}

GENERAL_NAME* san_entry(const std::string& name) {
  GENERAL_NAME* entry = GENERAL_NAME_new();
  unsigned char ip[16];
  if (inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    bool v4 = name.find(':') == std::string::npos;
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, ip, v4 ? 4 : 16);
    GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  }
  return entry;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw kelvo_base::Error("failed to read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw kelvo_base::Error("failed to read " + path.string());
  return text.str();
}

}  // namespace

TlsIdentity generate_identity(const std::string& name) {
  for (unsigned char c : name) {
    if (c >= 0x80) throw kelvo_base::Error("certificate name must be ASCII: " + name);
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("failed to generate a P-256 key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  X509* cert = X509_new();
  std::unique_ptr<X509, decltype(&X509_free)> cert_guard(cert, X509_free);
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* serial_bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert));
  BN_free(serial_bn);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z");
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  sk_GENERAL_NAME_push(names, san_entry("localhost"));
  sk_GENERAL_NAME_push(names, san_entry("127.0.0.1"));
  sk_GENERAL_NAME_push(names, san_entry(name));
  X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("failed to sign the certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert);
  PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  TlsIdentity identity;
  identity.cert_pem = bio_text(cert_bio.get());
  identity.key_pem = bio_text(key_bio.get());
  identity.fingerprint = client_tls::fingerprint_from_pem(identity.cert_pem);
  return identity;
}

TlsIdentity load_or_generate_identity(const std::filesystem::path& folder, const std::string& name) {
  // Only the owner may list or replace the files: anyone who can swap the
  // key or the certificate in the folder takes over the node's identity.
  kelvo_base::create_private_directories(folder);
  auto cert_path = folder / "node-cert.pem";
  auto key_path = folder / "node-key.pem";
  std::error_code cert_error;
  std::error_code key_error;
  bool cert_exists = std::filesystem::exists(cert_path, cert_error);
  bool key_exists = std::filesystem::exists(key_path, key_error);
  if (cert_error) throw kelvo_base::Error("failed to check " + cert_path.string() + ": " + cert_error.message());
  if (key_error) throw kelvo_base::Error("failed to check " + key_path.string() + ": " + key_error.message());
  if (!cert_exists || !key_exists) {
    TlsIdentity identity = generate_identity(name);
    // Key first: a crash between the two writes leaves an old certificate
    // beside a new key, which the next start sees as unusable rather than
    // as a valid identity that nobody can prove.
    kelvo_base::write_file_atomic(key_path, identity.key_pem, 0600);
    kelvo_base::write_file_atomic(cert_path, identity.cert_pem, 0644);
    return identity;
  }
  // A key left readable by others (written by an older version, or copied
  // in) is narrowed before it is used again.
  if (struct stat info {}; ::stat(key_path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    if (::chmod(key_path.c_str(), 0600) != 0) {
      throw kelvo_base::Error("failed to make " + key_path.string() + " private: " + std::strerror(errno));
    }
  }
  TlsIdentity identity;
  identity.cert_pem = read_text(cert_path);
  identity.key_pem = read_text(key_path);
  identity.fingerprint = client_tls::fingerprint_from_pem(identity.cert_pem);
  return identity;
}

std::shared_ptr<ServerTlsConfig> server_tls_config(const TlsIdentity& identity) {
  client_tls::ensure_crypto_provider();
  auto config = std::make_shared<ServerTlsConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  client_tls::use_fast_key_exchange(ctx);
  // Ask for a client certificate, never require one, accept any chain: the
  // handshake still proves the client holds the key, and admission decides.
  config->context.set_verify_mode(boost::asio::ssl::verify_peer);
  config->context.set_verify_callback([](bool, boost::asio::ssl::verify_context&) { return true; });
  client_tls::use_identity(config->context, identity);
  return config;
}

}  // namespace kelvo_app_server::agent_node::tls
