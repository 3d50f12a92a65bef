#include "kelvo_code_index/hash.hpp"

#include <openssl/sha.h>

namespace kelvo_code_index {

std::string hex_sha256(std::string_view bytes) {
  // The digest functions themselves, not the EVP layer: a first EVP digest
  // initialises the library (configuration file, providers, error strings),
  // some 2 MB of code and tables paged in while the program starts, and every
  // call fetches the algorithm again. These run the same assembly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(SHA256_DIGEST_LENGTH * 2);
  for (unsigned char byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace kelvo_code_index
