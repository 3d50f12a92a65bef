// Fresh test certificates, so that no key is ever committed.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_fake_model_server {
namespace {

// One overload for each OpenSSL type that Owned holds here, so each pointer is released by its
// matching free function. Holding another OpenSSL type in Owned needs an overload here first.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Turns OpenSSL's return-value errors into exceptions that name the failing call, as in "making
// test certificates: X509_new".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Owned<EVP_PKEY> make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return Owned<EVP_PKEY>(key);
}

// The context gives OpenSSL the certificate itself, from which a value such as "hash" is computed,
// so the public key must already be set.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // The certificate stores its own copy, so ext still frees this one; -1 appends it after the
  // extensions already there.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// Returns an unsigned certificate: the caller adds the extensions first and signs last, because
// the signature covers them. A null issuer makes the certificate name itself as issuer, as a root
// does.
Owned<X509> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a slightly slow clock; with the end 24 hours ahead, the
  // whole validity is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // data points into the BIO's own memory, so the bytes are copied into the string before bio is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), "kelvo test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (CA)");

  auto key = make_key();
  auto cert = make_cert(key.get(), dns_names.empty() ? "localhost" : dns_names.front(), ca.get(), 2);
  std::string san;
  for (const auto& dns : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, san);
  // Signed with the CA's key, not the server's own. X509_sign returns the signature's size, hence
  // the test for more than zero.
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (server)");

  TestCertificates out;
  // The CA's private key is not handed out and is freed on return. Each call makes a new CA, so a
  // client must trust the ca_pem of the same call.
  out.ca_pem = pem_of(ca.get());
  out.certificate_pem = pem_of(cert.get());
  out.private_key_pem = pem_of(key.get());
  return out;
}

}  // namespace kelvo_fake_model_server
