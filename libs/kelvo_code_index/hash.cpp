#include "kelvo_code_index/hash.hpp"

#include <openssl/sha.h>

#include <new>
#include <type_traits>

namespace kelvo_code_index {

// The digest functions themselves, not the EVP layer: a first EVP digest
// initialises the library (configuration file, providers, error strings),
// some 2 MB of code and tables paged in while the program starts, and every
// call fetches the algorithm again. These run the same assembly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

std::string hex_digest(const unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(SHA256_DIGEST_LENGTH * 2);
  for (unsigned char byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace

std::string hex_sha256(std::string_view bytes) {
  Sha256Stream hash;
  hash.update(bytes);
  return hash.hex();
}

Sha256Stream::Sha256Stream() {
  static_assert(sizeof(SHA256_CTX) <= kStateBytes && alignof(SHA256_CTX) <= kStateAlign);
  static_assert(std::is_trivially_destructible_v<SHA256_CTX>);
  SHA256_Init(::new (static_cast<void*>(state_)) SHA256_CTX);
}

void Sha256Stream::update(std::string_view bytes) {
  SHA256_Update(std::launder(reinterpret_cast<SHA256_CTX*>(state_)), bytes.data(), bytes.size());
}

std::string Sha256Stream::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, std::launder(reinterpret_cast<SHA256_CTX*>(state_)));
  return hex_digest(digest);
}

#pragma GCC diagnostic pop

}  // namespace kelvo_code_index
